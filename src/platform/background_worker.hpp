// Background workers for blocking work (a socket exchange, an HTTP transfer): each job runs on a
// thread of its own, never on the message queue, and the thread ends with its job, so nothing
// outlives a call. runInBackground may be called from any thread.
#pragma once

#include "platform/unique_function.hpp"

namespace revozo {

// Runs `job` on a new worker thread at utility priority. Returns false, with `job` left in place
// and not run, when no thread could be started.
bool runInBackground(UniqueFunction<void()>& job);

}  // namespace revozo
