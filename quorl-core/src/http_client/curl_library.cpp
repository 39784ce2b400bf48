/*
 * Opens libcurl with dlopen, fills a table of function pointers and initialises the library, once
 * per process. start_loading_curl does so on a thread and curl_library in place; both claim the
 * same once flag, so one of them loads. The result may be read only after join_load, which makes
 * the thread's write visible.
 */
#include "http_client/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <thread>

namespace quorl::http_client::detail {
namespace {

std::string loader_error() {
  const char* text = ::dlerror();
  return std::string("cannot load libcurl: ") + (text != nullptr ? text : "unknown error");
}

CurlLoad load_and_initialise() {
  static std::optional<CurlLibrary> library;
  auto opened = open_curl_library("libcurl.so.4");
  if (!opened) return tl::unexpected(std::move(opened.error()));
  const CURLcode code = opened->global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return tl::unexpected(std::string("cannot initialise libcurl: ") + opened->easy_strerror(code));
  }
  // Kept in a static because callers hold the returned pointer for the life of the process.
  library = *opened;
  return &*library;
}

// The load begun by start_loading_curl. A thread never waited for (the run ended before its
// first request) is joined when the process exits.
struct Loader {
  std::once_flag started;
  std::once_flag finished;
  std::thread thread;
  std::optional<CurlLoad> result;

  ~Loader() {
    if (thread.joinable()) thread.join();
  }
};

Loader& loader() {
  static Loader instance;
  return instance;
}

void join_load(Loader& state) {
  // Joining one thread from two callers is undefined, so one joins and the others wait. The flag
  // is spent even when there is no thread, so a load must be begun before the first wait.
  std::call_once(state.finished, [&state] {
    if (state.thread.joinable()) state.thread.join();
  });
}

}  // namespace

tl::expected<CurlLibrary, std::string> open_curl_library(const char* file) {
  // RTLD_NOW makes an unresolved symbol fail here, not at a later call.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return tl::unexpected(loader_error());
  CurlLibrary library;
  bool complete = true;
// Lookups stop at the first missing symbol, so dlerror still describes that one.
#define QUORL_CURL_LOOKUP(name)                                      \
  if (complete) {                                                    \
    void* symbol = ::dlsym(handle, "curl_" #name);                   \
    complete = symbol != nullptr;                                    \
    library.name = reinterpret_cast<decltype(library.name)>(symbol); \
  }
  QUORL_CURL_FUNCTIONS(QUORL_CURL_LOOKUP)
#undef QUORL_CURL_LOOKUP
  if (!complete) {
    // Read before dlclose, which may replace the message.
    std::string error = loader_error();
    ::dlclose(handle);
    return tl::unexpected(std::move(error));
  }
  return library;
}

const CurlLoad& curl_library() {
  Loader& state = loader();
  std::call_once(state.started, [&state] { state.result = load_and_initialise(); });
  join_load(state);
  return *state.result;
}

}  // namespace quorl::http_client::detail

namespace quorl::http_client {

void start_loading_curl() {
  detail::Loader& state = detail::loader();
  std::call_once(state.started, [&state] {
    state.thread = std::thread([&state] { state.result = detail::load_and_initialise(); });
  });
}

void finish_loading_curl() { detail::join_load(detail::loader()); }

}  // namespace quorl::http_client
