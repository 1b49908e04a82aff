/*
 * Tests how opening a folder through a Session moves through the controller. They check the status
 * texts in the order they are posted, the window properties filled from the loaded stack, and the
 * AppState stack and edit. When a load fails, the error must reach both the status line and an
 * error box. A failed first load must leave the window empty, and a failed later load must keep
 * the earlier stack and everything the window showed. A cancelled folder dialog must post nothing
 * and leave the window idle. The last test calls app::tilt_limit directly on a table of focus
 * positions.
 */
#include <QImage>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "controller/opening.hpp"
#include "session.hpp"

namespace quorel::controller::testing {
namespace {

TEST(Opening, FollowsTheStatusTextsToTheLoadedState) {
    TempDir dir;
    const auto folder = make_stack(dir.path(), 4);
    Session session;
    ui::AppWindow& w = *session.window;

    ASSERT_TRUE(session.open(folder));
    ASSERT_EQ(session.dialogs->folder_titles, std::vector<QString>{"Choose a folder of TIFF frames"});
    // The message after << is only built when the assertion fails, which is exactly when errors is
    // non-empty, so errors[0] is in range there.
    ASSERT_TRUE(session.dialogs->errors.empty()) << session.dialogs->errors[0].second.toStdString();

    const auto& texts = session.statuses->values;
    // For four frames there are eight texts: one reading text, one per frame, aligning, depth
    // mapping and the timing line, so n frames give n + 4.
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[0], "Reading stack…");
    for (int k = 1; k <= 4; ++k) {
        EXPECT_EQ(texts[k], QString::fromStdString(fmt::format("Loading frame {} of 4…", k)));
    }
    EXPECT_EQ(texts[5], "Aligning frames…");
    EXPECT_EQ(texts[6], "Mapping depth…");
    EXPECT_TRUE(texts[7].startsWith("Loaded in ") && texts[7].endsWith(" s.")) << texts[7].toStdString();

    EXPECT_FALSE(w.busy());
    EXPECT_TRUE(w.stack_loaded());
    EXPECT_EQ(w.window_title(), "Quorel — stack");
    // The summary holds three lines: size and bit depth, the source of the focus distances, and
    // the alignment result.
    const QStringList summary = w.stack_info().split('\n');
    ASSERT_EQ(summary.size(), 3);
    EXPECT_EQ(summary[0], "4 frames · 160 × 120 px · 16-bit");
    EXPECT_TRUE(summary[1].startsWith("Focus distances from metadata: ")) << summary[1].toStdString();
    EXPECT_TRUE(summary[2].startsWith("Aligned: ")) << summary[2].toStdString();

    // app::Frame rows carry the metadata distances, in stack order.
    const AppState& s = session.state();
    ASSERT_TRUE(s.stack);
    const auto& rows = w.frames().rows();
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Each distance is the reciprocal of the frame's focus position, so positions are in
        // dioptres: a position of 2.0 reads "0.50 m".
        EXPECT_EQ(rows[i].distance.toStdString(),
                  fmt::format("{:.2f} m", 1.0 / s.stack->focus.positions[i]));
        EXPECT_EQ(rows[i].file_name.toStdString(), s.stack->frames[i].path.filename().string());
    }

    // Both maxima are 3, the last index of four frames. Focus starts halfway at 1.5, which
    // focus_text shows as frame 2.5 because it counts frames from one.
    EXPECT_EQ(w.focus_max(), 3.0f);
    EXPECT_EQ(w.depth_max(), 3.0f);
    EXPECT_EQ(w.depth_text(), "off");
    const double span = s.stack->focus.positions.front() - s.stack->focus.positions.back();
    // The tilt limit is four times the absolute span between the first and last focus positions.
    EXPECT_FLOAT_EQ(w.tilt_limit(), static_cast<float>(4.0 * std::abs(span)));
    EXPECT_FLOAT_EQ(w.focus_value(), 1.5f);
    EXPECT_EQ(w.pivot_x(), 0.5f);
    EXPECT_EQ(w.pivot_y(), 0.5f);
    EXPECT_TRUE(w.focus_text().endsWith("  ·  frame 2.5")) << w.focus_text().toStdString();
    EXPECT_EQ(w.tilt_text(), "+0.00 D");
    EXPECT_EQ(w.swing_text(), "+0.00 D");
    // The generator embeds an sRGB profile; no display profile offscreen.
    EXPECT_TRUE(w.colour_text().endsWith(" (assumed).")) << w.colour_text().toStdString();
    EXPECT_TRUE(w.colour_text().startsWith("Colour: ")) << w.colour_text().toStdString();

    ASSERT_TRUE(s.edit);
    EXPECT_TRUE(s.edit->points.empty());
    EXPECT_EQ(s.edit->band, 0.0);
    // The plane base is the focus position interpolated at index 1.5, matching focus_value, so the
    // first edit focuses at the stack's middle.
    EXPECT_EQ(s.edit->plane.base, s.stack->focus.position_at(1.5));

    // Previews arrive asynchronously, so the test waits for the first one before comparing its
    // size with the first proxy.
    ASSERT_TRUE(session.previews_reach(1));
    const QImage preview = w.preview();
    EXPECT_EQ(preview.width(), static_cast<int>(s.stack->proxies[0].width()));
    EXPECT_EQ(preview.height(), static_cast<int>(s.stack->proxies[0].height()));
}

TEST(Opening, AFailedFirstLoadIsReportedAndLeavesTheWindowEmpty) {
    TempDir dir;
    const auto folder = make_stack(dir.path(), 2);
    // Removes whichever file the directory iterator yields first, so exactly one of the two TIFFs
    // remains, below the two-frame minimum.
    std::filesystem::remove(folder / std::filesystem::directory_iterator(folder)->path().filename());
    Session session;

    ASSERT_TRUE(session.open(folder));
    const std::string expected = fmt::format(
        "Could not open the stack: {} holds 1 TIFF file(s); a stack needs at least two.",
        folder.string());
    EXPECT_EQ(session.window->status_text().toStdString(), expected);
    ASSERT_EQ(session.dialogs->errors.size(), 1u);
    EXPECT_EQ(session.dialogs->errors[0].first, "Quorel");
    EXPECT_EQ(session.dialogs->errors[0].second.toStdString(), expected);
    EXPECT_FALSE(session.window->stack_loaded());
    EXPECT_EQ(session.window->stack_info(), "No stack loaded.");
    EXPECT_FALSE(session.state().stack);
    EXPECT_FALSE(session.state().edit);
}

TEST(Opening, AFailedSecondLoadKeepsTheFirstStack) {
    TempDir dir;
    const auto folder = make_stack(dir.path(), 3);
    Session session;
    ASSERT_TRUE(session.open(folder));
    ASSERT_TRUE(session.previews_reach(1));
    // The shared stack pointer is kept so the test can check identity later: the same stack object
    // must remain, not a reloaded one.
    const auto first = session.state().stack;
    const QString title = session.window->window_title();
    const QString info = session.window->stack_info();
    const QImage preview = session.window->preview();

    // open still returns true when the folder is missing, so its result does not say whether a
    // stack loaded; the status text does.
    ASSERT_TRUE(session.open(dir.path() / "missing"));
    EXPECT_TRUE(session.window->status_text().startsWith("Could not open the stack: reading "))
        << session.window->status_text().toStdString();
    // One error box for the failed second load; the first load raised none.
    EXPECT_EQ(session.dialogs->errors.size(), 1u);
    EXPECT_EQ(session.state().stack, first);
    EXPECT_TRUE(session.window->stack_loaded());
    EXPECT_EQ(session.window->window_title(), title);
    EXPECT_EQ(session.window->stack_info(), info);
    EXPECT_EQ(session.window->frames().rows().size(), 3u);
    EXPECT_EQ(session.window->preview(), preview);
}

TEST(Opening, ACancelledFolderDialogChangesNothing) {
    Session session;
    // An empty optional answers the next folder request as a cancelled dialog.
    session.dialogs->folders.push_back(std::nullopt);
    handle_open_stack(session.c);
    EXPECT_FALSE(session.window->busy());
    EXPECT_TRUE(session.statuses->values.empty());
}

TEST(Opening, TiltLimitIsFourTimesTheFocusSpanAndAtLeastAMillionth) {
    const struct {
        std::vector<double> positions;
        float limit;
    } cases[] = {
        {{0, 1, 2, 3}, 12.0f},
        {{0, 1}, 4.0f},
        {{2.0, 0.5}, 6.0f},
        {{0.2, 0.2000001}, 1e-6f},
        {{}, 1e-6f},
        {{std::nan(""), 1.0}, 1e-6f},
    };
    for (const auto& c : cases) {
        core::FocusTable focus{c.positions, true};
        EXPECT_FLOAT_EQ(app::tilt_limit(focus), c.limit) << c.positions.size();
    }
}

}  // namespace
}  // namespace quorel::controller::testing
