// WinHTTP's form of the HTTP client: the system's proxy settings and
// certificate store, nothing to ship. One session per request, so requests on
// several threads share nothing. Redirects are followed here rather than by
// WinHTTP, so that the limit, the method rules, "https never goes back to
// http" and credentials kept from other hosts are the same as on every other
// system; time limits are applied to each wait, cut to what is left of the
// whole.
#include "yolvara/system/detail/http_common.hpp"
#include "yolvara/system/detail/url_reference.hpp"
#include "yolvara/system/http_client.hpp"
#include "yolvara/system/wide_text_windows.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yolvara::http::detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const ProgressCallback NO_PROGRESS;

struct CloseInternetHandle {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, CloseInternetHandle>;

std::string system_message(DWORD error) {
    wchar_t* text = nullptr;
    DWORD n = 0;
    if (error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST) {
        n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), error, 0,
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    }
    if (n == 0) {
        n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    }
    std::string message = n > 0 ? system::narrow(std::wstring_view(text, n)) : std::string();
    if (text != nullptr) LocalFree(text);
    message = std::string(trim(message));
    if (message.empty()) message = "WinHTTP error " + std::to_string(error);
    return message;
}

Failure failure_of(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case WSAECONNREFUSED:
            return Failure::connect;
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:  // some WinHTTP implementations pass the socket's own on
            return Failure::timeout;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
            return Failure::tls;
        default:
            return Failure::other;
    }
}

// The failure of the call just made, saying what it was doing and where.
[[noreturn]] void fail(const char* doing, const std::string& where) {
    const DWORD error = GetLastError();
    throw HttpError(failure_of(error), static_cast<int>(error),
                    std::string(doing) + " " + where + ": " + system_message(error));
}

bool is_plain_http(std::string_view url) {
    return url.size() >= 7 && iequals(url.substr(0, 7), "http://");
}

struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;   // with its query
    std::string origin;  // scheme://host:port, for messages

    // Whether both are the same scheme, host and port.
    bool same_origin(const Target& other) const {
        return secure == other.secure && port == other.port &&
               iequals(system::narrow(host), system::narrow(other.host));
    }
};

// `url`, which has no fragment, in the parts that WinHTTP's calls take.
Target crack(const std::string& url) {
    const bool secure = is_https(url);
    if (!secure && !is_plain_http(url)) {
        throw HttpError(Failure::other, 0, "Protocol not supported (only http and https): " + url);
    }
    const std::wstring wide = system::widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) ||
        parts.dwHostNameLength == 0) {
        throw HttpError(Failure::other, static_cast<int>(GetLastError()), "Bad URL: " + url);
    }
    Target t;
    t.secure = secure;
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    t.port = parts.nPort;
    t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (t.path.empty()) t.path = L"/";
    t.origin = std::string(secure ? "https://" : "http://") + system::narrow(t.host) + ":" +
               std::to_string(t.port);
    return t;
}

// Where a Location header points, taken against the URL that sent it.
std::string resolve(const std::string& from, const std::string& location) {
    std::string url = resolve_reference(from, location);
    if (!is_https(url) && !is_plain_http(url)) {
        throw HttpError(Failure::other, 0,
                        "Redirect to a protocol other than http(s) refused: " + location);
    }
    return url;
}

// The request headers as one block, each line ending in CRLF. Authorization
// and Cookie go only to the origin they were given for: a redirect elsewhere
// carries the rest, as libcurl does.
std::wstring header_block(const Headers& headers, bool with_credentials) {
    std::wstring block;
    for (const auto& h : headers) {
        if (!with_credentials && (iequals(h.name, "Authorization") || iequals(h.name, "Cookie"))) {
            continue;
        }
        // An empty value goes out as "Name:", with nothing after the colon.
        block += system::widen(h.name) + (h.value.empty() ? L":" : L": " + system::widen(h.value)) +
                 L"\r\n";
    }
    return block;
}

// The limits of one wait, cut to what is left of the whole request.
class Limits {
  public:
    explicit Limits(const Options& o) : _options(o), _start(Clock::now()) {}

    // Applies the limits to `request` before it is sent (name resolution,
    // connection, sending). A limit not set is no limit, as with libcurl, not
    // WinHTTP's own defaults.
    void apply(HINTERNET request, const std::string& where) const {
        const int connect = wait_or_infinite(bounded(_options.connect_timeout));
        const int wait = wait_or_infinite(each_wait());
        if (!WinHttpSetTimeouts(request, connect, connect, wait, wait)) {
            fail("Setting time limits for", where);
        }
        apply_to_response(request);
    }

    // Cuts the wait for the answer's head to what is left of the whole, once
    // the connection and the sending have taken their share.
    void apply_to_response(HINTERNET request) const {
        set_wait(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT);
    }

    // Cuts the next wait for body data to what is left of the whole.
    void apply_to_receive(HINTERNET request) const {
        set_wait(request, WINHTTP_OPTION_RECEIVE_TIMEOUT);
    }

    // One wait's limit in milliseconds; 0: no limit.
    int each_wait() const {
        int wait = 0;
        if (_options.idle_timeout.count() > 0) wait = clamp(_options.idle_timeout);
        if (stall_limited()) {
            const int stall =
                clamp(std::chrono::duration_cast<milliseconds>(_options.low_speed_time));
            wait = wait == 0 ? stall : std::min(wait, stall);
        }
        if (_options.total_timeout.count() > 0) {
            const int left = clamp(left_of_total());
            wait = wait == 0 ? left : std::min(wait, left);
        }
        return wait;
    }

    // Throws once the whole request has run past its total limit.
    void check_total(const std::string& where) const {
        if (_options.total_timeout.count() > 0 && left_of_total().count() <= 0) {
            throw HttpError(Failure::timeout, ERROR_WINHTTP_TIMEOUT,
                            "Operation timed out after " +
                                std::to_string(_options.total_timeout.count()) + " ms: " + where);
        }
    }

    // Counts received bytes; throws when the transfer ran below the stall
    // limit for the stall time.
    void received(std::size_t n, const std::string& where) {
        if (!stall_limited()) return;
        const auto now = Clock::now();
        if (!_window_started) {
            _window_started = true;
            _window_start = now;
            _window_bytes = 0;
        }
        _window_bytes += n;
        const auto elapsed = now - _window_start;
        if (elapsed < _options.low_speed_time) return;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        if (static_cast<double>(_window_bytes) / seconds <
            static_cast<double>(_options.low_speed_bytes_per_s)) {
            throw HttpError(
                Failure::timeout, ERROR_WINHTTP_TIMEOUT,
                "Operation too slow: less than " + std::to_string(_options.low_speed_bytes_per_s) +
                    " bytes/sec transferred the last " +
                    std::to_string(_options.low_speed_time.count()) + " seconds: " + where);
        }
        _window_start = now;
        _window_bytes = 0;
    }

  private:
    bool stall_limited() const {
        return _options.low_speed_bytes_per_s > 0 && _options.low_speed_time.count() > 0;
    }
    milliseconds left_of_total() const {
        return _options.total_timeout -
               std::chrono::duration_cast<milliseconds>(Clock::now() - _start);
    }
    static int clamp(milliseconds ms) {
        return static_cast<int>(std::clamp<long long>(ms.count(), 1, 0x7fffffff));
    }
    // WinHTTP's "no limit" (-1, INFINITE as a DWORD) for our 0.
    static int wait_or_infinite(int wait) { return wait == 0 ? -1 : wait; }
    void set_wait(HINTERNET request, DWORD option) const {
        DWORD wait = static_cast<DWORD>(wait_or_infinite(each_wait()));
        WinHttpSetOption(request, option, &wait, sizeof wait);
    }
    // A connect limit within what is left of the total; 0: none.
    int bounded(milliseconds connect) const {
        int limit = connect.count() > 0 ? clamp(connect) : 0;
        if (_options.total_timeout.count() > 0) {
            const int left = clamp(left_of_total());
            limit = limit == 0 ? left : std::min(limit, left);
        }
        return limit;
    }

    const Options& _options;
    Clock::time_point _start;
    bool _window_started = false;
    Clock::time_point _window_start;
    std::size_t _window_bytes = 0;
};

std::wstring query_text(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    text.resize(size / sizeof(wchar_t));
    return text;
}

// The final answer's headers, in the order received, values trimmed.
Headers response_headers(HINTERNET request) {
    const std::string raw = system::narrow(query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF));
    Headers out;
    std::size_t at = raw.find("\r\n");  // past the status line
    while (at != std::string::npos && at < raw.size()) {
        at += 2;
        const std::size_t end = raw.find("\r\n", at);
        const std::string_view line = std::string_view(raw).substr(
            at, end == std::string::npos ? std::string::npos : end - at);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            out.push_back({std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1)))});
        }
        at = end;
    }
    return out;
}

// Whether `target` is this computer (127.0.0.0/8, ::1 or localhost).
bool is_loopback(const Target& target) {
    const std::string host = system::narrow(target.host);
    return iequals(host, "localhost") || host == "[::1]" || host == "::1" ||
           host.rfind("127.", 0) == 0;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Response perform(const std::string& first_url, const std::string* first_body,
                 const Headers& headers, const Options& options) {
    for (const auto& h : headers) check_header(h);
    if (first_body != nullptr && first_body->size() > MAXDWORD) {
        throw HttpError(Failure::other, ERROR_INVALID_PARAMETER,
                        "POST body over 4 GiB not supported: " + first_url);
    }
    // The fragment names a part of the answer and is never sent.
    std::string url(without_fragment(first_url));
    const Target first = crack(url);

    const std::wstring agent = system::widen(options.user_agent);
    // No agent name: WinHTTP then sends no User-Agent header. This computer's
    // own services are reached directly; anything else through the proxy the
    // system is set to use.
    Internet session(WinHttpOpen(
        agent.empty() ? nullptr : agent.c_str(),
        is_loopback(first) ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        // Before Windows 8.1: the proxy configured for WinHTTP.
        session.reset(WinHttpOpen(agent.empty() ? nullptr : agent.c_str(),
                                  WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session) fail("Opening an HTTP session for", url);

    Limits limits(options);
    const std::string* body = first_body;
    for (long redirects = 0;; ++redirects) {
        const Target target = crack(url);
        if (first.secure && !target.secure) {
            throw HttpError(Failure::other, 0, "Redirect from https to http refused: " + url);
        }
        limits.check_total(url);
        Internet connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
        if (!connection) fail("Cannot connect to", target.origin);
        Internet request(WinHttpOpenRequest(connection.get(), body ? L"POST" : L"GET",
                                            target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            target.secure ? WINHTTP_FLAG_SECURE : 0));
        if (!request) fail("Cannot open a request to", url);
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
        // One connection per request, closed with it, as the other stack
        // does: none lingers in a pool after the call has returned.
        DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive,
                         sizeof no_keep_alive);
        limits.apply(request.get(), url);
        // Added, not replaced: a name given twice is sent twice.
        const std::wstring extra = header_block(headers, target.same_origin(first));
        if (!extra.empty() &&
            !WinHttpAddRequestHeaders(request.get(), extra.c_str(),
                                      static_cast<DWORD>(extra.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
            fail("Cannot add the request headers for", url);
        }
        const DWORD body_size = body ? static_cast<DWORD>(body->size()) : 0;
        if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                body && !body->empty() ? const_cast<char*>(body->data()) : nullptr,
                                body_size, body_size, 0)) {
            fail("Cannot connect to", target.origin);
        }
        limits.check_total(url);
        limits.apply_to_response(request.get());
        if (!WinHttpReceiveResponse(request.get(), nullptr)) fail("No answer from", url);

        Response response;
        DWORD status = 0;
        DWORD size = sizeof status;
        if (!WinHttpQueryHeaders(
                request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            fail("No status in the answer from", url);
        }
        response.status = static_cast<long>(status);
        response.headers = response_headers(request.get());

        if (options.max_redirects > 0 && is_redirect(response.status)) {
            if (const auto location = response.header("Location")) {
                if (redirects >= options.max_redirects) {
                    throw HttpError(Failure::other, 0,
                                    "Maximum (" + std::to_string(options.max_redirects) +
                                        ") redirects followed: " + url);
                }
                // 301, 302 and 303 go on as a GET; 307 and 308 send the body again.
                if (response.status <= 303) body = nullptr;
                url = resolve(url, *location);
                continue;
            }
        }

        const std::wstring length = query_text(request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
        std::optional<std::uint64_t> total;
        if (!length.empty()) {
            const long long declared = std::wcstoll(length.c_str(), nullptr, 10);
            if (declared >= 0) total = static_cast<std::uint64_t>(declared);
            if (declared > 0) {
                response.body.reserve(
                    static_cast<std::size_t>(std::min<long long>(declared, MAX_RESERVE_BYTES)));
            }
        }
        // Only a successful answer's body is reported.
        const bool successful = response.status >= 200 && response.status <= 299;
        BodyProgress progress(successful ? options.progress : NO_PROGRESS);
        // Each read takes what has arrived, so the limits are checked as
        // soon as any data comes rather than once a whole buffer is full.
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            limits.check_total(url);
            limits.apply_to_receive(request.get());
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(request.get(), &available)) {
                fail("Receiving the answer from", url);
            }
            if (available == 0) break;  // the end of the body
            DWORD got = 0;
            if (!WinHttpReadData(request.get(), chunk.data(),
                                 std::min(available, static_cast<DWORD>(chunk.size())), &got)) {
                fail("Receiving the answer from", url);
            }
            if (got == 0) break;
            response.body.append(chunk.data(), got);
            limits.received(got, url);
            progress.update(response.body.size(), total);
        }
        progress.finish(response.body.size());
        return response;
    }
}

}  // namespace yolvara::http::detail
