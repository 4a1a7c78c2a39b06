#include "platform/background_worker.hpp"

#include <system_error>
#include <thread>

#if defined(__APPLE__)
#include <pthread/qos.h>
#endif

namespace revozo {

bool runInBackground(UniqueFunction<void()>& job) {
  auto* handedOver = new UniqueFunction<void()>(std::move(job));
  try {
    // Detached: the thread ends with its job, and nothing may hold up process exit.
    std::thread([handedOver] {
#if defined(__APPLE__)
      pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
      (*handedOver)();
      delete handedOver;
    }).detach();
  } catch (const std::system_error&) {
    job = std::move(*handedOver);  // handed back, not run
    delete handedOver;
    return false;
  }
  return true;
}

}  // namespace revozo
