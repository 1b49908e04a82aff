#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/error.hpp"
#include "app/stack.hpp"
#include "io/error.hpp"

using quorel::app::Error;

TEST(Error, PlainFormatShowsOutermostAndAlternateShowsWholeChain) {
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
    ASSERT_EQ(e.lines().size(), 3u);
    EXPECT_EQ(e.lines()[0], "outer");
    EXPECT_EQ(e.lines()[2], "inner");
    EXPECT_EQ(Error::from_chain({"a", "b"}).chain(), "a: b");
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
        EXPECT_EQ(fmt::format("{:#}", quorel::app::from_io(io).context("b.tif")), text);
    }
}
