#include "platform/background_queue.hpp"

#include <mutex>
#include <exception>
#include <thread>

#include "platform/out_of_memory.hpp"
#include "platform/serial_queue.hpp"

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

}  // namespace

bool runInBackground(UniqueFunction<void()>& job) {
  // Never destroyed: its thread holds nothing while it waits, and nothing on it may hold up
  // process exit.
  static auto* lane = new Lane;
  std::lock_guard lock(lane->mutex);
  if (!lane->queue) {
    SerialQueue* queue = nullptr;
    try {
      queue = new SerialQueue("com.revozo.mcp.agent-io");
      std::thread([queue] {
        setUtilityPriority();
        queue->run();
      }).detach();
    } catch (const std::exception&) {  // no thread, or no memory for one
      delete queue;
      return false;  // a later call tries again
    }
    lane->queue = queue;
  }
  return withinMemory([&] { lane->queue->post(std::move(job)); });
}

}  // namespace revozo
