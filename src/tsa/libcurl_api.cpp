/*
 * Binds libcurl at run time and hands out one table of its functions for the whole process. The
 * first call to get() runs load(), which opens the library, resolves the symbols, checks the
 * version and then initialises, each step relying on the one before. A failed step throws nothing
 * here but ends the sequence with a text in load_error, so callers must look at that field before
 * they call through a pointer.
 */
#include "tsa/libcurl_api.hpp"

#include "base/shared_library.hpp"

// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR, which keep the exchange on http(s), came
// with libcurl 7.85.0; without them the restriction would silently not exist.
#define QEB_LIBCURL_MINIMUM_VERSION 0x075500
// The same version as the number above, which holds one byte each for major, minor and patch:
// 0x07, 0x55 (85) and 0x00. Change both together, and the text of the #error below.
#define QEB_LIBCURL_MINIMUM_TEXT "7.85.0"
#if LIBCURL_VERSION_NUM < QEB_LIBCURL_MINIMUM_VERSION
#error "libcurl 7.85.0 or later is needed"
#endif

namespace qeb {
namespace {

// The && chain stops at the first symbol not found and leaves the later pointers null, so false
// means that the whole record is unusable. A pointer added to LibCurl needs its line here too, or
// it stays null while load_error is empty.
bool resolve_all(void* library, LibCurl& api) {
  return resolve_symbol(library, "curl_global_init", api.global_init) &&
         resolve_symbol(library, "curl_easy_init", api.easy_init) &&
         resolve_symbol(library, "curl_easy_setopt", api.easy_setopt) &&
         resolve_symbol(library, "curl_easy_perform", api.easy_perform) &&
         resolve_symbol(library, "curl_easy_getinfo", api.easy_getinfo) &&
         resolve_symbol(library, "curl_easy_cleanup", api.easy_cleanup) &&
         resolve_symbol(library, "curl_easy_strerror", api.easy_strerror) &&
         resolve_symbol(library, "curl_slist_append", api.slist_append) &&
         resolve_symbol(library, "curl_slist_free_all", api.slist_free_all) &&
         resolve_symbol(library, "curl_version_info", api.version_info) &&
         resolve_symbol(library, "curl_multi_init", api.multi_init) &&
         resolve_symbol(library, "curl_multi_add_handle", api.multi_add_handle) &&
         resolve_symbol(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
         resolve_symbol(library, "curl_multi_perform", api.multi_perform) &&
         resolve_symbol(library, "curl_multi_poll", api.multi_poll) &&
         resolve_symbol(library, "curl_multi_info_read", api.multi_info_read) &&
         resolve_symbol(library, "curl_multi_cleanup", api.multi_cleanup) &&
         resolve_symbol(library, "curl_multi_strerror", api.multi_strerror) &&
         resolve_symbol(library, "curl_url", api.url) &&
         resolve_symbol(library, "curl_url_set", api.url_set) &&
         resolve_symbol(library, "curl_url_get", api.url_get) &&
         resolve_symbol(library, "curl_url_cleanup", api.url_cleanup) &&
         resolve_symbol(library, "curl_url_strerror", api.url_strerror) &&
         resolve_symbol(library, "curl_free", api.free_string);
}

LibCurl load() {
  LibCurl api;
  void* library = open_shared_library("libcurl.so.4", "libcurl", api.load_error);
  if (library == nullptr) return api;
  if (!resolve_all(library, api)) {
    api.load_error = "cannot load libcurl: missing symbols";
    return api;
  }
  // The library found at run time may be older than the headers built against.
  const curl_version_info_data* version = api.version_info(CURLVERSION_NOW);
  // Version numbers compare as plain integers: 7.84.0 reports 0x075400, below 0x075500, and is
  // refused before global_init runs. The pointers stay set even then; only load_error tells.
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

}  // namespace

const LibCurl& LibCurl::get() {
  // A function-local static is initialised once even when threads race to it, so global_init runs
  // at most once through here. A failed load is kept as well: later calls do not try again.
  static const LibCurl instance = load();
  return instance;
}

}  // namespace qeb
