// libcurl's entry points, opened at run time. Debian's libcurl pulls in some thirty libraries
// (TLS, Kerberos, LDAP, SSH, RTMP, ...), and loading them at process start was most of the time
// before a run's first request; opened on a thread of its own, that work overlaps the run's
// database and git work instead. Internal to the transport.
#pragma once

#include <curl/curl.h>

#include <string>
#include <tl/expected.hpp>

namespace quorl::http_client::detail {

// clang-format off
#define QUORL_CURL_FUNCTIONS(X)                                                            \
  X(global_init)                                                                           \
  X(easy_init) X(easy_setopt) X(easy_getinfo) X(easy_reset) X(easy_cleanup)                \
  X(easy_strerror)                                                                         \
  X(multi_init) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll)  \
  X(multi_wakeup) X(multi_info_read) X(multi_cleanup) X(multi_strerror)                    \
  X(share_init) X(share_setopt) X(share_cleanup)                                           \
  X(slist_append) X(slist_free_all)                                                        \
  X(url) X(url_set) X(url_get) X(url_cleanup) X(url_strerror) X(free)
// clang-format on

// One pointer per libcurl function the transport calls: `easy_setopt` is `curl_easy_setopt`.
struct CurlLibrary {
#define QUORL_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  QUORL_CURL_FUNCTIONS(QUORL_CURL_MEMBER)
#undef QUORL_CURL_MEMBER
};

using CurlLoad = tl::expected<const CurlLibrary*, std::string>;

// Opens `file` and looks up every entry point, without initialising the library. The handle
// stays open for the life of the process once every entry point was found.
// Error: "cannot load libcurl: {the loader's message}".
tl::expected<CurlLibrary, std::string> open_curl_library(const char* file);

// The process's libcurl, opened and initialised: waits for the load `start_loading_curl`
// began, or loads here when none was begun. Every use of libcurl goes through it.
// Errors: those of `open_curl_library`, or "cannot initialise libcurl: {libcurl's message}".
const CurlLoad& curl_library();

}  // namespace quorl::http_client::detail

namespace quorl::http_client {

// Starts opening and initialising (curl_global_init) the system's libcurl on a thread of its
// own. Called at the top of main, once the signal mask every thread inherits is set; later calls
// do nothing.
void start_loading_curl();

// Waits for a load `start_loading_curl` began. main calls it before it returns: exit's handlers
// include OpenSSL's cleanup, which must not run while the load is still initialising OpenSSL.
void finish_loading_curl();

}  // namespace quorl::http_client
