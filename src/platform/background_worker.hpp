// Background workers for blocking work (a socket exchange, an HTTP transfer): each job runs on a
// thread of its own, never on the message queue. Threads are kept for a while after their job
// so that a run of calls does not start a thread per call; an idle thread ends by itself.
// runInBackground may be called from any thread.
#pragma once

#include "platform/unique_function.hpp"

namespace revozo {

// Runs `job` on an idle worker thread, or on a new one when all are busy. Returns false, with
// `job` not run, when no thread could be started.
bool runInBackground(UniqueFunction<void()>& job);

}  // namespace revozo
