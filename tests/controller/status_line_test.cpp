// The status line after a failure that the loaded stack gets past, driven by
// keys and clicks in the window: a preview that failed, and an open that
// failed while the earlier stack stays loaded.
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>

#include "session.hpp"
#include "window_items.hpp"

namespace quorel::controller::testing {
namespace {

// A shown window with a stack loaded and its first preview shown, whose
// renderer fails its next render by a failed allocation when told to.
class StatusAfterFailure : public ::testing::Test {
protected:
    void SetUp() override {
        w().window().show();
        w().window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w().window()));
        ASSERT_TRUE(open_by_click(make_stack(dir_.path(), 3)));
        ASSERT_TRUE(session_.previews_reach(1));
        loaded_ = w().status_text();
        ASSERT_TRUE(loaded_.startsWith("Loaded in ")) << loaded_.toStdString();
    }

    ui::AppWindow& w() { return *session_.window; }
    int previews() { return session_.previews->load(); }

    // Clicks "Open Stack Folder…" with the dialog answering `folder`, and waits
    // for the load result.
    bool open_by_click(const std::filesystem::path& folder) {
        session_.dialogs->folders.push_back(folder);
        return click(w(), "open_button") && wait_until([&] { return !w().busy(); });
    }

    // One step of Tilt with the → key: an edit that renders.
    void tilt_step() {
        slider_of(w(), "tilt_slider")->forceActiveFocus();
        QTest::keyClick(&w().window(), Qt::Key_Right);
    }

    // A Tilt step whose render fails; true once the status line says so.
    bool failing_tilt_step() {
        fail_next_->store(true);
        tilt_step();
        return wait_until([&] { return w().status_text() == failed_; }, 10000);
    }

    // A Tilt step whose preview is shown.
    bool rendering_tilt_step() {
        const int before = previews();
        tilt_step();
        return session_.previews_reach(before + 1);
    }

    const QString failed_ = QStringLiteral("Preview failed: out of memory");
    std::shared_ptr<std::atomic<bool>> fail_next_ = std::make_shared<std::atomic<bool>>(false);
    TempDir dir_;
    Session session_{[fail = fail_next_](const RenderRequest& request) {
        if (fail->exchange(false)) {
            throw std::bad_alloc();
        }
        return render_request(request);
    }};
    QString loaded_;
};

TEST_F(StatusAfterFailure, APreviewFailureStaysOnlyUntilAPreviewIsShownAgain) {
    // Two failures in a row cover the same text; the failure stays while
    // nothing renders.
    ASSERT_TRUE(failing_tilt_step());
    ASSERT_TRUE(failing_tilt_step());
    settle(300);
    EXPECT_EQ(w().status_text(), failed_);
    EXPECT_EQ(previews(), 1);
    ASSERT_TRUE(rendering_tilt_step());
    EXPECT_EQ(w().status_text(), loaded_);

    // A text that replaced the failure is what is true now, and stays.
    ASSERT_TRUE(failing_tilt_step());
    session_.dialogs->saves.push_back(dir_.path() / "out.tif");
    ASSERT_TRUE(click(w(), "export_button"));
    ASSERT_TRUE(wait_until([&] { return !w().busy(); }));
    const QString saved = w().status_text();
    ASSERT_TRUE(saved.startsWith("Saved out.tif in ")) << saved.toStdString();
    ASSERT_TRUE(rendering_tilt_step());
    EXPECT_EQ(w().status_text(), saved);
}

TEST_F(StatusAfterFailure, AFailedOpenStaysOnlyUntilTheStackStillLoadedIsShownAgain) {
    // The open covers what the preview failure before it covered.
    ASSERT_TRUE(failing_tilt_step());
    // A preview that was on its way shows while the error box is up: no work
    // on the stack since the failure.
    session_.dialogs->while_error_shown = [&] {
        {
            std::lock_guard lock(session_.c.state->mutex);
            session_.state().request(*session_.c.worker);
        }
        ASSERT_TRUE(session_.previews_reach(2));
    };
    ASSERT_TRUE(open_by_click(dir_.path() / "missing"));
    const QString error = w().status_text();
    EXPECT_TRUE(error.startsWith("Could not open the stack: ")) << error.toStdString();
    ASSERT_EQ(session_.dialogs->errors.size(), 1u);
    EXPECT_EQ(session_.dialogs->errors[0].second, error);
    EXPECT_EQ(previews(), 2);
    settle(300);
    EXPECT_EQ(w().status_text(), error);

    ASSERT_TRUE(rendering_tilt_step());
    EXPECT_EQ(w().status_text(), loaded_);
}

}  // namespace
}  // namespace quorel::controller::testing
