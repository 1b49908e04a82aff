// Posting to the UI thread from worker threads while application objects come
// and go: its own main, as it makes and destroys the application objects
// itself. Run under ThreadSanitizer too (.ci/run).
#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "controller/controller.hpp"

namespace quorel::controller::testing {
namespace {

TEST(Posting, TasksRunOnlyInALiveEventLoopAndAreDroppedOnceItIsGone) {
    const std::thread::id ui_thread = std::this_thread::get_id();
    std::atomic<bool> app_alive{false};
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    std::atomic<int> ran_wrongly{0};
    // Every task holds a copy; once all are run or dropped only this one is left.
    auto token = std::make_shared<int>(0);

    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, token] {
            while (!stop.load()) {
                post_to_ui([&, token] {
                    if (std::this_thread::get_id() != ui_thread || !app_alive.load()) {
                        ++ran_wrongly;
                    }
                    ++ran;
                });
            }
        });
    }

    for (int round = 0; round < 20; ++round) {
        int argc = 1;
        char name[] = "quorel_controller_posting_tests";
        char* argv[] = {name, nullptr};
        {
            QCoreApplication app(argc, argv);
            app_alive = true;
            const int before = ran.load();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (ran.load() < before + 100 && std::chrono::steady_clock::now() < deadline) {
                QCoreApplication::processEvents();
            }
            EXPECT_GE(ran.load(), before + 100) << "round " << round;
            app_alive = false;
            // Destroyed with the posters still posting into it.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (std::thread& poster : posters) {
        poster.join();
    }
    EXPECT_EQ(ran_wrongly.load(), 0);
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace quorel::controller::testing
