// The agent HTTP transport: one agent request as an HTTP POST over libcurl, which is loaded on
// first use, so a server that never makes an HTTP call never maps it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bridge/transport.hpp"

namespace revozo {

// Largest reply body accepted. A larger one ends the exchange as soon as it is known to be too
// large (from the announced length, or once that much has arrived); nothing more is read.
inline constexpr std::size_t kMaxHTTPReplyBytes = 64u << 20;

// POSTs `body` to `url` with "Content-Type: application/json" and returns the reply's bytes
// when the status is from 200 to 299, blocking on the calling thread. Connecting, or no byte
// moving, for limits.idle ends it with a timeout error; no outcome limits.total after the start
// ends it with "The request timed out."; a reply over kMaxHTTPReplyBytes ends it with an error
// that names the limit. Only http and https are used. A fresh connection serves each exchange
// and is closed after it; nothing is kept from one to the next.
AgentOutcome exchangeOverHTTP(const std::string& url, std::string_view body, const AgentLimits& limits,
                              const StopSignal& stop);

}  // namespace revozo
