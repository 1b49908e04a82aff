/*
 * Tests the chained error type. Each context call adds a new outermost line; plain formatting
 * shows only that line, and the alternate {:#} form joins every line, outermost first, with ": ".
 * It also checks that the out-of-memory error compares, formats and takes context like one built
 * from its text, and that a converted I/O error carries the decoder's message exactly once.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/error.hpp"
#include "app/stack.hpp"
#include "io/error.hpp"

using quorel::app::Error;

TEST(Error, PlainFormatShowsOutermostAndAlternateShowsWholeChain) {
    // Context calls chain on a temporary, and the last one added, "export", becomes the outermost
    // line.
    const Error e = Error("disk full").context("writing /out/x.tif").context("export");
    EXPECT_EQ(fmt::format("{}", e), "export");
    EXPECT_EQ(fmt::format("{:#}", e), "export: writing /out/x.tif: disk full");
    EXPECT_EQ(fmt::format("Export failed: {:#}", e), "Export failed: export: writing /out/x.tif: disk full");

    const Error bare("decoding stopped early");
    EXPECT_EQ(fmt::format("{}|{:#}", bare, bare), "decoding stopped early|decoding stopped early");
}

TEST(Error, ContextOnAnLvalueAddsTheNewOutermostLine) {
    Error e("inner");
    e.context("middle");
    e.context("outer");
    // lines() lists outermost first, so index 0 is the last context added and index 2 is the
    // original message.
    ASSERT_EQ(e.lines().size(), 3u);
    EXPECT_EQ(e.lines()[0], "outer");
    EXPECT_EQ(e.lines()[2], "inner");
    // from_chain takes its lines in that same outermost-first order.
    EXPECT_EQ(Error::from_chain({"a", "b"}).chain(), "a: b");
}

// The error made without allocating reads, compares and takes context like
// the one made from its text.
TEST(Error, TheOutOfMemoryErrorIsLikeAnyOther) {
    const Error plain("out of memory");
    EXPECT_EQ(Error::out_of_memory(), plain);
    EXPECT_EQ(fmt::format("{}|{:#}", Error::out_of_memory(), Error::out_of_memory()), "out of memory|out of memory");
    EXPECT_EQ(Error::out_of_memory().context("b.tif"), Error("out of memory").context("b.tif"));
    Error named = Error::out_of_memory();
    named.context("b.tif").context("export");
    EXPECT_EQ(named.chain(), "export: b.tif: out of memory");
    EXPECT_NE(Error::out_of_memory(), Error("out of space"));
}

TEST(Error, AnIoErrorSaysTheDecodersMessageOnce) {
    const std::pair<quorel::io::IoError, std::string> cases[] = {
        {quorel::io::IoError::tiff("ZIPDecode: Decoding error at scanline 16"),
         "b.tif: TIFF decoding failed: ZIPDecode: Decoding error at scanline 16"},
        {quorel::io::IoError::tiff_refusal("the file changed while it was decoded"),
         "b.tif: TIFF decoding failed: the file changed while it was decoded"},
        {quorel::io::IoError::format("file is too short"), "b.tif: not a valid TIFF file: file is too short"},
    };
    for (const auto& [io, text] : cases) {
        // The file name added as context comes first, then the converted message with the
        // decoder's text once.
        EXPECT_EQ(fmt::format("{:#}", quorel::app::from_io(io).context("b.tif")), text);
    }
}
