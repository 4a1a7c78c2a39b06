// The serial queue: posting order from every thread, the idle handler and its wait, reservations
// and stop.
// Built with ThreadSanitizer these also check that posting and running share nothing unguarded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/serial_queue.hpp"

namespace revozo {
namespace {

using namespace std::chrono_literals;
using Clock = SerialQueue::Clock;

TEST(SerialQueue, ItemsFromManyThreadsRunOneAtATimeInEachPostersOrder) {
  constexpr int kThreads = 8;
  constexpr int kItems = 2000;
  SerialQueue queue;
  // Touched only by items, so only on the runner; ThreadSanitizer reports any overlap.
  std::vector<int> nextExpected(kThreads, 0);
  int outOfOrder = 0;
  int ranElsewhere = 0;
  int ran = 0;
  std::thread runner([&] { queue.run(); });
  const std::thread::id runnerId = runner.get_id();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        queue.post([&, t, i] {
          if (nextExpected[t] != i) ++outOfOrder;
          nextExpected[t] = i + 1;
          if (std::this_thread::get_id() != runnerId) ++ranElsewhere;
          ++ran;
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  queue.post([&] { queue.stop(); });
  runner.join();
  EXPECT_EQ(ran, kThreads * kItems);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(ranElsewhere, 0);
}

// The idle handler is called as the loop falls idle, with the spell of work just ended, and
// again, with a zero spell, once the loop has stayed idle for the wait it returned; never before.
// Items run meanwhile bring the call forward to their end, and a handler that asks for no wait
// is not called again until the next spell ends.
TEST(SerialQueue, TheIdleHandlerIsCalledAsTheLoopFallsIdleAndAfterTheWaitItAsksFor) {
  struct Call {
    Clock::duration spell;
    Clock::time_point at;
  };
  for (const bool postMeanwhile : {false, true}) {
    SCOPED_TRACE(postMeanwhile ? "an item posted during the wait" : "idle through the wait");
    SerialQueue queue;
    std::vector<Call> calls;  // only on the runner
    std::optional<Clock::time_point> firstReturned;
    queue.setIdleHandler([&](Clock::duration spell) -> std::optional<Clock::duration> {
      calls.push_back({spell, Clock::now()});
      if (calls.size() == 1) {
        firstReturned = Clock::now();
        return postMeanwhile ? Clock::duration(10s) : Clock::duration(60ms);
      }
      queue.stop();
      return std::nullopt;
    });
    queue.post([] { std::this_thread::sleep_for(20ms); });
    std::thread runner([&] { queue.run(); });
    if (postMeanwhile) {
      std::this_thread::sleep_for(100ms);
      queue.post([] {});
    }
    runner.join();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_GE(calls[0].spell, 20ms);
    if (postMeanwhile) {
      EXPECT_LT(calls[1].at - *firstReturned, 5s) << "the item run meanwhile did not bring the call forward";
    } else {
      EXPECT_EQ(calls[1].spell, Clock::duration::zero());
      EXPECT_GE(calls[1].at - *firstReturned, 60ms) << "called before its wait was over";
    }
  }
}

TEST(SerialQueue, StopEndsTheLoopAndDropsWhatIsLeft) {
  // From another thread, while the loop waits for its idle handler's call far in the future.
  {
    SerialQueue queue;
    int idleCalls = 0;
    queue.setIdleHandler([&](Clock::duration) -> std::optional<Clock::duration> {
      ++idleCalls;
      return 10s;
    });
    queue.post([] {});
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      queue.stop();
    });
    const auto start = Clock::now();
    queue.run();
    stopper.join();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(idleCalls, 1);
  }
  // From an item: the items after it never run, and what they own is released with the queue.
  {
    auto owned = std::make_shared<int>(0);
    {
      SerialQueue queue;
      int ran = 0;
      queue.post([&] { ++ran; });
      queue.post([&] { queue.stop(); });
      queue.post([&ran, owned] { ran += 100; });
      queue.post([&ran, owned] { ran += 1000; });
      EXPECT_EQ(owned.use_count(), 3);
      queue.run();
      EXPECT_EQ(ran, 1);
    }
    EXPECT_EQ(owned.use_count(), 1);
  }
}

// A reservation takes its turn when it is sent, from whichever thread, once; one dropped unsent is
// sent as it goes. Its item is made in advance, so sending it cannot fail.
TEST(SerialQueue, AReservationIsSentOnceInItsTurnOrWhenDropped) {
  SerialQueue queue;
  std::vector<int> order;
  SerialQueue::Reservation sent = queue.reserve([&] { order.push_back(2); });
  std::optional<SerialQueue::Reservation> dropped = queue.reserve([&] { order.push_back(4); });
  SerialQueue::Reservation moved = queue.reserve([&] { order.push_back(5); });
  queue.post([&] { order.push_back(1); });
  std::thread([&] {
    sent.send();
    sent.send();  // already sent: nothing more
  }).join();
  queue.post([&] { order.push_back(3); });
  dropped.reset();
  SerialQueue::Reservation holder = std::move(moved);
  moved.send();  // moved from: nothing
  holder = SerialQueue::Reservation();  // replaced: what it held is sent
  queue.post([&] {
    order.push_back(6);
    queue.stop();
  });
  queue.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace revozo
