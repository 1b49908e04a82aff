#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include "controller/event_loop.hpp"
#include "session.hpp"

namespace quorel::controller::testing {
namespace {

TEST(EventLoop, ClosingTheMainWindowEndsItWhileTextWindowsAreOpen) {
    Session session;
    TextWindows texts(session);
    auto& [licence, notices, show_licence, show_notices] = texts;
    QTimer::singleShot(0, [&] {
        show_licence();
        show_notices();
        session.window->window().close();
    });
    // Should the loop outlive the main window, closing the text windows too
    // still ends it, and the test fails instead of hanging. The guard ends the
    // timer with the test.
    bool outlived = false;
    QObject guard;
    QTimer::singleShot(10000, &guard, [&] {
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
}

}  // namespace
}  // namespace quorel::controller::testing
