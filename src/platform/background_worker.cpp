#include "platform/background_worker.hpp"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(__APPLE__)
#include <pthread/qos.h>
#endif

namespace revozo {

namespace {

void setWorkerPriority() {
#if defined(__APPLE__)
  pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
}

// The worker thread that is kept: started on first use and never stopped (nothing on it may
// hold up process exit, and it holds nothing while it waits).
class KeptWorker {
 public:
  static KeptWorker& instance() {
    static auto* kept = new KeptWorker;
    return *kept;
  }

  // Hands the job over when the worker is free; false when the caller must run it elsewhere.
  bool tryTake(UniqueFunction<void()>& job) {
    {
      std::lock_guard lock(mutex_);
      if (busy_ || job_) return false;
      if (!started_) {
        try {
          std::thread([this] { loop(); }).detach();
        } catch (const std::system_error&) {
          return false;
        } catch (const std::bad_alloc&) {
          return false;
        }
        started_ = true;
      }
      busy_ = true;
      job_ = std::move(job);
    }
    // Outside the lock, so the worker does not wake only to wait for it.
    work_.notify_one();
    return true;
  }

  static bool current() { return onKeptWorker; }

  void release() {
    if (!onKeptWorker) return;
    std::lock_guard lock(mutex_);
    busy_ = false;
  }

 private:
  void loop() {
    setWorkerPriority();
    onKeptWorker = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return static_cast<bool>(job_); });
      UniqueFunction<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      // A job that released the worker early may have let the next one in already.
      if (!job_) busy_ = false;
    }
  }

  static thread_local bool onKeptWorker;

  std::mutex mutex_;
  std::condition_variable work_;
  UniqueFunction<void()> job_;
  bool busy_ = false;  // a job is doing its blocking work on the worker
  bool started_ = false;
};

thread_local bool KeptWorker::onKeptWorker = false;

}  // namespace

bool runInBackground(UniqueFunction<void()>& job) {
  if (KeptWorker::instance().tryTake(job)) return true;
  auto* handedOver = new (std::nothrow) UniqueFunction<void()>();
  if (!handedOver) return false;
  *handedOver = std::move(job);
  try {
    // Detached: the thread ends with its job, and nothing may hold up process exit.
    std::thread([handedOver] {
      setWorkerPriority();
      (*handedOver)();
      delete handedOver;
    }).detach();
  } catch (const std::system_error&) {
    job = std::move(*handedOver);  // handed back, not run
    delete handedOver;
    return false;
  } catch (const std::bad_alloc&) {
    job = std::move(*handedOver);
    delete handedOver;
    return false;
  }
  return true;
}

void releaseBackgroundWorker() { KeptWorker::instance().release(); }

bool onKeptBackgroundWorker() { return KeptWorker::current(); }

}  // namespace revozo
