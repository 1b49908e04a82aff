/*
 * Tests a one-slot channel between one sender and one receiver: delivery order, the receive loop
 * ending once the sender is destroyed, a sender held back by a full slot, and closing the receiver
 * ending a sender's waits. Senders run on std::jthread. Each thread is joined explicitly or when
 * it goes out of scope, before the channel's ends are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "app/channel.hpp"

using quorel::app::Channel;

TEST(Channel, DeliversInOrderAndEndsWhenTheSenderIsGone) {
    auto [tx, rx] = Channel<int>::make();
    // The lambda owns tx, so tx is destroyed when the thread finishes. Only then does receive
    // return an empty optional, which ends the loop below.
    std::jthread sender([tx = std::move(tx)]() mutable {
        for (int k = 1; k <= 5; ++k) {
            ASSERT_TRUE(tx.send(k));
        }
    });
    std::vector<int> got;
    while (auto v = rx.receive()) {
        got.push_back(*v);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Channel, HoldsAtMostOneMessage) {
    auto [tx, rx] = Channel<int>::make();
    std::atomic<int> sent{0};
    std::jthread sender([&sent, tx = std::move(tx)]() mutable {
        for (int k = 0; k < 3; ++k) {
            if (!tx.send(k)) {
                return;
            }
            ++sent;
        }
    });
    while (sent.load() < 1) {
        std::this_thread::yield();
    }
    // After the first send completes, the 50 ms pause gives send(1) time to finish if the slot
    // could hold a second message; sent staying at 1 shows that it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(rx.receive(), std::optional<int>(0));
    EXPECT_EQ(rx.receive(), std::optional<int>(1));
}

TEST(Channel, AGoneReceiverReleasesAWaitingSender) {
    auto [tx, rx] = Channel<int>::make();
    ASSERT_TRUE(tx.send(1));
    std::atomic<bool> second{true};
    // send(2) blocks because message 1 still fills the slot. Closing the receiver must wake it
    // with false, and every later send must fail.
    std::jthread sender([&second, &tx] { second = tx.send(2); });
    rx.close();
    sender.join();
    EXPECT_FALSE(second.load());
    EXPECT_FALSE(tx.send(3));
}

TEST(Channel, WaitingUntilTakenEndsWithTheReceiveOrTheReceiver) {
    for (const bool received : {true, false}) {
        auto [tx, rx] = Channel<int>::make();
        ASSERT_TRUE(tx.send(1));
        std::atomic<bool> waiting{true};
        // Starts at the opposite of the expected result, so a sender that never writes it fails
        // the check.
        std::atomic<bool> taken{!received};
        std::jthread sender([&] {
            taken = tx.wait_until_taken();
            waiting = false;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(waiting.load()) << "a pending message holds the sender";
        if (received) {
            EXPECT_EQ(rx.receive(), std::optional<int>(1));
        } else {
            rx.close();
        }
        sender.join();
        EXPECT_EQ(taken.load(), received);
    }
}
