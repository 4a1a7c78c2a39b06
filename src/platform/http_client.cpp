#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include "platform/background_queue.hpp"
#include "platform/curl_library.hpp"
#include "platform/out_of_memory.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace revozo {

// Shared between the transfer thread and whoever may cancel it.
struct HTTPTransferControl {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  CURLM* multi = nullptr;  // set while the transfer runs, so that cancel() can wake its wait

  void cancel() {
    cancelled = true;
    std::lock_guard lock(mutex);
    if (multi) curlLibrary()->multi_wakeup(multi);
  }
};

struct HTTPTransfer {
  HTTPPostRequest request;
  HTTPCompletion completion;
  std::optional<HTTPClientError> refusal;  // the client instance was shut down before the request
};

namespace {

using Clock = std::chrono::steady_clock;

// An announced Content-Length is only the peer's word: reserve up to this much in advance and
// let the body grow past it as bytes actually arrive.
constexpr curl_off_t kMaxBodyReserve = 16 << 20;

// The loaded library; only reached once curlLibrary() has succeeded.
const CurlLibrary& curl() { return *curlLibrary(); }

struct CurlDeleter {
  void operator()(CURL* p) const { curl().easy_cleanup(p); }
  void operator()(curl_slist* p) const { curl().slist_free_all(p); }
  void operator()(CURLU* p) const { curl().url_cleanup(p); }
  void operator()(char* p) const { curl().free(p); }
};
struct MultiDeleter {
  void operator()(CURLM* p) const { curl().multi_cleanup(p); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using URLHandle = std::unique_ptr<CURLU, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;
using CurlText = std::unique_ptr<char, CurlDeleter>;

// Transfers whose threads are still running. Never destroyed: a detached transfer thread may
// still touch it while the process exits.
struct TransferRegistry {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

TransferRegistry& registry() {
  static auto* instance = new TransferRegistry;
  return *instance;
}

void transferStarted() {
  std::lock_guard lock(registry().mutex);
  ++registry().running;
}

void transferEnded() {
  {
    std::lock_guard lock(registry().mutex);
    --registry().running;
  }
  registry().ended.notify_all();
}

struct Outcome {
  std::optional<std::string> body;
  std::optional<HTTPResponse> response;
  std::optional<HTTPClientError> error;
};

Outcome failure(int code, std::string description) {
  return Outcome{std::nullopt, std::nullopt, HTTPClientError{code, std::move(description)}};
}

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

Peer peerOf(const std::string& urlText) {
  URLHandle url(curl().url());
  if (!url || curl().url_set(url.get(), CURLUPART_URL, urlText.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Peer{urlText, {}};
  }
  return Peer{urlPart(url.get(), CURLUPART_HOST, 0).value_or(urlText),
              urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
}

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
  bool outOfMemory = false;  // the body could not be held: the transfer was stopped for that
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
  // No exception may unwind through libcurl; a short count makes it fail the transfer.
  if (!withinMemory([&] {
        if (!sink->reserved) {
          sink->reserved = true;
          curl_off_t announced = -1;
          if (curl().easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
              announced > 0) {
            sink->body.reserve(static_cast<size_t>(std::min(announced, kMaxBodyReserve)));
          }
        }
        sink->body.append(data, length);
      })) {
    sink->outOfMemory = true;
    return 0;
  }
  return length;
}

// Connections must not leak into child processes, where they would outlive the transfer.
int onSocketCreated(void*, curl_socket_t fd, curlsocktype) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

// The request body is handed to libcurl whole (CURLOPT_POSTFIELDS), so a transfer never needs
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

// Runs one transfer to its end on the calling thread, driving it with `sharedMulti` when given
// (a multi handle that serves one transfer after another on the same thread) or else with a
// multi handle of its own. The easy handle and everything else is the transfer's own and is
// released before this returns; the connection is never kept for another transfer. The idle
// timeout and cancellation are enforced by our own wait loop rather than by libcurl's
// low-speed limit, which counts whole seconds and ignores header bytes.
Outcome perform(const HTTPPostRequest& request, HTTPTransferControl& control, CURLM* sharedMulti) {
  if (std::string reason; !curlLibrary(&reason)) return failure(CURLE_FAILED_INIT, reason);
  const Peer peer = peerOf(request.url);
  const auto idle = std::max(request.idleTimeout, std::chrono::milliseconds(1));

  EasyHandle easy(curl().easy_init());
  MultiHandle ownMulti(sharedMulti ? nullptr : curl().multi_init());
  CURLM* const multiHandle = sharedMulti ? sharedMulti : ownMulti.get();
  HeaderList headers(curl().slist_append(nullptr, ("Content-Type: " + request.contentType).c_str()));
  // An empty "Expect:" stops libcurl from waiting for "100 Continue" before a large body.
  curl_slist* withExpect = headers ? curl().slist_append(headers.get(), "Expect:") : nullptr;
  if (!easy || !multiHandle || !withExpect) return failure(CURLE_OUT_OF_MEMORY, curl().easy_strerror(CURLE_OUT_OF_MEMORY));

  char errorText[CURL_ERROR_SIZE] = {};
  ResponseSink sink{easy.get(), {}, false, false, std::nullopt};
  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl().easy_setopt(easy.get(), option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, request.body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);  // nothing learnt in one transfer serves the next
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle.count()));
  set(CURLOPT_WRITEFUNCTION, &onBodyBytes);
  set(CURLOPT_WRITEDATA, &sink);
  set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  set(CURLOPT_HEADERDATA, &sink);
  set(CURLOPT_SOCKOPTFUNCTION, &onSocketCreated);
  set(CURLOPT_READFUNCTION, &onRequestBodyWanted);
  set(CURLOPT_READDATA, nullptr);
  if (setup == CURLE_OK) setup = allowOnlyHTTP(easy.get());
  if (isLoopbackHost(peer.host)) set(CURLOPT_PROXY, "");
  if (setup != CURLE_OK) return failure(setup, curl().easy_strerror(setup));

  const CURLMcode added = curl().multi_add_handle(multiHandle, easy.get());
  if (added != CURLM_OK) return failure(CURLE_FAILED_INIT, curl().multi_strerror(added));
  {
    std::lock_guard lock(control.mutex);
    control.multi = multiHandle;
  }

  std::optional<HTTPClientError> stopped;
  auto lastActivity = Clock::now();
  curl_off_t lastMoved = 0;
  for (;;) {
    if (control.cancelled) {
      stopped = HTTPClientError{CURLE_ABORTED_BY_CALLBACK, "The request to " + peer.describe() + " was cancelled."};
      break;
    }
    int running = 0;
    CURLMcode status = curl().multi_perform(multiHandle, &running);
    if (status != CURLM_OK) {
      stopped = HTTPClientError{CURLE_FAILED_INIT, curl().multi_strerror(status)};
      break;
    }
    if (running == 0) break;

    const auto now = Clock::now();
    if (const curl_off_t moved = bytesMoved(easy.get()); moved != lastMoved) {
      lastMoved = moved;
      lastActivity = now;
    }
    const auto left = lastActivity + idle - now;
    if (left <= Clock::duration::zero()) {
      stopped = HTTPClientError{CURLE_OPERATION_TIMEDOUT, "No data moved to or from " + peer.describe() + " for " +
                                                              std::to_string(idle.count()) + " ms."};
      break;
    }
    // libcurl shortens the wait further for its own timers; cancel() ends it at once.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    int events = 0;
    status = curl().multi_poll(multiHandle, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)),
                             &events);
    if (status != CURLM_OK) {
      stopped = HTTPClientError{CURLE_FAILED_INIT, curl().multi_strerror(status)};
      break;
    }
    // A socket that became ready means bytes arrived or could leave.
    if (events > 0) lastActivity = Clock::now();
  }

  std::optional<CURLcode> result;
  int queued = 0;
  while (CURLMsg* message = curl().multi_info_read(multiHandle, &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  long statusCode = 0;
  curl().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &statusCode);

  {
    std::lock_guard lock(control.mutex);
    control.multi = nullptr;
  }
  curl().multi_remove_handle(multiHandle, easy.get());
  easy.reset();
  ownMulti.reset();
  headers.reset();

  if (stopped) return Outcome{std::nullopt, std::nullopt, std::move(stopped)};
  if (sink.outOfMemory) {
    return failure(CURLE_OUT_OF_MEMORY, "Not enough memory for the reply from " + peer.describe() + ".");
  }
  if (sink.interimStatus) return Outcome{std::nullopt, HTTPResponse{*sink.interimStatus}, std::nullopt};
  if (!result) return failure(CURLE_FAILED_INIT, "The transfer to " + peer.describe() + " ended without a result.");
  if (*result != CURLE_OK) {
    return failure(*result, errorText[0] != '\0' ? std::string(errorText) : curl().easy_strerror(*result));
  }
  return Outcome{std::move(sink.body), HTTPResponse{statusCode}, std::nullopt};
}

void runTransfer(std::unique_ptr<HTTPTransfer> transfer, std::shared_ptr<HTTPTransferControl> control,
                 CURLM* sharedMulti) {
  // Nothing thrown may leave the transfer's thread. Running out of memory during the transfer
  // is its outcome; a completion that throws loses its own delivery, which the caller's
  // watchdog stands behind.
  Outcome outcome;
  if (transfer->refusal) {
    outcome = Outcome{std::nullopt, std::nullopt, std::move(transfer->refusal)};
  } else if (!withinMemory([&] { outcome = perform(transfer->request, *control, sharedMulti); })) {
    outcome = failure(CURLE_OUT_OF_MEMORY, "Not enough memory for the HTTP transfer.");
  }
  transfer->request = {};  // the request body is not kept while the completion runs
  withinMemory([&] { transfer->completion(std::move(outcome.body), outcome.response, std::move(outcome.error)); });
  transfer.reset();
  control.reset();
  transferEnded();
}

// The multi handle of the background lane, which runs every transfer: kept between transfers so
// that a call costs no multi handle's set-up.
CURLM* laneMulti() {
  if (!curlLibrary()) return nullptr;
  static thread_local MultiHandle multi(curl().multi_init());
  return multi.get();
}

}  // namespace

void initializeHTTPClient() { curlLibrary(); }

std::optional<std::string> parseHTTPClientURL(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // Without the library the text is passed on as it is: the transfer then fails with the
  // reason the library could not be loaded, which says more than a rejected URL.
  if (!curlLibrary()) return text;
  URLHandle url(curl().url());
  if (!url || curl().url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return urlPart(url.get(), CURLUPART_URL, 0);
}

HTTPDataRequest::HTTPDataRequest(std::unique_ptr<HTTPTransfer> transfer, std::shared_ptr<HTTPTransferControl> control)
    : pending_(std::move(transfer)), control_(std::move(control)) {}

HTTPDataRequest::~HTTPDataRequest() = default;

void HTTPDataRequest::start() {
  std::unique_ptr<HTTPTransfer> transfer;
  {
    std::lock_guard lock(mutex_);
    transfer = std::move(pending_);
  }
  if (!transfer) return;
  transferStarted();
  // On the background lane; nothing there may hold up process exit.
  HTTPTransfer* raw = transfer.release();
  UniqueFunction<void()> job;
  if (!withinMemory([&] {
        job = [raw, control = control_] { runTransfer(std::unique_ptr<HTTPTransfer>(raw), control, laneMulti()); };
      }) ||
      !runInBackground(job)) {
    std::unique_ptr<HTTPTransfer> back(raw);
    back->refusal = HTTPClientError{CURLE_FAILED_INIT, "Could not start the transfer thread."};
    runTransfer(std::move(back), control_, nullptr);
  }
}

void HTTPDataRequest::cancel() { control_->cancel(); }

std::shared_ptr<HTTPClient> HTTPClient::create() { return std::shared_ptr<HTTPClient>(new HTTPClient); }

std::shared_ptr<HTTPDataRequest> HTTPClient::dataRequest(HTTPPostRequest request, HTTPCompletion completion) {
  auto control = std::make_shared<HTTPTransferControl>();
  auto transfer = std::make_unique<HTTPTransfer>(HTTPTransfer{std::move(request), std::move(completion), std::nullopt});
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) {
      transfer->refusal = HTTPClientError{CURLE_FAILED_INIT, "The HTTP client was shut down before the request was made."};
    } else {
      std::erase_if(requests_, [](const auto& weak) { return weak.expired(); });
      requests_.push_back(control);
    }
  }
  return std::make_shared<HTTPDataRequest>(std::move(transfer), std::move(control));
}

void HTTPClient::shutDownAfterRunningRequests() {
  std::lock_guard lock(mutex_);
  shutDown_ = true;
}

void HTTPClient::shutDownNow() {
  std::vector<std::weak_ptr<HTTPTransferControl>> requests;
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    requests.swap(requests_);
  }
  for (const auto& weak : requests) {
    if (auto control = weak.lock()) control->cancel();
  }
}

std::size_t runningHTTPTransfers() {
  std::lock_guard lock(registry().mutex);
  return registry().running;
}

bool waitForHTTPTransfersToEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(registry().mutex);
  return registry().ended.wait_for(lock, timeout, [] { return registry().running == 0; });
}

}  // namespace revozo
