#include "platform/background_worker.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__APPLE__)
#include <pthread/qos.h>
#endif

namespace revozo {

namespace {

// An idle worker waits this long for another job before its thread ends.
constexpr auto kIdleLifetime = std::chrono::seconds(5);

struct Pool {
  std::mutex mutex;
  std::condition_variable jobReady;
  std::deque<UniqueFunction<void()>> jobs;
  int idleWorkers = 0;
};

// Never destroyed: worker threads may still wait on it while the process exits.
Pool& pool() {
  static auto* instance = new Pool;
  return *instance;
}

void workerLoop() {
#if defined(__APPLE__)
  pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  for (;;) {
    ++p.idleWorkers;
    const bool got = p.jobReady.wait_for(lock, kIdleLifetime, [&] { return !p.jobs.empty(); });
    --p.idleWorkers;
    if (!got) return;
    UniqueFunction<void()> job = std::move(p.jobs.front());
    p.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is released before the worker waits again
    lock.lock();
  }
}

}  // namespace

bool runInBackground(UniqueFunction<void()>& job) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  // More idle workers than queued jobs means one of them will take this job.
  if (p.idleWorkers > static_cast<int>(p.jobs.size())) {
    p.jobs.push_back(std::move(job));
    p.jobReady.notify_one();
    return true;
  }
  lock.unlock();
  auto* first = new UniqueFunction<void()>(std::move(job));
  try {
    std::thread([first] {
      (*first)();
      delete first;
      workerLoop();
    }).detach();
  } catch (const std::system_error&) {
    job = std::move(*first);  // handed back, not run
    delete first;
    return false;
  }
  return true;
}

}  // namespace revozo
