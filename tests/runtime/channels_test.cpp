/*
 * Exercises the queue, broadcast, watch and one-shot channels: order, loss, and what a receiver
 * gets once the senders are gone. Where a receiver has to wait, it runs as a coroutine on a
 * private io_context turned by the test thread: a poll brings it to its wait, the test then sends
 * or moves the manual clock, and a later poll or run resumes it. The coroutine lambdas take their
 * channel ends as parameters, not captures, because the lambda object may be gone before the
 * coroutine resumes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "run_util.h"
#include "runtime/broadcast.h"
#include "runtime/oneshot.h"
#include "runtime/unbounded_queue.h"
#include "runtime/watch.h"

namespace vantrel::runtime {
namespace {

using testing::finish;
using testing::poll;
using testing::run_to_end;

TEST(UnboundedQueue, DrainsEveryItemBeforeReportingClosed) {
    constexpr int kSenders = 4, kEach = 2000;
    auto [tx, rx] = UnboundedQueue<std::pair<int, int>>::create();
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        // Each thread owns a copy of the sender, so the queue closes only after the last thread
        // has finished sending.
        threads.emplace_back([s, sender = tx] {
            for (int i = 0; i < kEach; ++i) sender.send({s, i});
        });
    }
    tx.reset();  // only the threads' copies keep the queue open now
    boost::asio::io_context io;
    auto r = run_to_end(
        io, [](UnboundedQueue<std::pair<int, int>>::Receiver rx) -> Task<std::vector<int>> {
            std::vector<int> next(kSenders, 0);
            while (auto item = co_await rx.recv()) {
                // Order is kept per sender, while senders may interleave freely: after (2,0),
                // (0,0), (2,1), next is {1, 0, 2, 0}. Ending at 2000 in every slot therefore
                // proves nothing was lost or repeated.
                EXPECT_EQ(item->second, next[item->first])
                    << "out of order for sender " << item->first;
                next[item->first] = item->second + 1;
            }
            co_return next;
        }(std::move(rx)));
    // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
    // joinable ends the process.
    for (auto& t : threads) t.join();
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, std::vector<int>(kSenders, kEach));
}

TEST(UnboundedQueue, SendAfterReceiverClosedIsRefused) {
    auto [tx, rx] = UnboundedQueue<int>::create();
    EXPECT_TRUE(tx.send(1));
    rx.close();
    EXPECT_FALSE(tx.send(2));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(rx.try_recv(), 1);  // what was queued before the close is still there
}

TEST(UnboundedQueue, DeadlineReceiveRacingAPushLosesNothing) {
    boost::asio::io_context io;
    ManualClock clock;
    int received = 0;
    for (int round = 0; round < 300; ++round) {
        auto [tx, rx] = UnboundedQueue<int>::create();
        std::atomic<bool> go{false};
        std::thread pusher([&, sender = tx] {
            // Spins rather than sleeps, so the push starts as close as possible to the clock's
            // advance.
            while (!go) {
            }
            sender.send(round);
        });
        auto waiter = spawn(
            io.get_executor(),
            [](UnboundedQueue<int>::Receiver& rx, ManualClock& clock) -> Task<Timed<int>> {
                // The clock is read when the coroutine first runs, inside the poll below, so the 5
                // ms advance lands exactly on the deadline.
                co_return co_await rx.recv_until(clock, clock.now() + std::chrono::milliseconds(5));
            }(rx, clock));
        poll(io);  // the receive is now waiting
        go = true;
        clock.advance(std::chrono::milliseconds(5));  // the deadline races the push
        // The push must be complete before the count, or an item still on its way would look lost.
        pusher.join();
        auto res = finish(io, waiter);
        ASSERT_TRUE(res.ok());
        // Either the deadline receive had it, or it is still queued: never lost, never twice.
        const int count = (res->status == RecvStatus::item) + (rx.try_recv().has_value() ? 1 : 0);
        ASSERT_EQ(count, 1) << "round " << round;
        received += count;
    }
    EXPECT_EQ(received, 300);
}

TEST(UnboundedQueue, DeadlinePassesWhenNothingArrives) {
    boost::asio::io_context io;
    ManualClock clock;
    auto [tx, rx] = UnboundedQueue<int>::create();
    auto h = spawn(io.get_executor(),
                   [](UnboundedQueue<int>::Receiver& rx, ManualClock& c) -> Task<Timed<int>> {
                       co_return co_await rx.recv_until(c, c.now() + std::chrono::seconds(30));
                   }(rx, clock));
    io.poll();
    EXPECT_FALSE(h.finished());
    // Lands exactly on the deadline, which already counts as passed.
    clock.advance(std::chrono::seconds(30));
    poll(io);
    ASSERT_TRUE(h.finished());
    tx.send(7);  // after the time-out, the next receive still gets it
    EXPECT_EQ(rx.try_recv(), 7);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
    auto tx = Broadcast<int>::create(2);
    tx.send(0);  // before the subscription: never seen
    auto early = tx.subscribe();
    // With room for two, only 4 and 5 are left here, and the send of 6 pushes out 4. The late
    // receiver starts after 5, so it sees 6 alone and no lag.
    for (int i = 1; i <= 5; ++i) tx.send(i);
    auto late = tx.subscribe();
    tx.send(6);

    auto r = early.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, BroadcastItem<int>::Kind::lagged);
    EXPECT_EQ(r->missed, 4u);  // 1..4 are gone, 5 and 6 remain
    EXPECT_EQ(early.try_recv()->item, 5);
    EXPECT_EQ(early.try_recv()->item, 6);
    EXPECT_FALSE(early.try_recv());

    EXPECT_EQ(late.try_recv()->item, 6);
    tx.close();
    EXPECT_EQ(late.try_recv()->kind, BroadcastItem<int>::Kind::closed);
}

TEST(Broadcast, WaitingReceiversWakeForEachSend) {
    boost::asio::io_context io;
    // Two messages cannot overrun 16 places, so the collector may read the item without handling a
    // lagged notice.
    auto tx = Broadcast<std::string>::create(16);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    auto collect = [](Broadcast<std::string>::Receiver rx) -> Task<std::vector<std::string>> {
        std::vector<std::string> got;
        for (;;) {
            auto r = co_await rx.recv();
            if (r.kind == BroadcastItem<std::string>::Kind::closed) co_return got;
            got.push_back(*r.item);
        }
    };
    auto ha = spawn(io.get_executor(), collect(std::move(a)));
    auto hb = spawn(io.get_executor(), collect(std::move(b)));
    io.poll();
    EXPECT_EQ(tx.send("x"), 2u);
    poll(io);
    tx.send("y");
    // Closed while "y" is still unread: both receivers must get it before they see the close.
    tx.close();
    io.restart();
    io.run();
    const std::vector<std::string> want{"x", "y"};
    EXPECT_EQ(*finish(io, ha), want);
    EXPECT_EQ(*finish(io, hb), want);
}

TEST(Watch, EverySendWakesEvenAnEqualValue) {
    boost::asio::io_context io;
    auto [tx, rx] = Watch<int>::create(1);
    auto h = spawn(io.get_executor(), [](Watch<int>::Receiver& rx) -> Task<int> {
        int wakes = 0;
        while (co_await rx.changed()) ++wakes;
        co_return wakes;
    }(rx));
    io.poll();
    tx.send(1);  // equal to the current value
    // Lets the receiver take this change before the next send, since two changes left unseen
    // together could show up as one wake.
    poll(io);
    tx.send(2);
    poll(io);
    EXPECT_EQ(rx.borrow(), 2);
    { auto gone = std::move(tx); }
    // The sender died with the block above, so changed() gives false and the loop ends. The
    // initial value caused no wake, which leaves two.
    io.restart();
    io.run();
    ASSERT_TRUE(h.finished());
    EXPECT_EQ(*finish(io, h), 2);
}

TEST(OneShot, DeliversOnceOrTellsTheSenderWentAway) {
    boost::asio::io_context io;
    {
        auto [tx, rx] = OneShot<std::string>::create();
        tx.send("answer");
        // The first value stands, and a second send does not replace it.
        tx.send("ignored");
        EXPECT_EQ(
            *run_to_end(io,
                        [](OneShot<std::string>::Receiver rx) -> Task<std::optional<std::string>> {
                            co_return co_await rx.get();
                        }(std::move(rx))),
            "answer");
    }
    {
        auto [tx, rx] = OneShot<int>::create();
        { auto dropped = std::move(tx); }
        // A sender destroyed without sending ends the wait with an empty result instead of leaving
        // it pending.
        EXPECT_EQ(*run_to_end(io,
                              [](OneShot<int>::Receiver rx) -> Task<std::optional<int>> {
                                  co_return co_await rx.get();
                              }(std::move(rx))),
                  std::nullopt);
    }
}

}  // namespace
}  // namespace vantrel::runtime
