// The HTTPS exchanges on libcurl's multi interface.
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/version.hpp"
#include "tsa/exchange_outcome.hpp"
#include "tsa/https_transport.hpp"
#include "tsa/libcurl_api.hpp"

namespace qeb {
namespace {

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
  std::string retry_after;  // of the latest response
};

// The value of a header line "Name: value\r\n" when its name is `name` (compared without regard
// to letter case, RFC 9110 section 5.1), with the white space around it removed.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = line[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != name[i]) return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return std::string(value);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::size_t length = size * count;
  if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    state.headers_complete = false;
    state.retry_after.clear();
  } else if ((length == 2 && data[0] == '\r' && data[1] == '\n') ||
             (length == 1 && data[0] == '\n')) {
    state.headers_complete = true;
  } else if (auto value = header_value(std::string_view(data, length), "retry-after")) {
    state.retry_after = std::move(*value);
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
                                                const Settings& settings,
                                                const ExchangeRequest& request, curl_slist* headers,
                                                TransferState& state, char* error_buffer) {
  static const std::string user_agent = "qeb_pack_v5/" + std::string(kVersion);
  const HttpLimits& limits = request.limits ? *request.limits : settings.http;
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
  // Exchanges share one multi handle, but each sets up its own connection and looks the host up
  // afresh, as it would with a client of its own: nothing of one exchange is reused by the next.
  QEB_SET(CURLOPT_FORBID_REUSE, 1L);
  QEB_SET(CURLOPT_FRESH_CONNECT, 1L);
  QEB_SET(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  QEB_SET(CURLOPT_URL, request.url.c_str());
  QEB_SET(CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.method == HttpMethod::kGet) {
    QEB_SET(CURLOPT_HTTPGET, 1L);
  } else {
    QEB_SET(CURLOPT_POST, 1L);
    QEB_SET(CURLOPT_POSTFIELDS, request.body.data());
    QEB_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    QEB_SET(CURLOPT_HTTPHEADER, headers);
  }
  QEB_SET(CURLOPT_USERAGENT, user_agent.c_str());
  QEB_SET(CURLOPT_ACCEPT_ENCODING, "gzip");
  QEB_SET(CURLOPT_FOLLOWLOCATION, 1L);
  QEB_SET(CURLOPT_MAXREDIRS, 10L);
  // A redirect may not leave TLS: from an https endpoint only https targets are followed.
  const bool endpoint_is_https = request.url.rfind("https://", 0) == 0;
  QEB_SET(CURLOPT_REDIR_PROTOCOLS_STR, endpoint_is_https ? "https" : "http,https");
  QEB_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  QEB_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string& ca_file = request.ca_file.empty() ? settings.tsa_ca_file : request.ca_file;
  if (!ca_file.empty()) {
    // Trust exactly this bundle, not the system store beside it.
    QEB_SET(CURLOPT_CAINFO, ca_file.c_str());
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

// What libcurl knows of an ended transfer, for classify_transfer.
TransferRecord transfer_record(const LibCurl& api, CURL* h, CURLcode result, TransferState& state,
                               const char* error_buffer) {
  TransferRecord record;
  record.library_result = result;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &record.status);
  record.headers_complete = state.headers_complete;
  record.stopped_for_status = state.stopped_for_status;
  record.body_too_large = state.body_too_large;
  if (result == CURLE_PEER_FAILED_VERIFICATION) {
    long verify_result = X509_V_OK;
    if (api.easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify_result) == CURLE_OK) {
      record.tls_verify_result = verify_result;
    }
  }
  record.error_text =
      error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(api.easy_strerror(result));
  record.body = std::move(state.body);
  record.retry_after = std::move(state.retry_after);
  return record;
}

HttpsOutcome client_failure(std::string description) {
  HttpsOutcome outcome;
  outcome.description = std::move(description);
  return outcome;
}

// One exchange under way: its handles, the bytes libcurl reads from and what the callbacks
// learn. libcurl keeps pointers to all of it, so a transfer never moves.
struct Transfer {
  Transfer(const LibCurl& api, ExchangeId exchange, ExchangeRequest exchange_request)
      : id(exchange), request(std::move(exchange_request)), easy(api), headers(api) {}
  ExchangeId id;
  ExchangeRequest request;
  EasyHandle easy;
  HeaderList headers;
  TransferState state;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

class MultiHandle {
 public:
  MultiHandle() = default;
  ~MultiHandle() { reset(); }
  MultiHandle(const MultiHandle&) = delete;
  MultiHandle& operator=(const MultiHandle&) = delete;
  // Made on first use; nullptr when libcurl cannot make one.
  CURLM* get(const LibCurl& api) {
    if (handle_ == nullptr) {
      api_ = &api;
      handle_ = api.multi_init();
    }
    return handle_;
  }
  void reset() {
    if (handle_ != nullptr) api_->multi_cleanup(handle_);
    handle_ = nullptr;
  }

 private:
  const LibCurl* api_ = nullptr;
  CURLM* handle_ = nullptr;
};

class CurlTransport final : public HttpsTransport {
 public:
  explicit CurlTransport(const Settings& settings) : settings_(settings) {}
  ~CurlTransport() override {
    for (const auto& transfer : transfers_) detach(*transfer);
    transfers_.clear();
    multi_.reset();
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  ExchangeId start(ExchangeRequest request) override {
    const ExchangeId id = next_id_++;
    const LibCurl& api = LibCurl::get();
    if (!api.load_error.empty()) {
      finished_.push_back(FinishedExchange{id, client_failure(api.load_error)});
      return id;
    }
    auto transfer = std::make_unique<Transfer>(api, id, std::move(request));
    const std::string content_type_header = "Content-Type: " + transfer->request.content_type;
    CURLM* multi = multi_.get(api);
    if (multi == nullptr || transfer->easy.get() == nullptr ||
        (transfer->request.method == HttpMethod::kPost &&
         !transfer->headers.append(content_type_header.c_str()))) {
      finished_.push_back(FinishedExchange{id, client_failure("cannot create an HTTP client")});
      return id;
    }
    transfer->state.api = &api;
    transfer->state.handle = transfer->easy.get();
    transfer->state.max_body_bytes = settings_.http.max_body_bytes;
    if (auto failure = set_exchange_options(api, transfer->easy.get(), settings_, transfer->request,
                                            transfer->headers.get(), transfer->state,
                                            transfer->error_buffer)) {
      finished_.push_back(FinishedExchange{id, client_failure(std::move(*failure))});
      return id;
    }
    if (const CURLMcode added = api.multi_add_handle(multi, transfer->easy.get());
        added != CURLM_OK) {
      finished_.push_back(FinishedExchange{
          id,
          client_failure(std::string("cannot start the exchange: ") + api.multi_strerror(added))});
      return id;
    }
    transfers_.push_back(std::move(transfer));
    return id;
  }

  std::optional<FinishedExchange> wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!transfers_.empty()) drive();
      if (!finished_.empty()) {
        FinishedExchange next = std::move(finished_.front());
        finished_.erase(finished_.begin());
        return next;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (transfers_.empty()) {
        std::this_thread::sleep_for(left);
        continue;
      }
      // Sockets first; libcurl's own timers (time limits, retransmission) wake it within a
      // second at the latest.
      const auto slice = static_cast<int>(std::min<long long>(left.count(), 1000));
      LibCurl::get().multi_poll(multi_.get(LibCurl::get()), nullptr, 0, slice, nullptr);
    }
  }

  void abandon(ExchangeId id) override {
    const auto is_it = [id](const std::unique_ptr<Transfer>& transfer) {
      return transfer->id == id;
    };
    const auto found = std::find_if(transfers_.begin(), transfers_.end(), is_it);
    if (found != transfers_.end()) {
      detach(**found);
      transfers_.erase(found);
    }
    finished_.erase(std::remove_if(finished_.begin(), finished_.end(),
                                   [id](const FinishedExchange& done) { return done.id == id; }),
                    finished_.end());
  }

 private:
  // Lets libcurl move every transfer along and collects those that have ended.
  void drive() {
    const LibCurl& api = LibCurl::get();
    CURLM* multi = multi_.get(api);
    int running = 0;
    const CURLMcode performed = api.multi_perform(multi, &running);
    if (performed != CURLM_OK) {
      // The multi handle itself failed: no transfer can go on.
      for (const auto& transfer : transfers_) {
        detach(*transfer);
        finished_.push_back(FinishedExchange{
            transfer->id,
            client_failure(std::string("libcurl: ") + api.multi_strerror(performed))});
      }
      transfers_.clear();
      return;
    }
    int queued = 0;
    while (CURLMsg* message = api.multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto found =
          std::find_if(transfers_.begin(), transfers_.end(),
                       [handle = message->easy_handle](const std::unique_ptr<Transfer>& transfer) {
                         return transfer->easy.get() == handle;
                       });
      if (found == transfers_.end()) continue;
      Transfer& transfer = **found;
      HttpsOutcome outcome =
          classify_transfer(transfer_record(api, transfer.easy.get(), message->data.result,
                                            transfer.state, transfer.error_buffer),
                            settings_.http.max_body_bytes);
      finished_.push_back(FinishedExchange{transfer.id, std::move(outcome)});
      detach(transfer);
      transfers_.erase(found);
    }
  }

  void detach(const Transfer& transfer) {
    const LibCurl& api = LibCurl::get();
    if (CURLM* multi = multi_.get(api); multi != nullptr && transfer.easy.get() != nullptr) {
      api.multi_remove_handle(multi, transfer.easy.get());
    }
  }

  Settings settings_;
  MultiHandle multi_;
  std::vector<std::unique_ptr<Transfer>> transfers_;  // under way
  std::vector<FinishedExchange> finished_;            // ended, not yet reported by wait
  ExchangeId next_id_ = 1;
};

}  // namespace

std::unique_ptr<HttpsTransport> make_curl_transport(const Settings& settings) {
  return std::make_unique<CurlTransport>(settings);
}

}  // namespace qeb
