// Background workers for blocking work (a socket exchange, an HTTP transfer), never on the
// message queue. One worker thread is kept between jobs, so that a job
// costs no thread start; a job that comes while it is busy gets a thread of its own, which ends
// with that job. runInBackground may be called from any thread.
#pragma once

#include "platform/unique_function.hpp"

namespace revozo {

// Runs `job` on the kept worker when it is free, else on a new worker thread, at utility
// priority. Returns false, with `job` left in place and not run, when no thread could be started
// (for lack of memory too).
bool runInBackground(UniqueFunction<void()>& job);

// Called by a job whose blocking work is over and that only hands its outcome on: the kept
// worker may then be given the next job, which it starts as soon as this one returns. Does
// nothing on any other thread.
void releaseBackgroundWorker();

// True on the kept worker's thread.
bool onKeptBackgroundWorker();

}  // namespace revozo
