// Waiting on a descriptor that the host may have put in non-blocking mode. The mode belongs to
// the open file, which a parent can share with us without our knowing, so a read or write that
// reports EAGAIN only means "not now": the caller waits here and tries again. Any thread.
#pragma once

namespace revozo {

// Blocks until `fd` can be read without blocking, or reports a hang-up or an error (the read
// that follows then tells which). Resumes after EINTR. False only when the descriptor cannot
// be waited on at all (closed, or poll itself fails).
bool waitUntilReadable(int fd);

// The same for writing.
bool waitUntilWritable(int fd);

// Whether a failed read or write reported errno `error` only because it would have blocked.
bool wouldBlock(int error);

}  // namespace revozo
