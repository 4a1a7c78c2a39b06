// libcurl, loaded on first use.
#include "platform/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace revozo {

namespace {

// ---- Platform difference, kept here: where the system keeps libcurl. ----
#if defined(__APPLE__)
constexpr const char* kLibraryNames[] = {"/usr/lib/libcurl.4.dylib", "libcurl.4.dylib"};
#else
constexpr const char* kLibraryNames[] = {"libcurl.so.4"};
#endif

struct Loaded {
  CurlLibrary library{};
  bool ok = false;
  std::string error;
};

template <typename F>
bool resolve(void* handle, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (!slot) error = std::string("libcurl has no ") + name;
  return slot != nullptr;
}

Loaded load() {
  Loaded loaded;
  void* handle = nullptr;
  for (const char* name : kLibraryNames) {
    // RTLD_NODELETE: the library is never unloaded under the I/O lane.
    handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle) break;
  }
  if (!handle) {
    const char* reason = ::dlerror();
    loaded.error = std::string("The HTTP client library (libcurl) could not be loaded: ") +
                   (reason ? reason : "not found");
    return loaded;
  }
  CurlLibrary& l = loaded.library;
  std::string& e = loaded.error;
  const bool all = resolve(handle, "curl_global_init", l.global_init, e) &&
                   resolve(handle, "curl_easy_init", l.easy_init, e) &&
                   resolve(handle, "curl_easy_cleanup", l.easy_cleanup, e) &&
                   resolve(handle, "curl_easy_reset", l.easy_reset, e) &&
                   resolve(handle, "curl_easy_setopt", l.easy_setopt, e) &&
                   resolve(handle, "curl_easy_getinfo", l.easy_getinfo, e) &&
                   resolve(handle, "curl_easy_strerror", l.easy_strerror, e) &&
                   resolve(handle, "curl_multi_init", l.multi_init, e) &&
                   resolve(handle, "curl_multi_cleanup", l.multi_cleanup, e) &&
                   resolve(handle, "curl_multi_add_handle", l.multi_add_handle, e) &&
                   resolve(handle, "curl_multi_remove_handle", l.multi_remove_handle, e) &&
                   resolve(handle, "curl_multi_perform", l.multi_perform, e) &&
                   resolve(handle, "curl_multi_poll", l.multi_poll, e) &&
                   resolve(handle, "curl_multi_info_read", l.multi_info_read, e) &&
                   resolve(handle, "curl_multi_strerror", l.multi_strerror, e) &&
                   resolve(handle, "curl_slist_append", l.slist_append, e) &&
                   resolve(handle, "curl_slist_free_all", l.slist_free_all, e) &&
                   resolve(handle, "curl_url", l.url, e) && resolve(handle, "curl_url_cleanup", l.url_cleanup, e) &&
                   resolve(handle, "curl_url_set", l.url_set, e) && resolve(handle, "curl_url_get", l.url_get, e) &&
                   resolve(handle, "curl_free", l.free, e);
  if (!all) return loaded;
  // Before the first HTTP call no thread uses libcurl or its TLS library, so this one-time set-up
  // cannot race with them; libcurl builds that report CURL_VERSION_THREADSAFE also guard it
  // themselves.
  if (const CURLcode code = l.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    loaded.error = std::string("The HTTP client library could not be initialised: ") + l.easy_strerror(code);
    return loaded;
  }
  loaded.ok = true;
  return loaded;
}

}  // namespace

const CurlLibrary* curlLibrary(std::string* error) {
  // Never destroyed: the I/O lane may still use it while the process exits.
  static const Loaded* loaded = new Loaded(load());
  if (!loaded->ok) {
    if (error) *error = loaded->error;
    return nullptr;
  }
  return &loaded->library;
}

}  // namespace revozo
