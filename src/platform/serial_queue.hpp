// The serial work queue: work items run one after another, in the order they were posted, on
// the thread that calls run(). post(), reserve(), stop() and sending a reservation may be called
// from any thread; posting never waits for the items already queued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/unique_function.hpp"

namespace revozo {

class SerialQueue {
  struct Item;

 public:
  using Task = UniqueFunction<void()>;
  using Clock = std::chrono::steady_clock;

  SerialQueue() = default;
  // Waits for posters still inside post() to leave.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task);

  // A post whose memory is taken when it is made, where running short can still be answered,
  // and which is sent later, from any thread, without allocating and without fail: a hand-over
  // that cannot be lost. It is sent at the latest when it is destroyed. The queue must outlive it.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept
        : queue_(std::exchange(other.queue_, nullptr)), item_(std::exchange(other.item_, nullptr)) {}
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { send(); }

    // Queues the task as post() would; an empty (sent or moved-from) reservation does nothing.
    void send() noexcept;

   private:
    friend class SerialQueue;
    Reservation(SerialQueue* queue, Item* item) : queue_(queue), item_(item) {}
    SerialQueue* queue_ = nullptr;
    Item* item_ = nullptr;
  };
  // Throws, like post(), when there is no memory for the item; `task` is then destroyed.
  Reservation reserve(Task task);

  // Called on the loop's thread each time it falls idle after running items, with how long it
  // was busy without a pause; and, when it returns a wait, called again with a zero spell once
  // the loop has stayed idle that long (items run meanwhile bring the call forward, to their
  // end). Set before run().
  using IdleHandler = UniqueFunction<std::optional<Clock::duration>(Clock::duration busySpell)>;
  void setIdleHandler(IdleHandler handler) { idleHandler_ = std::move(handler); }

  // Runs work items on the calling thread until stop() is called. An item that runs out of
  // memory ends there, and the loop goes on with the next. Items still queued when the loop
  // stops are dropped with the queue.
  void run();
  void stop();

 private:
  // A ready item, linked into the list of those waiting to run.
  struct Item {
    Task task;
    Item* next = nullptr;
  };
  // Links an item in; allocates nothing.
  void append(Item* item) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // The ready items, oldest first.
  Item* readyHead_ = nullptr;
  Item* readyTail_ = nullptr;
  bool stopped_ = false;
  IdleHandler idleHandler_;
  // Posters between taking the lock and waking the loop. The loop is woken after the lock is
  // released, so that it does not wake only to wait for the lock; this count keeps the queue
  // from going away under a poster that has not yet woken it.
  std::atomic<int> posting_{0};
};

}  // namespace revozo
