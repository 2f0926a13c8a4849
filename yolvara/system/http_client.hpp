#pragma once
// The one HTTP GET and POST helper of the application, certificates verified,
// only http and https (redirects included): libcurl with one easy handle per
// request (http_client_curl.cpp), or on Windows the system's WinHTTP with its
// proxy settings and certificate store (http_client_windows.cpp).
// Safe to call from any number of threads at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace yolvara::http {

// How far the body of an answer has come: bytes received so far, and the
// total when the answer declared its length. See Options::progress.
using ProgressCallback =
    std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// Limits and extras of one request; a zero or empty member means "not set".
struct Options {
    std::chrono::milliseconds connect_timeout{0};  // until the connection stands
    std::chrono::milliseconds total_timeout{0};    // whole request; avoid for large downloads
    // Stall limit: the transfer fails once it has run below `low_speed_bytes_per_s`
    // for `low_speed_time`; a download that keeps flowing is never cut off.
    std::int64_t low_speed_bytes_per_s = 0;
    std::chrono::seconds low_speed_time{0};
    // Each wait for data, once connected: the transfer fails when nothing has
    // arrived (or gone out) for this long, however long the whole may take.
    // Checked about once a second, so it ends within a second after it passes.
    std::chrono::milliseconds idle_timeout{0};
    std::string user_agent;  // no User-Agent is sent unless one is given
    long max_redirects = 5;  // 0: redirects are not followed but returned as they are
    // Called on the requesting thread as the body of a successful (2xx) final
    // answer arrives, whenever the count has grown; never for the body of a
    // redirect or of a failure. Once the whole body is in, a last call gives
    // its size as both `done` and `total`, a length that was not declared
    // (chunked, or up to the close) included. An exception it throws ends the
    // request and passes on to the caller.
    ProgressCallback progress;
};

struct Response {
    long status = 0;
    Headers headers;   // of the final answer, in the order received, values trimmed
    std::string body;  // the whole body; move it out rather than copying a large payload

    // Value of the first header named `name`, matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// What kept an answer from coming.
enum class Failure {
    connect,  // no connection: the name did not resolve, or nothing listens there
    timeout,  // a time limit passed (connect, total, stall or idle)
    tls,      // the TLS handshake failed, e.g. a certificate that is not trusted
    other,    // anything else: a broken transfer, too many redirects, a bad address
};

// No answer at all. what() is the HTTP stack's own message; system_code() its
// own error number (a CURLcode, or a Windows error), for diagnostics only.
class HttpError : public std::runtime_error {
  public:
    HttpError(Failure failure, int system_code, const std::string& message)
        : std::runtime_error(message), _failure(failure), _system_code(system_code) {}
    Failure failure() const noexcept { return _failure; }
    int system_code() const noexcept { return _system_code; }

  private:
    Failure _failure;
    int _system_code;
};

// GET `url` with exactly the given request headers added to the Host header
// (no default "Accept: */*" is sent; give an Accept header where a server
// needs one). A header with an empty value is sent empty. Throws
// std::invalid_argument for a header name or value that could split the
// request (CR, LF, NUL, or a colon in the name), HttpError when no answer comes.
Response get(const std::string& url, const Headers& headers = {}, const Options& options = {});

// POST `body` as it is (no form encoding) to `url`, with the same rules as
// get; give its Content-Type among `headers`. A 301/302/303 redirect turns
// into a GET; a 307/308 posts the body again.
Response post(const std::string& url, const std::string& body, const Headers& headers = {},
              const Options& options = {});

}  // namespace yolvara::http
