/*
 * Checks the display-text helpers against tables of inputs and expected outputs. file_name takes a
 * path's last component, and lossy_utf8 turns invalid byte runs into U+FFFD. distance_text turns a
 * focus position into metres, and focus_source_text describes a focus table. Each row is run
 * through its function, and a failing row prints its input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/text.hpp"

using namespace quorel::app;

TEST(Text, FileNameIsTheLastComponentOrTheWholePath) {
    struct Row {
        std::string path, expected;
    };
    // A trailing slash or "." gives the parent's name, while "..", "." and "/" come back whole; an
    // invalid byte inside the name comes back replaced.
    for (const Row& r : {Row{"/shots/tree/IMG_1.tif", "IMG_1.tif"}, Row{"/shots/tree/", "tree"},
                         Row{"/shots/tree/.", "tree"}, Row{"tree", "tree"}, Row{"/", "/"},
                         Row{"/shots/..", "/shots/.."}, Row{"..", ".."}, Row{".", "."},
                         Row{"/x/a\xFF" "b.tif", "a\uFFFDb.tif"}}) {
        EXPECT_EQ(file_name(r.path), r.expected) << r.path;
    }
}

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidPartOnce) {
    struct Row {
        std::string bytes, expected;
    };
    const std::string fffd = "\uFFFD";
    // The table expects one U+FFFD for a truncated two-byte run, two for overlong C0 80, three for
    // an encoded surrogate, four for F4 90 80 80 above U+10FFFF, and one for the cut-off prefix F0
    // 9F 98.
    for (const Row& r : {Row{"plain", "plain"}, Row{"\u00E9\u221E\U0001F600", "\u00E9\u221E\U0001F600"},
                         Row{"a\xC3", "a" + fffd}, Row{"\xC0\x80", fffd + fffd},
                         Row{"\xED\xA0\x80", fffd + fffd + fffd}, Row{"\xE2\x82" "A", fffd + "A"},
                         Row{"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
                         Row{"\xF0\x9F\x98", fffd}}) {
        EXPECT_EQ(lossy_utf8(r.bytes), r.expected);
    }
}

TEST(Text, DistanceTextShowsMetresOrInfinity) {
    struct Row {
        double position;
        std::string expected;
    };
    // Metres are the reciprocal of the position: 2.0 gives 0.50 m and 3.0 gives 0.33 m. Zero,
    // negatives and 1e-9 show infinity, while 2e-9 still gives 500000000.00 m.
    for (const Row& r : {Row{2.0, "0.50 m"}, Row{0.5, "2.00 m"}, Row{3.0, "0.33 m"}, Row{0.0, "\u221E"},
                         Row{-1.0, "\u221E"}, Row{1e-9, "\u221E"}, Row{2e-9, "500000000.00 m"}}) {
        EXPECT_EQ(distance_text(r.position), r.expected) << r.position;
    }
}

TEST(Text, FocusSourceNamesTheNearerDistanceFirst) {
    using quorel::core::FocusTable;
    const std::string near_to_far = "Focus distances from metadata: 0.50 m to 2.00 m.";
    // The order of the distances in the table does not matter, because the nearer distance is
    // named first either way.
    EXPECT_EQ(focus_source_text(FocusTable{{2.0, 1.0, 0.5}, true}), near_to_far);
    EXPECT_EQ(focus_source_text(FocusTable{{0.5, 1.0, 2.0}, true}), near_to_far);
    // Position 0.0 reads as infinity, the far end.
    EXPECT_EQ(focus_source_text(FocusTable{{0.0, 2.0}, true}),
              "Focus distances from metadata: 0.50 m to \u221E.");
    // A table built by equal_steps(4) is reported as having no usable metadata distances.
    EXPECT_EQ(focus_source_text(FocusTable::equal_steps(4)),
              "No usable focus distances in the metadata: frames are assumed equally spaced.");
}
