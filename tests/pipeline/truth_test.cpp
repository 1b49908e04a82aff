/*
 * Checks that the truth figures stay well formed when some of them cannot be computed. A small
 * stack is generated, loaded and exported to TIFF, and then the written truth.json is edited so
 * that one card has a negative reach. truth_figures is run once without and once with the export
 * path. Its text is checked by regular expression: it has no error prefix and no "nan", its PSNR
 * is a decimal number only when an export is given and null otherwise, and a median is null
 * exactly where a card counts zero cells.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "app/edit.hpp"
#include "app/export.hpp"
#include "app/stack.hpp"
#include "small_stack.hpp"
#include "support/temp_dir.hpp"
#include "truth.hpp"

namespace {

using quorel::fixtures::TempDir;
namespace fs = std::filesystem;

// Reads the whole file as bytes, so the JSON can be edited in place and written back unchanged
// apart from the edit.
std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The harness promises one JSON object: a figure that cannot be had is null,
// never NaN, and one that can stays a number.
TEST(TruthFigures, AFigureWithoutAValueIsNull) {
    const TempDir dir;
    ASSERT_EQ(quorel::fixtures::write_small_stack(dir.path()), "");
    const auto stack = quorel::app::stack::load(dir.path() / "stack", [](const quorel::app::LoadProgress&) {});
    ASSERT_TRUE(stack.has_value()) << fmt::format("{:#}", stack.error());
    const fs::path exported = dir.path() / "out.tif";
    ASSERT_TRUE(quorel::app::exporting::export_tiff(quorel::app::Edit::make(*stack), *stack, exported,
                                                    [](const std::string&) {}));

    // The first card reaches no cell of the depth map.
    const fs::path truth = dir.path() / "truth.json";
    const std::string json = read_all(truth);
    // With format_first_only only the first "reach_px" is rewritten, so later cards keep their
    // reach and their medians.
    std::ofstream(truth, std::ios::binary)
        << std::regex_replace(json, std::regex(R"("reach_px": [0-9.e+-]+)"), R"("reach_px": -1)",
                              std::regex_constants::format_first_only);

    // Requires a decimal point, so "null", "nan" or a bare integer do not count as a number here.
    const std::regex number(R"(-?[0-9]+\.[0-9]+)");
    const struct {
        const char* name;
        fs::path export_path;
        bool psnr;
    } cases[] = {{"no export", {}, false}, {"an export", exported, true}};
    for (const auto& c : cases) {
        const std::string figures = quorel::pipeline::truth_figures(dir.path().string(), *stack, c.export_path.string());
        // rfind at position 0 is a prefix test: the result must not start with "error: ".
        ASSERT_NE(figures.rfind("error: ", 0), 0u) << c.name << ": " << figures;
        EXPECT_EQ(figures.find("nan"), std::string::npos) << c.name << ": " << figures;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(figures, m, std::regex(R"("psnr_db": ([^,}]+))"))) << figures;
        EXPECT_EQ(std::regex_match(m[1].str(), number), c.psnr) << c.name << ": " << m[1];
        EXPECT_EQ(m[1] == "null", !c.psnr) << c.name << ": " << m[1];

        // The card without cells has no median; every other card has one.
        std::vector<std::string> medians;
        // Assumes the keys appear in this order with ", " between them. The median capture runs up
        // to the closing brace.
        const std::regex median(R"("cells": ([0-9]+), "within_1": [0-9.]+, "median": ([^}]+))");
        for (auto it = std::sregex_iterator(figures.begin(), figures.end(), median); it != std::sregex_iterator(); ++it) {
            const bool empty = (*it)[1] == "0";
            EXPECT_EQ((*it)[2] == "null", empty) << c.name << ": " << it->str();
            EXPECT_EQ(std::regex_match((*it)[2].str(), number), !empty) << c.name << ": " << it->str();
            medians.push_back((*it)[2]);
        }
        // At least two cards are needed, so that both a null median and a numeric one are
        // exercised.
        ASSERT_GE(medians.size(), 2u) << figures;
        EXPECT_EQ(medians.front(), "null") << c.name;
    }
}

}  // namespace
