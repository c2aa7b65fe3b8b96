// libcurl, reached through dlopen so that it is loaded only when a time-stamp exchange happens.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstring>

#include "base/version.hpp"
#include "tsa/https_transport.hpp"

namespace qeb {
namespace {

// The few libcurl entry points the transport uses, resolved once per process.
struct LibCurl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  std::string load_error;

  static const LibCurl& get() {
    static const LibCurl instance = load();
    return instance;
  }

 private:
  template <typename F>
  static bool resolve(void* library, const char* name, F& target) {
    target = reinterpret_cast<F>(dlsym(library, name));
    return target != nullptr;
  }

  static LibCurl load() {
    LibCurl api;
    // The handle stays open for the life of the process.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      api.load_error = std::string("cannot load libcurl: ") + (reason ? reason : "unknown error");
      return api;
    }
    const bool complete = resolve(library, "curl_global_init", api.global_init) &&
                          resolve(library, "curl_easy_init", api.easy_init) &&
                          resolve(library, "curl_easy_setopt", api.easy_setopt) &&
                          resolve(library, "curl_easy_perform", api.easy_perform) &&
                          resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
                          resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
                          resolve(library, "curl_easy_strerror", api.easy_strerror) &&
                          resolve(library, "curl_slist_append", api.slist_append) &&
                          resolve(library, "curl_slist_free_all", api.slist_free_all);
    if (!complete) {
      api.load_error = "cannot load libcurl: missing symbols";
    } else if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      api.load_error = "cannot initialise libcurl";
    }
    return api;
  }
};

class EasyHandle {
 public:
  explicit EasyHandle(const LibCurl& api) : api_(api), handle_(api.easy_init()) {}
  ~EasyHandle() {
    if (handle_ != nullptr) api_.easy_cleanup(handle_);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  const LibCurl& api_;
  CURL* handle_;
};

class HeaderList {
 public:
  explicit HeaderList(const LibCurl& api) : api_(api) {}
  ~HeaderList() { api_.slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  bool append(const char* header) {
    curl_slist* extended = api_.slist_append(list_, header);
    if (extended == nullptr) return false;
    list_ = extended;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const LibCurl& api_;
  curl_slist* list_ = nullptr;
};

// What the callbacks learn while the transfer runs.
struct TransferState {
  const LibCurl* api = nullptr;
  CURL* handle = nullptr;
  std::size_t max_body_bytes = 0;
  Bytes body;
  bool headers_complete = false;  // the header block of the latest response has ended
  bool stopped_for_status = false;
  bool body_too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::size_t length = size * count;
  if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    state.headers_complete = false;
  } else if ((length == 2 && data[0] == '\r' && data[1] == '\n') ||
             (length == 1 && data[0] == '\n')) {
    state.headers_complete = true;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::size_t length = size * count;
  long status = 0;
  state.api->easy_getinfo(state.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // Only a status-200 body is used; stop instead of reading whatever else the server sends.
    state.stopped_for_status = true;
    return 0;
  }
  if (length > state.max_body_bytes - state.body.size()) {
    state.body_too_large = true;
    return 0;
  }
  state.body.insert(state.body.end(), data, data + length);
  return length;
}

class CurlTransport final : public HttpsTransport {
 public:
  explicit CurlTransport(const Settings& settings) : settings_(settings) {}

  HttpsOutcome post(const std::string& url, std::string_view content_type, ByteView body) override {
    HttpsOutcome outcome;
    const LibCurl& api = LibCurl::get();
    if (!api.load_error.empty()) {
      outcome.description = api.load_error;
      return outcome;
    }
    EasyHandle easy(api);
    HeaderList headers(api);
    const std::string content_type_header = "Content-Type: " + std::string(content_type);
    if (easy.get() == nullptr || !headers.append(content_type_header.c_str())) {
      outcome.description = "cannot create an HTTP client";
      return outcome;
    }

    TransferState state;
    state.api = &api;
    state.handle = easy.get();
    state.max_body_bytes = settings_.http.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};
    const HttpLimits& limits = settings_.http;
    CURL* h = easy.get();
    const std::string user_agent = "qeb_pack_v5/" + std::string(kVersion);

    api.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(h, CURLOPT_URL, url.c_str());
    api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(h, CURLOPT_POST, 1L);
    api.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    api.easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    api.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A redirect may not leave TLS: from an https endpoint only https targets are followed.
    const bool endpoint_is_https = url.rfind("https://", 0) == 0;
    api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, endpoint_is_https ? "https" : "http,https");
    api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.tsa_ca_file.empty()) {
      // Trust exactly this bundle, not the system store beside it.
      api.easy_setopt(h, CURLOPT_CAINFO, settings_.tsa_ca_file.c_str());
      api.easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
    api.easy_setopt(h, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
    api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.stall_min_bytes_per_second);
    api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (limits.stall_timeout_ms + 999) / 1000);
    api.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(h, CURLOPT_HEADERDATA, &state);
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &state);

    const CURLcode result = api.easy_perform(h);
    long status = 0;
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const std::string description = error_buffer[0] != '\0'
                                        ? std::string(error_buffer)
                                        : std::string(api.easy_strerror(result));
    if (result == CURLE_OK || state.stopped_for_status) {
      outcome.kind = HttpsOutcome::Kind::kReply;
      outcome.status = status;
      if (status == 200) outcome.body = std::move(state.body);
    } else if (state.body_too_large) {
      outcome.kind = HttpsOutcome::Kind::kReadFailure;
      outcome.description =
          "reply body exceeds " + std::to_string(settings_.http.max_body_bytes) + " bytes";
    } else if (state.headers_complete && status == 200) {
      outcome.kind = HttpsOutcome::Kind::kReadFailure;
      outcome.description = description;
    } else if (state.headers_complete && status >= 400 && status <= 599) {
      outcome.kind = HttpsOutcome::Kind::kReply;
      outcome.status = status;
    } else {
      outcome.description = description;
    }
    return outcome;
  }

 private:
  Settings settings_;
};

}  // namespace

std::unique_ptr<HttpsTransport> make_curl_transport(const Settings& settings) {
  return std::make_unique<CurlTransport>(settings);
}

}  // namespace qeb
