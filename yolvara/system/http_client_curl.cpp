// libcurl's form of the HTTP client (every system but Windows), initialised
// on the first request.
#include "yolvara/system/detail/http_common.hpp"
#include "yolvara/system/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace yolvara::http::detail {
namespace {

Failure failure_of(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return Failure::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return Failure::tls;
        default:
            return Failure::other;
    }
}

// libcurl's global initialisation, once per process before the first handle;
// a failed one is tried again by the next request (call_once runs again
// after a throw).
void initialise_curl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
            throw HttpError(
                Failure::other, rc,
                std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc));
        }
    });
}

struct Transfer {
    explicit Transfer(const ProgressCallback& callback) : body_progress(callback) {}

    CURL* curl = nullptr;
    Response response;
    bool reserved = false;
    std::exception_ptr failure;  // thrown inside a callback, rethrown after the transfer

    // The wait for data (Options::idle_timeout); its clock starts once connected.
    std::chrono::milliseconds idle_timeout{0};
    bool connected = false;
    curl_off_t moved = -1;  // bytes down and up at the last progress call
    std::chrono::steady_clock::time_point last_moved;
    bool idle_expired = false;

    BodyProgress body_progress;  // Options::progress
};

bool successful(long status) {
    return status >= 200 && status <= 299;
}

// Reports the body received so far, once the final answer's body flows.
void report_body(Transfer& t) {
    if (t.response.body.empty()) return;
    long status = 0;
    if (curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        !successful(status)) {
        return;
    }
    curl_off_t length = -1;
    std::optional<std::uint64_t> total;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
        total = static_cast<std::uint64_t>(length);
    }
    t.body_progress.update(t.response.body.size(), total);
}

// Progress, about once a second and whenever bytes move: reports the body to
// the caller, and ends the transfer once a single wait for data has run past
// the idle time-out.
int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total,
                curl_off_t up_now) {
    (void)down_total;
    (void)up_total;
    auto& t = *static_cast<Transfer*>(user);
    if (t.body_progress.wanted()) {
        try {
            report_body(t);
        } catch (...) {
            t.failure = std::current_exception();
            return 1;  // aborts the transfer
        }
    }
    if (t.idle_timeout.count() <= 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (!t.connected) {
        curl_off_t connect_us = 0;
        if (curl_easy_getinfo(t.curl, CURLINFO_CONNECT_TIME_T, &connect_us) != CURLE_OK ||
            connect_us <= 0) {
            return 0;  // still connecting: the connect time-out rules
        }
        t.connected = true;
        t.last_moved = now;
    }
    if (const curl_off_t moved = down_now + up_now; moved != t.moved) {
        t.moved = moved;
        t.last_moved = now;
        return 0;
    }
    if (now - t.last_moved < t.idle_timeout) return 0;
    t.idle_expired = true;
    return 1;  // aborts the transfer
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        const std::string_view line(data, n);
        // Every status line starts a new answer (redirects, 1xx): only the
        // headers of the final answer are kept.
        if (line.rfind("HTTP/", 0) == 0) {
            t.response.headers.clear();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            t.response.headers.push_back({std::string(trim(line.substr(0, colon))),
                                          std::string(trim(line.substr(colon + 1)))});
        }
    } catch (...) {
        t.failure = std::current_exception();
        return 0;
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        if (!t.reserved) {
            t.reserved = true;
            curl_off_t length = -1;
            if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length > 0) {
                t.response.body.reserve(
                    static_cast<size_t>(std::min<curl_off_t>(length, MAX_RESERVE_BYTES)));
            }
        }
        t.response.body.append(data, n);
    } catch (...) {
        t.failure = std::current_exception();
        return 0;
    }
    return n;
}

template <typename T>
void set(CURL* curl, CURLoption option, T value) {
    if (const CURLcode rc = curl_easy_setopt(curl, option, value); rc != CURLE_OK) {
        throw HttpError(failure_of(rc), rc, curl_easy_strerror(rc));
    }
}

}  // namespace

Response perform(const std::string& url, const std::string* body, const Headers& headers,
                 const Options& options) {
    initialise_curl();

    std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, curl_slist_free_all);
    const auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        list.release();
        list.reset(grown);
    };
    const bool accept_given = std::any_of(
        headers.begin(), headers.end(), [](const Header& h) { return iequals(h.name, "Accept"); });
    // "Accept:" with nothing after it removes the header libcurl would add.
    if (!accept_given) append("Accept:");
    for (const auto& h : headers) {
        check_header(h);
        // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
        append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }

    // Declared before the handle so that they outlive it.
    Transfer transfer(options.progress);
    char error[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw HttpError(Failure::other, CURLE_FAILED_INIT, "curl_easy_init failed");
    CURL* curl = handle.get();
    transfer.curl = curl;

    set(curl, CURLOPT_URL, url.c_str());
    if (body == nullptr) {
        set(curl, CURLOPT_HTTPGET, 1L);
    } else {
        // Sized explicitly: a body may hold NUL bytes.
        set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        set(curl, CURLOPT_POSTFIELDS, body->data());
    }
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_ERRORBUFFER, error);
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may not leave https for plain http.
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
    set(curl, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
    set(curl, CURLOPT_MAXREDIRS, options.max_redirects);
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (list) set(curl, CURLOPT_HTTPHEADER, list.get());
    if (options.connect_timeout.count() > 0) {
        set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    }
    if (options.total_timeout.count() > 0) {
        set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    }
    if (options.low_speed_bytes_per_s > 0 && options.low_speed_time.count() > 0) {
        set(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes_per_s));
        set(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    }
    if (options.idle_timeout.count() > 0 || options.progress) {
        transfer.idle_timeout = options.idle_timeout;
        set(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
        set(curl, CURLOPT_XFERINFODATA, &transfer);
        set(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (!options.user_agent.empty()) set(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    set(curl, CURLOPT_HEADERFUNCTION, &on_header);
    set(curl, CURLOPT_HEADERDATA, &transfer);
    set(curl, CURLOPT_WRITEFUNCTION, &on_body);
    set(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode rc = curl_easy_perform(curl);
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.idle_expired) {
        throw HttpError(Failure::timeout, CURLE_OPERATION_TIMEDOUT,
                        "No data for " + std::to_string(options.idle_timeout.count()) + " ms");
    }
    if (rc != CURLE_OK) {
        throw HttpError(failure_of(rc), rc, error[0] != '\0' ? error : curl_easy_strerror(rc));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    if (successful(transfer.response.status)) {
        transfer.body_progress.finish(transfer.response.body.size());
    }
    return std::move(transfer.response);
}

}  // namespace yolvara::http::detail
