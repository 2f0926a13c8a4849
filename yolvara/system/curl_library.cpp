/*
 * Loads libcurl at run time and hands out one process-wide table of its functions. The first call
 * of curl_library runs open_curl, which opens the library, fills the table through resolve and
 * then initialises libcurl; later calls return the same table. Failures are thrown, so a caller
 * that gets the reference has a complete table.
 */
#include "yolvara/system/curl_library.hpp"

#include "yolvara/system/dynamic_library.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

namespace yolvara::system {
namespace {

// Fn is deduced from the field passed in, so the cast takes that field's signature; nothing checks
// it against the symbol.
template <typename Fn>
void resolve(DynamicLibrary& library, const char* name, Fn& fn) {
    void* symbol = library.symbol(name);
    if (symbol == nullptr) throw std::runtime_error(std::string("libcurl lacks ") + name);
    fn = reinterpret_cast<Fn>(symbol);
}

CurlLibrary open_curl() {
    DynamicLibrary library("libcurl.so.4");
    if (!library.is_open()) {
        const std::string& why = library.error();
        throw std::runtime_error("libcurl cannot be loaded: " + (why.empty() ? "unknown" : why));
    }
    // The library stays loaded for the life of the process, even when a
    // symbol is missing below.
    library.keep_loaded();
    CurlLibrary lib{};
    resolve(library, "curl_global_init", lib.global_init);
    resolve(library, "curl_easy_init", lib.easy_init);
    resolve(library, "curl_easy_setopt", lib.easy_setopt);
    resolve(library, "curl_easy_getinfo", lib.easy_getinfo);
    resolve(library, "curl_easy_perform", lib.easy_perform);
    resolve(library, "curl_easy_cleanup", lib.easy_cleanup);
    resolve(library, "curl_easy_strerror", lib.easy_strerror);
    resolve(library, "curl_slist_append", lib.slist_append);
    resolve(library, "curl_slist_free_all", lib.slist_free_all);
    resolve(library, "curl_url", lib.url);
    resolve(library, "curl_url_cleanup", lib.url_cleanup);
    resolve(library, "curl_url_set", lib.url_set);
    resolve(library, "curl_url_get", lib.url_get);
    resolve(library, "curl_free", lib.free);
    // Comes after the lookups, so a missing symbol throws before libcurl is initialised, and
    // easy_strerror is ready for the message.
    if (const CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        throw std::runtime_error(std::string("libcurl initialisation failed: ") +
                                 lib.easy_strerror(rc));
    }
    return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
    // A failed load is retried by the next caller: call_once runs again after a throw.
    static std::once_flag once;
    static CurlLibrary lib{};
    // Threads arriving together wait for one load; lib is assigned only when open_curl returns, so
    // a throw leaves it zeroed.
    std::call_once(once, [] { lib = open_curl(); });
    return lib;
}

}  // namespace yolvara::system
