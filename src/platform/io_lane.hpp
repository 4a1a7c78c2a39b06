// The I/O lane: the one thread that does blocking work off the message queue (every exchange
// with the agent, over either transport). A serial queue run by one kept thread (at utility
// priority where the system has such a class, as macOS does), started on first use and kept for
// the rest of the run, so that no call after that starts a thread.
// Jobs run one at a time, in the order they were handed in. Also the stop signal by which the
// message queue ends the job the lane is running.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/serial_queue.hpp"

namespace revozo {

// The I/O lane's queue, its thread started on the first call; none when the thread cannot be
// started (a later call tries again). A job on it that runs out of memory ends there, like any
// item of a serial queue. Any thread.
SerialQueue* ioLane();

// Asks one job on the I/O lane to stop. stop() may be called from any thread, at any moment,
// any number of times; a job that waits on the lane sees it within moments (see
// ioLaneWakeDescriptor). A job that has not begun when it is stopped ends as soon as it begins.
class StopSignal {
 public:
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> stopped_{false};
};

// A descriptor that becomes readable whenever some StopSignal is stopped. Every wait on the lane
// includes it; a job woken by it calls clearIOLaneWake() and then looks at its own signal, since
// the wake may have been meant for a job that has already ended. -1 when it could not be made,
// in which case waits on the lane wake every kStopCheckInterval to look at their signal.
int ioLaneWakeDescriptor();
void clearIOLaneWake();
inline constexpr std::chrono::milliseconds kStopCheckInterval{50};

}  // namespace revozo
