// The serial work queue's loop and posting.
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
  constexpr Clock::time_point kNever = Clock::time_point::max();
  std::unique_lock lock(mutex_);
  std::optional<Clock::time_point> busySince;  // set while items run without a pause
  Clock::time_point idleCallDue = kNever;      // when the idle handler asked to be called again
  while (!stopped_) {
    if (Item* item = readyHead_) {
      if (!busySince) busySince = Clock::now();
      readyHead_ = item->next;
      if (!readyHead_) readyTail_ = nullptr;
      lock.unlock();
      // An item that runs out of memory ends there; the loop, and the items after it, go on.
      withinMemory(item->task);
      delete item;  // whatever the item captured is released outside the lock too
      lock.lock();
      continue;
    }
    const Clock::time_point now = Clock::now();
    const bool spellEnded = busySince.has_value();
    if (idleHandler_ && (spellEnded || now >= idleCallDue)) {
      const Clock::duration spell = spellEnded ? now - *busySince : Clock::duration::zero();
      busySince.reset();
      lock.unlock();
      const std::optional<Clock::duration> wait = idleHandler_(spell);
      lock.lock();
      idleCallDue = wait ? Clock::now() + *wait : kNever;
      continue;  // something may have been posted meanwhile
    }
    busySince.reset();
    if (idleCallDue == kNever) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, idleCallDue);
    }
  }
}

}  // namespace revozo
