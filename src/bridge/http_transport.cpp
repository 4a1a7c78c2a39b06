// The agent HTTP transport: one POST driven to its end on the calling thread (the I/O lane),
// with our own wait loop enforcing the idle and total limits and the stop signal.
#include "bridge/http_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "platform/curl_library.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/memory_relief.hpp"
#include "platform/out_of_memory.hpp"

namespace revozo {

namespace {

using Clock = std::chrono::steady_clock;

// An announced Content-Length is only the peer's word: reserve up to this much in advance and
// let the body grow past it as bytes actually arrive.
constexpr curl_off_t kMaxBodyReserve = 16 << 20;

// The loaded library; only reached once curlLibrary() has succeeded.
const CurlLibrary& curl() { return *curlLibrary(); }

struct CurlDeleter {
  void operator()(CURL* p) const { curl().easy_cleanup(p); }
  void operator()(CURLU* p) const { curl().url_cleanup(p); }
  void operator()(char* p) const { curl().free(p); }
};
struct MultiDeleter {
  void operator()(CURLM* p) const { curl().multi_cleanup(p); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using URLHandle = std::unique_ptr<CURLU, CurlDeleter>;
using CurlText = std::unique_ptr<char, CurlDeleter>;

constexpr std::string_view kUnsupportedURL = "unsupported URL";
constexpr std::string_view kTimedOut = "The request timed out.";

AgentOutcome failure(std::string text) { return AgentOutcome::failure(MCPAgentError(std::move(text))); }

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  if (curl().url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  CurlText owned(text);
  return std::string(text);
}

// Where a request goes, for error texts and the proxy decision.
struct Peer {
  std::string host;  // as in the URL; IPv6 addresses keep their brackets
  std::string port;

  std::string describe() const { return port.empty() ? host : host + " port " + port; }
};

// A proxy taken from the environment must never capture a request meant for this machine.
bool isLoopbackHost(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

struct ResponseSink {
  CURL* easy = nullptr;
  std::string body;
  bool reserved = false;
  bool outOfMemory = false;           // the body could not be held: the transfer was stopped for that
  bool tooLarge = false;              // the body is over the limit: the transfer was stopped for that
  std::optional<long> interimStatus;  // a 1xx status taken as the final answer
};

// libcurl skips 1xx responses and waits for another status line. Our peers never send interim
// responses, so one (other than "100 Continue") is taken as the answer itself: the transfer
// stops there and the status reaches the caller instead of a confusing protocol error.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      long status = 0;
      for (size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return size * count;
        status = status * 10 + (line[i] - '0');
      }
      if (status > 100 && status < 200) {
        sink->interimStatus = status;
        return 0;
      }
    }
  }
  return size * count;
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const size_t length = size * count;
  // A short count makes libcurl fail the transfer at once.
  curl_off_t announced = -1;
  if (!sink->reserved) {
    sink->reserved = true;
    if (curl().easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        static_cast<std::uint64_t>(std::max<curl_off_t>(announced, 0)) > kMaxHTTPReplyBytes) {
      sink->tooLarge = true;
      return 0;
    }
  }
  if (length > kMaxHTTPReplyBytes - sink->body.size()) {
    sink->tooLarge = true;
    return 0;
  }
  // No exception may unwind through libcurl: running out of memory fails the transfer here.
  if (!withinMemory([&] {
        if (announced > 0) {
          const auto reserved = static_cast<size_t>(std::min(announced, kMaxBodyReserve));
          sink->body.reserve(reserved);
          preferLargePages(sink->body.data(), reserved);
        }
        sink->body.append(data, length);
      })) {
    sink->outOfMemory = true;
    return 0;
  }
  return length;
}

// Connections must not leak into child processes, where they would outlive the exchange.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
#if defined(SOCK_CLOEXEC)
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
#endif
}

// The request body is handed to libcurl whole (CURLOPT_POSTFIELDS), so an exchange never needs
// this. It stands in for libcurl's default, which reads the process's standard input: that
// belongs to the input reader alone.
size_t onRequestBodyWanted(char*, size_t, size_t, void*) { return 0; }

// Only http and https, for the request and for any redirect: other schemes the library serves
// can read standard input (telnet, smtp uploads) or reach files. The named option came with
// libcurl 7.85; an older library refuses it as unknown and takes the bit mask of the option it
// replaced, whose number is written out because the headers mark it deprecated.
CURLcode allowOnlyHTTP(CURL* easy) {
  constexpr auto kProtocolsMask = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
  constexpr auto kRedirectProtocolsMask = static_cast<CURLoption>(CURLOPTTYPE_LONG + 182);
  constexpr long kHTTPOnly = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  CURLcode result = curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (result == CURLE_UNKNOWN_OPTION) result = curl().easy_setopt(easy, kProtocolsMask, kHTTPOnly);
  if (result != CURLE_OK) return result;
  result = curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (result == CURLE_UNKNOWN_OPTION) result = curl().easy_setopt(easy, kRedirectProtocolsMask, kHTTPOnly);
  return result;
}

// Every byte that moved so far, head included, so that a peer sending its status line slowly
// still counts as active.
curl_off_t bytesMoved(CURL* easy) {
  curl_off_t down = 0, up = 0;
  long head = 0;
  curl().easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl().easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
  curl().easy_getinfo(easy, CURLINFO_HEADER_SIZE, &head);
  return down + up + head;
}

// The handles that drive every exchange on their thread, kept between exchanges so that a call
// costs no set-up of theirs. Nothing else is kept: the easy handle is reset before each use, and
// each connection is closed when its exchange ends.
struct ThreadHandles {
  MultiHandle multi{curl().multi_init()};
  EasyHandle easy{curl().easy_init()};
};

// The request's header fields, the same for every exchange; made once and kept for the run. An
// empty "Expect:" stops libcurl from waiting for "100 Continue" before a large body.
curl_slist* requestHeaders() {
  static curl_slist* const headers = [] {
    curl_slist* list = curl().slist_append(nullptr, "Content-Type: application/json");
    curl_slist* withExpect = list ? curl().slist_append(list, "Expect:") : nullptr;
    if (!withExpect && list) curl().slist_free_all(list);
    return withExpect;
  }();
  return headers;
}

// What the agent's answer means for the call. The body is handed on as it came; an absent one
// counts as empty, which no agent reply is.
AgentOutcome answerOutcome(long status, std::string body) {
  if (status < 200 || status > 299) {
    char text[64];
    std::snprintf(text, sizeof text, "Revozo returned HTTP %ld.", status);
    return failure(text);
  }
  return AgentOutcome{std::move(body), std::nullopt, false};
}

// One exchange, from its set-up to its outcome. libcurl keeps pointers into it (the URL, the
// error text, the sink) until the easy handle is next reset, so it stays where it was made.
// Once the easy handle is in the multi handle it comes out again when the exchange ends, on
// every path.
struct Exchange {
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (added) curl().multi_remove_handle(multi, easy);
  }

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool added = false;
  URLHandle url;
  Peer peer;
  ResponseSink sink;
  char errorText[CURL_ERROR_SIZE] = {};
};

// The request set up on this thread's handles and handed to the multi handle: the URL parsed,
// the options set. A failure here is the exchange's outcome, and nothing has been sent.
std::optional<AgentOutcome> setUpRequest(Exchange& exchange, const std::string& url, std::string_view body,
                                         std::chrono::milliseconds idle) {
  // Parsed once, with no scheme guessed and only schemes the library knows accepted; other
  // schemes than http and https then fail at the transfer, as the client's own error.
  exchange.url.reset(curl().url());
  if (!exchange.url) return failure(curl().easy_strerror(CURLE_OUT_OF_MEMORY));
  if (curl().url_set(exchange.url.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return AgentOutcome::failure(MCPAgentError::lasting(kUnsupportedURL));
  }
  exchange.peer = Peer{urlPart(exchange.url.get(), CURLUPART_HOST, 0).value_or(url),
                       urlPart(exchange.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};

  static thread_local ThreadHandles handles;
  CURL* const easy = handles.easy.get();
  curl_slist* const headers = requestHeaders();
  if (!easy || !handles.multi || !headers) return failure(curl().easy_strerror(CURLE_OUT_OF_MEMORY));
  curl().easy_reset(easy);
  exchange.easy = easy;
  exchange.multi = handles.multi.get();
  exchange.sink.easy = easy;

  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl().easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, exchange.errorText);
  set(CURLOPT_CURLU, exchange.url.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);  // nothing learnt in one exchange serves the next
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle.count()));
  set(CURLOPT_WRITEFUNCTION, &onBodyBytes);
  set(CURLOPT_WRITEDATA, &exchange.sink);
  set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  set(CURLOPT_HEADERDATA, &exchange.sink);
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(CURLOPT_READFUNCTION, &onRequestBodyWanted);
  set(CURLOPT_READDATA, nullptr);
  if (setup == CURLE_OK) setup = allowOnlyHTTP(easy);
  if (isLoopbackHost(exchange.peer.host)) set(CURLOPT_PROXY, "");
  if (setup != CURLE_OK) return failure(curl().easy_strerror(setup));

  if (const CURLMcode added = curl().multi_add_handle(exchange.multi, easy); added != CURLM_OK) {
    return failure(curl().multi_strerror(added));
  }
  exchange.added = true;
  return std::nullopt;
}

// The transfer driven by our own wait loop, which enforces the limits and the stop rather than
// libcurl's low-speed limit, which counts whole seconds and ignores header bytes. Returns the
// outcome when the loop ends the exchange, or none once the transfer has run its course.
std::optional<AgentOutcome> driveExchange(const Exchange& exchange, TransferBounds& bounds) {
  curl_off_t lastMoved = 0;
  const int wake = ioLaneWakeDescriptor();
  for (;;) {
    if (bounds.stopped()) return AgentOutcome{std::nullopt, std::nullopt, true};
    int running = 0;
    CURLMcode status = curl().multi_perform(exchange.multi, &running);
    if (status != CURLM_OK) return failure(curl().multi_strerror(status));
    if (running == 0) return std::nullopt;

    const auto now = Clock::now();
    if (const curl_off_t moved = bytesMoved(exchange.easy); moved != lastMoved) {
      lastMoved = moved;
      bounds.progressed();
    }
    if (bounds.pastTotal(now)) return AgentOutcome::failure(MCPAgentError::lasting(kTimedOut));
    if (now >= bounds.deadline()) {
      return failure("No data moved to or from " + exchange.peer.describe() + " for " +
                     std::to_string(bounds.idle().count()) + " ms.");
    }
    // libcurl shortens the wait further for its own timers; a stop wakes it at once.
    auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(bounds.deadline() - now),
                         std::chrono::milliseconds(1000));
    if (wake < 0) wait = std::min(wait, kStopCheckInterval);
    curl_waitfd stopWake{wake, CURL_WAIT_POLLIN, 0};
    int events = 0;
    status = curl().multi_poll(exchange.multi, &stopWake, wake >= 0 ? 1 : 0, static_cast<int>(wait.count()), &events);
    if (status != CURLM_OK) return failure(curl().multi_strerror(status));
    if (stopWake.revents != 0) {
      clearIOLaneWake();  // the stop, if it is ours, is seen at the top of the loop
      --events;
    }
    // A socket that became ready means bytes arrived or could leave.
    if (events > 0) bounds.progressed();
  }
}

// What a transfer that ran its course comes to: the reply, or why there is none.
AgentOutcome readOutcome(Exchange& exchange) {
  std::optional<CURLcode> result;
  int queued = 0;
  while (CURLMsg* message = curl().multi_info_read(exchange.multi, &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  const ResponseSink& sink = exchange.sink;
  if (sink.tooLarge) {
    return failure("Revozo's reply is larger than 64 MiB (" + std::to_string(kMaxHTTPReplyBytes) +
                   " bytes), the most a call accepts over HTTP; it was not read further.");
  }
  if (sink.outOfMemory) return failure("Not enough memory for the reply from " + exchange.peer.describe() + ".");
  if (sink.interimStatus) return answerOutcome(*sink.interimStatus, {});
  if (!result) return failure("The exchange with " + exchange.peer.describe() + " ended without a result.");
  if (*result != CURLE_OK) {
    return failure(exchange.errorText[0] != '\0' ? exchange.errorText : curl().easy_strerror(*result));
  }
  long status = 0;
  curl().easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
  return answerOutcome(status, std::move(exchange.sink.body));
}

}  // namespace

AgentOutcome exchangeOverHTTP(const std::string& url, std::string_view body, const AgentLimits& limits,
                              const StopSignal& stop) {
  if (std::string reason; !curlLibrary(&reason)) return failure(std::move(reason));
  Exchange exchange;
  TransferBounds bounds(std::max(limits.idle, std::chrono::milliseconds(1)), limits.total, &stop);
  if (std::optional<AgentOutcome> refused = setUpRequest(exchange, url, body, bounds.idle())) {
    return std::move(*refused);
  }
  if (std::optional<AgentOutcome> ended = driveExchange(exchange, bounds)) return std::move(*ended);
  return readOutcome(exchange);
}

}  // namespace revozo
