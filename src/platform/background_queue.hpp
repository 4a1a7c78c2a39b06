// The one background lane for blocking work off the message queue (agent socket exchanges and
// HTTP transfers): a serial queue run by one kept thread at utility priority, started on first
// use and kept for the rest of the run, so no call starts a thread. Jobs run one at a time, in
// the order they were handed in. runInBackground may be called from any thread.
#pragma once

#include "platform/unique_function.hpp"

namespace revozo {

// Queues `job` on the lane. Returns false when the lane cannot take it (its thread cannot be
// started, or there is no memory to queue the job); the job is then never run, and whatever it
// would have delivered is the caller's to deliver.
bool runInBackground(UniqueFunction<void()>& job);

}  // namespace revozo
