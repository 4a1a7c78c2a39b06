// The serial queue: posting order from every thread, due order of delayed items, reservations
// and stop.
// Built with ThreadSanitizer these also check that posting and running share nothing unguarded.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// Delayed items posted with a due time fixed in advance. postAfter takes a delay and reads the clock
// itself, so an item's true due time is only known to lie between its target and the target plus
// however long the call took (a loaded machine may stall a thread there for milliseconds); the
// checks hold the queue to what those bounds make certain.
class DelayedLog {
 public:
  explicit DelayedLog(SerialQueue& queue) : queue_(queue) {}

  // Safe from any thread; `name` indexes the record and must be below kMaxItems.
  void postDueAt(Clock::time_point target, int name) {
    Record& record = records_.at(static_cast<std::size_t>(name));
    const auto before = Clock::now();
    queue_.postAfter(target - before, [this, &record, name] {
      record.ran = Clock::now();
      order_.push_back(name);  // only on the runner
    });
    record.earliestDue = target;
    record.latestDue = target + (Clock::now() - before);
  }

  // Read once the runner and every poster have been joined.
  const std::vector<int>& order() const { return order_; }

  // No item ran before its due time, and none ran after one that was certainly due later.
  void expectDueOrderAndNeverEarly() const {
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const Record& earlier = records_[static_cast<std::size_t>(order_[i])];
      EXPECT_GE(earlier.ran, earlier.earliestDue) << "item " << order_[i] << " ran early";
      for (std::size_t j = i + 1; j < order_.size(); ++j) {
        const Record& later = records_[static_cast<std::size_t>(order_[j])];
        EXPECT_FALSE(later.latestDue < earlier.earliestDue)
            << "item " << order_[j] << " ran after item " << order_[i] << " though it fell due first";
      }
    }
  }

  static constexpr std::size_t kMaxItems = 400;

 private:
  struct Record {
    Clock::time_point earliestDue, latestDue;  // written by the poster
    Clock::time_point ran;                     // written by the runner
  };
  SerialQueue& queue_;
  std::array<Record, kMaxItems> records_{};
  std::vector<int> order_;
};

TEST(SerialQueue, DelayedItemsRunInDueOrderAndNeverEarly) {
  SerialQueue queue;
  DelayedLog log(queue);
  const auto start = Clock::now();
  auto delayed = [&](int dueMs) { log.postDueAt(start + std::chrono::milliseconds(dueMs), dueMs); };
  std::promise<void> posted;
  std::thread runner([&] { queue.run(); });
  // The first item keeps the loop busy until the first six are posted and have fallen due, so
  // their order comes from the due times alone, not from when the loop woke up.
  queue.post([&, allPosted = posted.get_future()] {
    allPosted.wait();
    std::this_thread::sleep_until(start + 100ms);
  });
  delayed(40);
  delayed(10);
  delayed(30);
  delayed(20);
  std::thread([&] { delayed(25); }).join();
  std::thread([&] { delayed(15); }).join();
  posted.set_value();
  // These fall due while the loop is idle and waiting.
  delayed(300);
  delayed(200);
  queue.postAfter(start + 350ms - Clock::now(), [&] { queue.stop(); });
  runner.join();

  std::vector<int> ran = log.order();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{10, 15, 20, 25, 30, 40, 200, 300}));
  log.expectDueOrderAndNeverEarly();
}

// The loop waits for its earliest delayed item while another thread posts more; each post wakes
// it and may move or reallocate the stored items its wait was set up from.
TEST(SerialQueue, DelayedItemsPostedFromAnotherThreadWhileTheLoopWaits) {
  SerialQueue queue;
  DelayedLog log(queue);
  const auto start = Clock::now();
  log.postDueAt(start + 300ms, 300);
  std::thread runner([&] { queue.run(); });
  std::thread poster([&] {
    for (int due = 200; due < 240; ++due) {
      log.postDueAt(start + std::chrono::milliseconds(due), due);
      std::this_thread::sleep_for(1ms);  // lets the loop go back to waiting
    }
  });
  poster.join();
  queue.postAfter(start + 400ms - Clock::now(), [&] { queue.stop(); });
  runner.join();

  // Every item ran once; items 1 ms apart may swap only where posting them took that long.
  std::vector<int> ran = log.order();
  std::sort(ran.begin(), ran.end());
  std::vector<int> expected;
  for (int due = 200; due < 240; ++due) expected.push_back(due);
  expected.push_back(300);
  EXPECT_EQ(ran, expected);
  log.expectDueOrderAndNeverEarly();
}

TEST(SerialQueue, StopEndsTheLoopAndDropsWhatIsLeft) {
  // From another thread, while the loop waits for a delayed item far in the future.
  {
    SerialQueue queue;
    std::atomic<bool> farItemRan{false};
    queue.postAfter(10s, [&] { farItemRan = true; });
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      queue.stop();
    });
    const auto start = Clock::now();
    queue.run();
    stopper.join();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(farItemRan);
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
      queue.postAfter(1ms, [&ran, owned] { ran += 100; });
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
