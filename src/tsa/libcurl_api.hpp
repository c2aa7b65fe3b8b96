// libcurl, reached through dlopen so that it is loaded only when a run needs it: at the first
// time-stamp exchange, or when a TSA URL the user gave is read. Runs that do neither (--verify,
// --keygen, sealing without a chosen TSA and with --no-tsa) never load it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace qeb {

// The libcurl entry points the program uses, resolved once per process. The library stays loaded
// for the life of the process.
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
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;
  // The URL API: one parser for the URLs the user gives and the URLs the exchange posts to.
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_free) free_string = nullptr;  // for the strings curl_url_get hands out
  // Empty when every entry point above is there and the library is initialised; else why not,
  // one line ("cannot load libcurl: ...", "libcurl 7.85.0 or later is needed, found ...").
  std::string load_error;

  // Loads and initialises the library on the first call; later calls return the same record.
  static const LibCurl& get();
};

// A CURLU handle of the URL API, cleaned up by the library that made it.
struct UrlHandleDeleter {
  decltype(&curl_url_cleanup) cleanup = nullptr;
  void operator()(CURLU* handle) const { cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

}  // namespace qeb
