#include <QTimer>

#include <gtest/gtest.h>

#include "controller/event_loop.hpp"
#include "controller/text_windows.hpp"
#include "session.hpp"

namespace quorel::controller::testing {
namespace {

TEST(EventLoop, ClosingTheMainWindowEndsItWhileTextWindowsAreOpen) {
    Session session;
    auto licence = std::make_shared<std::unique_ptr<ui::TextWindow>>();
    auto notices = std::make_shared<std::unique_ptr<ui::TextWindow>>();
    const auto show_licence =
        text_window_opener(*session.window, session.dialogs, licence, "Quorel License", "licence text");
    const auto show_notices = text_window_opener(*session.window, session.dialogs, notices,
                                                 "Quorel Third-Party Notices", "notices text");
    QTimer::singleShot(0, [&] {
        show_licence();
        show_notices();
        session.window->window().close();
    });
    // Should the loop outlive the main window, closing the text windows too
    // still ends it, and the test fails instead of hanging.
    bool outlived = false;
    QTimer::singleShot(10000, [&] {
        outlived = true;
        (*licence)->window().close();
        (*notices)->window().close();
    });

    EXPECT_TRUE(run_window(*session.window).has_value());
    EXPECT_FALSE(outlived);
    EXPECT_FALSE(session.window->window().isVisible());
    ASSERT_TRUE(*licence && *notices);
    EXPECT_TRUE((*licence)->window().isVisible());
    EXPECT_TRUE((*notices)->window().isVisible());

    licence->reset();
    notices->reset();
}

}  // namespace
}  // namespace quorel::controller::testing
