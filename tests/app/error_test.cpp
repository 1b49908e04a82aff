#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/error.hpp"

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
