// The one background lane for blocking work off the message queue (agent socket exchanges and
// HTTP transfers): a serial queue run by one kept thread at utility priority, started on first
// use and kept for the rest of the run, so no call starts a thread. Jobs run one at a time, in
// the order they were handed in. runInBackground may be called from any thread.
#pragma once

#include "platform/unique_function.hpp"

namespace revozo {

// Queues `job` on the lane. Returns false, with `job` left in place and not run, when the lane's
// thread cannot be started.
bool runInBackground(UniqueFunction<void()>& job);

}  // namespace revozo
