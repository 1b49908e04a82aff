/*
 * Tests TIFF export. export_dialog builds the save-file request from the stack folder, and
 * handle_export_result asks for a target, runs the export and reports progress in the status line.
 * The Export fixture loads a four-frame stack into a Session whose dialogs and status lists are
 * test doubles. Tests queue dialog answers in dialogs->saves and read back save_requests, errors
 * and every status text posted. The cases cover a successful write, a missing target folder,
 * frames replaced on disk after loading, sliders moved mid-export and a cancelled dialog.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "app/export.hpp"
#include "controller/exporting.hpp"
#include "io/read.hpp"
#include "session.hpp"

namespace quorel::controller::testing {
namespace {

TEST(Exporting, TheDialogProposesTheFolderNameBesideTheFolder) {
    const struct {
        std::filesystem::path folder;
        std::optional<std::filesystem::path> start;
        const char* name;
    } cases[] = {
        {"/shots/tree", "/shots", "tree_quorel.tif"},
        {"/shots/tree/", "/shots", "tree_quorel.tif"},
        {"shots/tree", "shots", "tree_quorel.tif"},
        {"tree", std::nullopt, "tree_quorel.tif"},
        {"/tree", "/", "tree_quorel.tif"},
        {"/", "/", "/_quorel.tif"},
    };
    // The proposed name is the folder's last component plus "_quorel.tif", ignoring a trailing
    // slash. The start folder is the parent: none for a bare relative name, and "/" for both a
    // top-level folder and the root itself.
    for (const auto& c : cases) {
        const SaveFileRequest request = export_dialog(c.folder);
        EXPECT_EQ(request.title, "Export TIFF");
        EXPECT_EQ(request.start_folder, c.start) << c.folder;
        EXPECT_EQ(request.proposed_name.toStdString(), c.name) << c.folder;
        EXPECT_EQ(request.filter_name, "TIFF");
        EXPECT_EQ(request.extensions, (QStringList{"tif", "tiff"}));
    }
}

class Export : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = make_stack(dir_.path(), 4);
        ASSERT_TRUE(session_.open(folder_));
        // Drops the statuses posted while opening, so each test sees only its export messages.
        session_.statuses->values.clear();
    }

    // Presses "Export TIFF…" with the dialog answering `target`.
    void export_to(std::optional<std::filesystem::path> target) {
        // Queues the answer the save dialog gives; nullopt stands for Cancel.
        session_.dialogs->saves.push_back(std::move(target));
        handle_export_result(session_.c);
        // The export finishes asynchronously; this waits until the window is no longer busy.
        ASSERT_TRUE(wait_until([&] { return !session_.window->busy(); }));
    }

    // Moves the Tilt slider as the user does.
    void w_tilt(float value) {
        // Sets the slider and then calls the handler, the same order as a real slider change.
        session_.window->set_tilt_value(value);
        handle_plane_edited(session_.c);
    }

    TempDir dir_;
    std::filesystem::path folder_;
    Session session_;
};

TEST_F(Export, WritesTheFileAndReportsEveryFrame) {
    const auto target = dir_.path() / "stack_quorel.tif";
    export_to(target);

    ASSERT_EQ(session_.dialogs->save_requests.size(), 1u);
    EXPECT_EQ(session_.dialogs->save_requests[0].proposed_name, "stack_quorel.tif");
    EXPECT_EQ(session_.dialogs->save_requests[0].start_folder, dir_.path());
    ASSERT_TRUE(session_.dialogs->errors.empty()) << session_.dialogs->errors[0].second.toStdString();

    const auto& texts = session_.statuses->values;
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts.front(), "Exporting…");
    // The texts are "Exporting…", per-frame lines, "Writing the TIFF…" and "Saved…". With four
    // frames, count is 3, so the progress lines run "frame 1 of 4" to "frame 3 of 4".
    const std::size_t count = texts.size() - 3;
    ASSERT_GE(count, 1u);
    for (std::size_t k = 1; k < count + 1; ++k) {
        EXPECT_EQ(texts[k].toStdString(), fmt::format("Exporting: frame {} of {}…", k, count + 1));
    }
    EXPECT_EQ(texts[texts.size() - 2], "Writing the TIFF…");
    EXPECT_TRUE(texts.back().startsWith("Saved stack_quorel.tif in ") && texts.back().endsWith(" s."))
        << texts.back().toStdString();

    const auto header = io::read_header(target.string());
    ASSERT_TRUE(header.has_value());
    // The frames from make_stack(dir, 4) are 160 by 120, and the export writes 16 bits per sample.
    EXPECT_EQ(header->width, 160u);
    EXPECT_EQ(header->height, 120u);
    EXPECT_EQ(header->bits_per_sample, 16);
}

TEST_F(Export, AFailureIsShownInTheStatusLineAndTheBox) {
    // The parent folder does not exist, so the write fails; no file may be left behind.
    const auto target = dir_.path() / "missing" / "out.tif";
    export_to(target);
    const QString status = session_.window->status_text();
    EXPECT_TRUE(status.startsWith(QString::fromStdString(
        fmt::format("Export failed: writing {}: ", target.string()))))
        << status.toStdString();
    ASSERT_EQ(session_.dialogs->errors.size(), 1u);
    EXPECT_EQ(session_.dialogs->errors[0].first, "Quorel");
    // The error box shows exactly the status-line text.
    EXPECT_EQ(session_.dialogs->errors[0].second, status);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Export, AFrameChangedSinceLoadingFailsTheExport) {
    const auto& frames = session_.state().stack->frames;
    TempDir other;
    const auto small = make_stack(other.path(), 2, 80, 60);
    // Overwrites every frame with an 80×60 image from another stack, so the sizes no longer match
    // those loaded.
    for (const auto& frame : frames) {
        std::filesystem::copy_file(std::filesystem::directory_iterator(small)->path(), frame.path,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    export_to(dir_.path() / "out.tif");
    EXPECT_TRUE(session_.window->status_text().startsWith("Export failed: "));
    EXPECT_TRUE(session_.window->status_text().endsWith(" changed size since the stack was loaded"))
        << session_.window->status_text().toStdString();
    EXPECT_EQ(session_.dialogs->errors.size(), 1u);
}

TEST_F(Export, WritesThePlaneAsItWasWhenExportWasPressed) {
    w_tilt(0.4f);
    const app::Edit pressed = *session_.state().edit;
    const auto target = dir_.path() / "pressed.tif";
    session_.dialogs->saves.push_back(target);
    handle_export_result(session_.c);
    // The sliders move on while the export runs.
    w_tilt(-0.4f);
    ASSERT_TRUE(wait_until([&] { return !session_.window->busy(); }));
    // Confirms that the edit really changed, so the comparison below can tell the two planes
    // apart.
    ASSERT_NE(session_.state().edit->plane, pressed.plane);

    const auto expected = dir_.path() / "expected.tif";
    // Writes a reference file directly from the Edit captured at the press; the exported file must
    // match it pixel for pixel.
    ASSERT_TRUE(app::exporting::export_tiff(pressed, *session_.state().stack, expected, [](const std::string&) {}));
    auto written = io::read_rgb16(target.string());
    auto reference = io::read_rgb16(expected.string());
    ASSERT_TRUE(written && reference);
    EXPECT_TRUE(std::ranges::equal(written->data(), reference->data()));
}

TEST_F(Export, ACancelledDialogChangesNothing) {
    const QString status = session_.window->status_text();
    export_to(std::nullopt);
    EXPECT_FALSE(session_.window->busy());
    EXPECT_EQ(session_.window->status_text(), status);
    // Cancelling posts no status and leaves the window idle.
    EXPECT_TRUE(session_.statuses->values.empty());
}

TEST(Exporting, WithoutAStackNoDialogOpens) {
    Session session;
    // Without an open stack, the handler returns before any save dialog is requested.
    handle_export_result(session.c);
    EXPECT_TRUE(session.dialogs->save_requests.empty());
    EXPECT_FALSE(session.window->busy());
}

}  // namespace
}  // namespace quorel::controller::testing
