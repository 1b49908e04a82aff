// Ground-truth figures for a stack that make_stack wrote (OUT/truth.json,
// OUT/depth.f32, OUT/all_in_focus.tif beside OUT/stack).
//
// - Cards: the cells of the favoured depth map (the one "Sharp outlines", on by
//   default, uses) whose centre lies within a card's reach and whose true depth
//   is the card's own, so a card hidden behind another counts only where it is
//   seen; the share of them within one frame of the truth, and their median.
// - Featureless patch: the mean confidence and mean depth error of its cells,
//   and the mean confidence of its interior, 8 pixels in from its edges, whose
//   cells no longer see the textured surface around it.
// - Export: PSNR against the sharp scene after one least-squares gain per
//   channel, a 5 % border left out (the frames' edges hold what alignment
//   brought in from outside).
#include "truth.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "io/read.hpp"

namespace quorel::pipeline {
namespace {

struct Card {
    double x = 0.0, y = 0.0, reach = 0.0, depth = 0.0;  // reference pixels; frames
};

struct Truth {
    std::uint32_t width = 0, height = 0;
    std::vector<Card> cards;
    double fx0 = 0.0, fy0 = 0.0, fx1 = 0.0, fy1 = 0.0;
    std::vector<float> depth;
};

// The number after `key` at or after `from` in make_stack's own JSON, which
// puts every value this needs right after its key; `from` moves past it.
bool number_after(const std::string& text, const std::string& key, std::size_t& from, double& out) {
    const std::size_t at = text.find("\"" + key + "\"", from);
    if (at == std::string::npos) {
        return false;
    }
    std::size_t p = at + key.size() + 2;
    while (p < text.size() && (text[p] == ':' || text[p] == ' ' || text[p] == '[')) {
        ++p;
    }
    char* end = nullptr;
    out = std::strtod(text.c_str() + p, &end);
    if (end == text.c_str() + p) {
        return false;
    }
    from = static_cast<std::size_t>(end - text.c_str());
    return true;
}

std::string read_truth(const std::string& folder, Truth& t) {
    std::ifstream in(folder + "/truth.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (text.empty()) {
        return "error: cannot read " + folder + "/truth.json";
    }
    std::size_t at = 0;
    double w = 0.0, h = 0.0;
    if (!number_after(text, "width", at, w) || !number_after(text, "height", at, h)) {
        return "error: truth.json names no size";
    }
    t.width = static_cast<std::uint32_t>(w);
    t.height = static_cast<std::uint32_t>(h);
    at = text.find("\"cards\"");
    const std::size_t featureless = text.find("\"featureless_px\"");
    while (at != std::string::npos) {
        Card c;
        std::size_t p = at;
        if (!number_after(text, "centre_px", p, c.x) || p > featureless) {
            break;
        }
        // The centre's y follows its x after a comma.
        char* end = nullptr;
        c.y = std::strtod(text.c_str() + p + 1, &end);
        p = static_cast<std::size_t>(end - text.c_str());
        if (!number_after(text, "reach_px", p, c.reach) || !number_after(text, "depth_index", p, c.depth)) {
            return "error: a card in truth.json lacks its reach or depth";
        }
        t.cards.push_back(c);
        at = p;
    }
    at = featureless;
    if (at == std::string::npos || !number_after(text, "x0", at, t.fx0) || !number_after(text, "y0", at, t.fy0) ||
        !number_after(text, "x1", at, t.fx1) || !number_after(text, "y1", at, t.fy1)) {
        return "error: truth.json names no featureless patch";
    }
    std::ifstream raw(folder + "/depth.f32", std::ios::binary);
    t.depth.resize(std::size_t{t.width} * t.height);
    raw.read(reinterpret_cast<char*>(t.depth.data()), static_cast<std::streamsize>(t.depth.size() * sizeof(float)));
    if (!raw) {
        return "error: cannot read " + folder + "/depth.f32";
    }
    return {};
}

// None for an empty list.
std::optional<double> median(std::vector<double> v) {
    if (v.empty()) {
        return std::nullopt;
    }
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// A figure with two decimals, or null where there is none: JSON has no NaN.
std::string figure(std::optional<double> value) {
    return value ? fmt::format("{:.2f}", *value) : std::string("null");
}

// PSNR in dB of `image` against `truth`, each channel first scaled by its
// least-squares gain; none when the sizes differ.
std::optional<double> psnr(const core::RgbImage16& image, const core::RgbImage16& truth) {
    if (image.width() != truth.width() || image.height() != truth.height()) {
        return std::nullopt;
    }
    const std::uint32_t W = image.width(), H = image.height();
    const std::uint32_t bx = W / 20, by = H / 20;
    const auto& a = image.data();
    const auto& b = truth.data();
    double sum_sq = 0.0;
    std::size_t count = 0;
    for (int c = 0; c < 3; ++c) {
        double ab = 0.0, aa = 0.0;
        for (std::uint32_t y = by; y < H - by; ++y) {
            for (std::uint32_t x = bx; x < W - bx; ++x) {
                const std::size_t i = (std::size_t{y} * W + x) * 3 + static_cast<std::size_t>(c);
                ab += static_cast<double>(a[i]) * b[i];
                aa += static_cast<double>(a[i]) * a[i];
            }
        }
        const double gain = aa > 0.0 ? ab / aa : 1.0;
        for (std::uint32_t y = by; y < H - by; ++y) {
            for (std::uint32_t x = bx; x < W - bx; ++x) {
                const std::size_t i = (std::size_t{y} * W + x) * 3 + static_cast<std::size_t>(c);
                const double d = gain * a[i] - b[i];
                sum_sq += d * d;
                ++count;
            }
        }
    }
    return 10.0 * std::log10(65535.0 * 65535.0 / (sum_sq / static_cast<double>(count)));
}

}  // namespace

std::string truth_figures(const std::string& truth_folder, const app::LoadedStack& stack,
                          const std::string& export_path) {
    Truth t;
    if (std::string error = read_truth(truth_folder, t); !error.empty()) {
        return error;
    }
    if (t.width != stack.width || t.height != stack.height) {
        return "error: truth.json's size is not the stack's";
    }
    const core::DepthMap& map = stack.depth.favoured;
    const double gh = std::max(map.width, map.height) / 2.0;
    const double fh = std::max(t.width, t.height) / 2.0;

    std::vector<std::vector<double>> card_depths(t.cards.size());
    std::vector<std::size_t> card_near(t.cards.size(), 0);
    double featureless_confidence = 0.0, featureless_error = 0.0, interior_confidence = 0.0;
    std::size_t featureless_cells = 0, interior_cells = 0;
    constexpr double kInset = 8.0;  // reference pixels
    for (std::uint32_t y = 0; y < map.height; ++y) {
        for (std::uint32_t x = 0; x < map.width; ++x) {
            // The cell's centre in the reference frame's pixels, through the
            // normalised coordinates every grid shares.
            const double px = t.width / 2.0 + (x + 0.5 - map.width / 2.0) / gh * fh;
            const double py = t.height / 2.0 + (y + 0.5 - map.height / 2.0) / gh * fh;
            const auto tx = static_cast<std::uint32_t>(std::clamp(px, 0.0, t.width - 1.0));
            const auto ty = static_cast<std::uint32_t>(std::clamp(py, 0.0, t.height - 1.0));
            const double truth = t.depth[std::size_t{ty} * t.width + tx];
            const std::size_t i = std::size_t{y} * map.width + x;
            const double found = map.index[i];
            for (std::size_t k = 0; k < t.cards.size(); ++k) {
                const Card& c = t.cards[k];
                if (std::hypot(px - c.x, py - c.y) <= c.reach && std::abs(truth - c.depth) < 0.01) {
                    card_depths[k].push_back(found);
                    card_near[k] += std::abs(found - truth) <= 1.0 ? 1 : 0;
                }
            }
            if (px >= t.fx0 && px < t.fx1 && py >= t.fy0 && py < t.fy1) {
                featureless_confidence += map.confidence[i];
                featureless_error += std::abs(found - truth);
                ++featureless_cells;
                if (px >= t.fx0 + kInset && px < t.fx1 - kInset && py >= t.fy0 + kInset && py < t.fy1 - kInset) {
                    interior_confidence += map.confidence[i];
                    ++interior_cells;
                }
            }
        }
    }

    std::string cards;
    for (std::size_t k = 0; k < t.cards.size(); ++k) {
        const std::size_t cells = card_depths[k].size();
        cards += fmt::format(R"({}{{"depth": {:.2f}, "cells": {}, "within_1": {:.3f}, "median": {}}})",
                             k == 0 ? "" : ", ", t.cards[k].depth, cells,
                             cells == 0 ? 0.0 : static_cast<double>(card_near[k]) / static_cast<double>(cells),
                             figure(median(card_depths[k])));
    }
    const double n = std::max<double>(featureless_cells, 1.0);
    std::optional<double> db;
    if (!export_path.empty()) {
        auto image = io::read_rgb16(export_path);
        auto truth = io::read_rgb16(truth_folder + "/all_in_focus.tif");
        if (!image || !truth) {
            return "error: cannot read the export or all_in_focus.tif";
        }
        db = psnr(*image, *truth);
    }
    return fmt::format(R"({{"cards": [{}], "featureless_confidence": {:.4f}, "featureless_error": {:.3f}, )"
                       R"("featureless_interior_confidence": {:.4f}, "psnr_db": {}}})",
                       cards, featureless_confidence / n, featureless_error / n,
                       interior_confidence / std::max<double>(interior_cells, 1.0), figure(db));
}

}  // namespace quorel::pipeline
