// libcurl, reached through dlopen so that it is loaded only when a time-stamp exchange happens.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstring>
#include <optional>

#include "base/version.hpp"
#include "tsa/https_transport.hpp"

// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR, which keep the exchange on http(s), came
// with libcurl 7.85.0; without them the restriction would silently not exist.
#define QEB_LIBCURL_MINIMUM_VERSION 0x075500
#define QEB_LIBCURL_MINIMUM_TEXT "7.85.0"
#if LIBCURL_VERSION_NUM < QEB_LIBCURL_MINIMUM_VERSION
#error "libcurl 7.85.0 or later is needed"
#endif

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
  decltype(&curl_version_info) version_info = nullptr;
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
                          resolve(library, "curl_slist_free_all", api.slist_free_all) &&
                          resolve(library, "curl_version_info", api.version_info);
    if (!complete) {
      api.load_error = "cannot load libcurl: missing symbols";
      return api;
    }
    // The library found at run time may be older than the headers built against.
    const curl_version_info_data* version = api.version_info(CURLVERSION_NOW);
    if (version == nullptr || version->version_num < QEB_LIBCURL_MINIMUM_VERSION) {
      api.load_error =
          std::string("libcurl " QEB_LIBCURL_MINIMUM_TEXT " or later is needed, found ") +
          (version != nullptr && version->version != nullptr ? version->version
                                                             : "an unknown version");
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

// Sets every option of one exchange, checking each: an option that libcurl does not take (an
// older or differently built library) would otherwise silently drop a restriction the exchange
// relies on. Returns the first failure's description, or nothing.
std::optional<std::string> set_exchange_options(const LibCurl& api, CURL* h,
                                                const Settings& settings, const std::string& url,
                                                ByteView body, curl_slist* headers,
                                                TransferState& state, char* error_buffer) {
  static const std::string user_agent = "qeb_pack_v5/" + std::string(kVersion);
  const HttpLimits& limits = settings.http;
  std::optional<std::string> failure;
  const auto set = [&](CURLoption option, const char* name, auto value) {
    if (failure) return;
    const CURLcode code = api.easy_setopt(h, option, value);
    if (code != CURLE_OK) {
      failure = std::string("cannot set libcurl option ") + name + ": " + api.easy_strerror(code);
    }
  };
#define QEB_SET(option, value) set(option, #option, value)
  QEB_SET(CURLOPT_ERRORBUFFER, error_buffer);
  QEB_SET(CURLOPT_NOSIGNAL, 1L);
  QEB_SET(CURLOPT_URL, url.c_str());
  QEB_SET(CURLOPT_PROTOCOLS_STR, "http,https");
  QEB_SET(CURLOPT_POST, 1L);
  QEB_SET(CURLOPT_POSTFIELDS, body.data());
  QEB_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  QEB_SET(CURLOPT_HTTPHEADER, headers);
  QEB_SET(CURLOPT_USERAGENT, user_agent.c_str());
  QEB_SET(CURLOPT_ACCEPT_ENCODING, "gzip");
  QEB_SET(CURLOPT_FOLLOWLOCATION, 1L);
  QEB_SET(CURLOPT_MAXREDIRS, 10L);
  // A redirect may not leave TLS: from an https endpoint only https targets are followed.
  const bool endpoint_is_https = url.rfind("https://", 0) == 0;
  QEB_SET(CURLOPT_REDIR_PROTOCOLS_STR, endpoint_is_https ? "https" : "http,https");
  QEB_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  QEB_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.tsa_ca_file.empty()) {
    // Trust exactly this bundle, not the system store beside it.
    QEB_SET(CURLOPT_CAINFO, settings.tsa_ca_file.c_str());
    QEB_SET(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  QEB_SET(CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  QEB_SET(CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
  QEB_SET(CURLOPT_LOW_SPEED_LIMIT, limits.stall_min_bytes_per_second);
  QEB_SET(CURLOPT_LOW_SPEED_TIME, (limits.stall_timeout_ms + 999) / 1000);
  QEB_SET(CURLOPT_HEADERFUNCTION, on_header);
  QEB_SET(CURLOPT_HEADERDATA, &state);
  QEB_SET(CURLOPT_WRITEFUNCTION, on_body);
  QEB_SET(CURLOPT_WRITEDATA, &state);
#undef QEB_SET
  return failure;
}

// What came of a performed exchange: a reply with its status (a body only for 200), a status-200
// reply whose body could not be read, or a failure of the client.
HttpsOutcome exchange_outcome(const LibCurl& api, CURL* h, CURLcode result, TransferState& state,
                              const char* error_buffer, std::size_t max_body_bytes) {
  HttpsOutcome outcome;
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string description =
      error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(api.easy_strerror(result));
  if (result == CURLE_OK || state.stopped_for_status) {
    outcome.kind = HttpsOutcome::Kind::kReply;
    outcome.status = status;
    if (status == 200) outcome.body = std::move(state.body);
  } else if (state.body_too_large) {
    outcome.kind = HttpsOutcome::Kind::kReadFailure;
    outcome.description = "reply body exceeds " + std::to_string(max_body_bytes) + " bytes";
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
    if (auto failure = set_exchange_options(api, easy.get(), settings_, url, body, headers.get(),
                                            state, error_buffer)) {
      outcome.description = std::move(*failure);
      return outcome;
    }
    const CURLcode result = api.easy_perform(easy.get());
    return exchange_outcome(api, easy.get(), result, state, error_buffer,
                            settings_.http.max_body_bytes);
  }

 private:
  Settings settings_;
};

}  // namespace

std::unique_ptr<HttpsTransport> make_curl_transport(const Settings& settings) {
  return std::make_unique<CurlTransport>(settings);
}

}  // namespace qeb
