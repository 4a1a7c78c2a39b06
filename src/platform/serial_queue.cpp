// The serial work queue's loop, posting and delayed items.
#include "platform/serial_queue.hpp"

#include "platform/out_of_memory.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace revozo {

SerialQueue::~SerialQueue() {
  while (posting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  while (Item* item = readyHead_) {
    readyHead_ = item->next;
    delete item;
  }
  for (; !delayed_.empty(); delayed_.pop()) delete delayed_.top().item;
}

void SerialQueue::append(Item* item) noexcept {
  posting_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    (readyTail_ ? readyTail_->next : readyHead_) = item;
    readyTail_ = item;
  }
  wake_.notify_one();
  posting_.fetch_sub(1, std::memory_order_release);
}

void SerialQueue::post(Task task) { append(new Item{std::move(task)}); }

SerialQueue::Reservation SerialQueue::reserve(Task task) { return Reservation(this, new Item{std::move(task)}); }

SerialQueue::Reservation& SerialQueue::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    send();
    queue_ = std::exchange(other.queue_, nullptr);
    item_ = std::exchange(other.item_, nullptr);
  }
  return *this;
}

void SerialQueue::Reservation::send() noexcept {
  if (!item_) return;
  queue_->append(std::exchange(item_, nullptr));
  queue_ = nullptr;
}

void SerialQueue::postAfter(Clock::duration delay, Task task) {
  auto item = std::make_unique<Item>(Item{std::move(task)});
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point due = Clock::now() + delay;
    // The loop only needs waking when this item falls due before everything it is waiting for.
    earliest = delayed_.empty() || due < delayed_.top().due;
    delayed_.push(Delayed{due, nextSequence_++, item.get()});
    item.release();
    posting_.fetch_add(1, std::memory_order_relaxed);  // counted once nothing can fail
  }
  if (earliest) wake_.notify_one();
  posting_.fetch_sub(1, std::memory_order_release);
}

void SerialQueue::stop() {
  posting_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  posting_.fetch_sub(1, std::memory_order_release);
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  std::optional<Clock::time_point> busySince;  // set while items run without a pause
  while (!stopped_) {
    // Delayed items that have fallen due join the ready items in due order.
    const auto now = Clock::now();
    while (!delayed_.empty() && delayed_.top().due <= now) {
      Item* item = delayed_.top().item;
      delayed_.pop();
      (readyTail_ ? readyTail_->next : readyHead_) = item;
      readyTail_ = item;
    }
    if (Item* item = readyHead_) {
      if (!busySince) busySince = now;
      readyHead_ = item->next;
      if (!readyHead_) readyTail_ = nullptr;
      lock.unlock();
      // An item that runs out of memory ends there; the loop, and the items after it, go on.
      withinMemory(item->task);
      delete item;  // whatever the item captured is released outside the lock too
      lock.lock();
      continue;
    }
    if (busySince) {
      const Clock::duration spell = Clock::now() - *busySince;
      busySince.reset();
      if (idleHandler_) {
        lock.unlock();
        idleHandler_(spell);
        lock.lock();
        continue;  // something may have been posted meanwhile
      }
    }
    if (delayed_.empty()) {
      wake_.wait(lock);
    } else {
      // A copy: the wait reads its deadline again after waking, and by then a post from another
      // thread may have moved or freed the stored item.
      const Clock::time_point due = delayed_.top().due;
      wake_.wait_until(lock, due);
    }
  }
}

}  // namespace revozo
