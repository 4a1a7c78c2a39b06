// The I/O lane's thread, and the pipe that wakes it when a job is stopped.
#include "platform/io_lane.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>


#if defined(__APPLE__)
#include <pthread/qos.h>
#endif

namespace revozo {

namespace {

void setUtilityPriority() {
#if defined(__APPLE__)
  pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
}

struct Lane {
  std::mutex mutex;
  SerialQueue* queue = nullptr;  // set once its thread runs; never destroyed
};

// Both ends non-blocking and kept from child processes. Made once, on first use, and kept for
// the rest of the run.
struct WakePipe {
  int readEnd = -1;
  int writeEnd = -1;

  WakePipe() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    for (const int end : ends) {
      const int flags = ::fcntl(end, F_GETFL);
      if (flags < 0 || ::fcntl(end, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return;
      }
    }
    readEnd = ends[0];
    writeEnd = ends[1];
  }
};

const WakePipe& wakePipe() {
  static const WakePipe* pipe = new WakePipe;  // never destroyed: the lane may wait on it at exit
  return *pipe;
}

}  // namespace

SerialQueue* ioLane() {
  // Never destroyed: its thread holds nothing while it waits, and nothing on it may hold up
  // process exit.
  static auto* lane = new Lane;
  std::lock_guard lock(lane->mutex);
  if (!lane->queue) {
    SerialQueue* queue = nullptr;
    try {
      queue = new SerialQueue;
      std::thread([queue] {
        setUtilityPriority();
        queue->run();
      }).detach();
    } catch (const std::exception&) {  // no thread, or no memory for one
      delete queue;
      return nullptr;  // a later call tries again
    }
    lane->queue = queue;
  }
  return lane->queue;
}

void StopSignal::stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  // A full pipe already wakes the lane; nothing else can go wrong that a retry would mend.
  if (const int end = wakePipe().writeEnd; end >= 0) {
    const char byte = 0;
    while (::write(end, &byte, 1) < 0 && errno == EINTR) {
    }
  }
}

int ioLaneWakeDescriptor() { return wakePipe().readEnd; }

void clearIOLaneWake() {
  const int end = wakePipe().readEnd;
  if (end < 0) return;
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(end, bytes, sizeof bytes);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

}  // namespace revozo
