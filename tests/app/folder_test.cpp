/*
 * Checks the folder helpers on their own: tiff_files on a temporary folder whose files, directory
 * and links each test one rule of the listing, and on a folder that is not there;
 * decode_worker_count as a plain function over a table of values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/folder.hpp"
#include "support/temp_dir.hpp"

using namespace quorel::app;
namespace fs = std::filesystem;

TEST(Folder, TiffFilesKeepsVisibleTiffFilesAfterLinks) {
    const quorel::fixtures::TempDir dir;
    // Dropped: the hidden name, a trailing .bak, an empty extension, the bare name "tif" and an
    // unrelated file; E.TIF and f.Tiff stay, so the extension is matched without regard to case.
    for (const char* name : {".a.tif", "b.tif.bak", "c.", "E.TIF", "f.Tiff", "g.tif", "notes", "tif",
                             "h.tiff.tif"}) {
        std::ofstream(dir.path() / name) << "x";
    }
    fs::create_directory(dir.path() / "d.tif");
    // A link to a regular file stays under its own name, while a dangling link and a link to a
    // directory are dropped like the directory itself.
    fs::create_symlink(dir.path() / "g.tif", dir.path() / "link.tif");
    fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.tif");
    fs::create_directory_symlink(dir.path() / "d.tif", dir.path() / "dirlink.tif");

    const auto files = tiff_files(dir.path());
    ASSERT_TRUE(files.has_value()) << fmt::format("{:#}", files.error());
    std::vector<std::string> names;
    for (const auto& p : *files) {
        EXPECT_EQ(p.parent_path(), dir.path());
        names.push_back(p.filename().string());
    }
    // Sorted because the listing's order is not what this test checks.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"E.TIF", "f.Tiff", "g.tif", "h.tiff.tif", "link.tif"}));
}

TEST(Folder, TiffFilesOfAMissingFolderNamesTheFolder) {
    const quorel::fixtures::TempDir dir;
    const fs::path missing = dir.path() / "gone";
    const auto files = tiff_files(missing);
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(fmt::format("{:#}", files.error()),
              fmt::format("reading {}: No such file or directory", missing.string()));
}

TEST(Folder, DecodeWorkersTakesOnlyAPlainDecimalCount) {
    struct Row {
        std::optional<std::string> variable;
        unsigned logical;
        std::size_t frames;
        std::uint64_t expected;
    };
    // Malformed values give 4, the answer for an unset variable with 8 logical processors; a set
    // count is capped by frames (64 with 5 gives 5) but not by processors (3 with 1 gives 3), and
    // a value past 64 bits falls back.
    const std::vector<Row> rows{
        {"0", 8, 10, 0},
        {"+3", 8, 10, 3},
        {"3", 1, 10, 3},
        {" 3", 8, 10, 4},
        {"3 ", 8, 10, 4},
        {"-1", 8, 10, 4},
        {"", 8, 10, 4},
        {"+", 8, 10, 4},
        {"++3", 8, 10, 4},
        {"0x10", 8, 10, 4},
        {"64", 8, 5, 5},
        {"00002", 8, 10, 2},
        {"18446744073709551615", 8, 7, 7},
        {"18446744073709551616", 8, 7, 4},
        {std::nullopt, 16, 10, 4},
        {std::nullopt, 6, 10, 3},
        {std::nullopt, 1, 10, 1},
        {std::nullopt, 0, 10, 2},
        {std::nullopt, 16, 3, 3},
    };
    for (const Row& r : rows) {
        std::optional<std::string_view> v;
        if (r.variable) {
            v = *r.variable;
        }
        EXPECT_EQ(decode_worker_count(v, r.logical, r.frames), r.expected)
            << (r.variable ? "\"" + *r.variable + "\"" : "unset") << " logical " << r.logical;
    }
}
