#pragma once
// What both HTTP stacks share: header checks and text helpers, and the one
// request that each stack's file implements.
#include "yolvara/system/http_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yolvara::http::detail {

// Reservations from a declared Content-Length stop here; a lying server can
// make us reserve no more than this, a larger body still grows as it arrives.
constexpr std::int64_t MAX_RESERVE_BYTES = std::int64_t{1} << 30;

bool iequals(std::string_view a, std::string_view b);
std::string_view trim(std::string_view s);
// Throws std::invalid_argument for a header that could split the request.
void check_header(const Header& h);
// Whether `url` starts with "https://", in any case.
bool is_https(std::string_view url);

// The reports to Options::progress of one answer's body, by the same rules
// on every HTTP stack: a call whenever the count has grown, then the whole.
class BodyProgress {
  public:
    explicit BodyProgress(const ProgressCallback& callback) : _callback(callback) {}

    bool wanted() const { return static_cast<bool>(_callback); }

    // `done` bytes of the body are in; `total` is the declared length.
    void update(std::uint64_t done, std::optional<std::uint64_t> total) {
        if (!_callback || (_reported && done == _done && total == _total)) return;
        _reported = true;
        _done = done;
        _total = total;
        _callback(done, total);
    }

    // The whole body is in: its size as done and total, unless just reported.
    void finish(std::uint64_t size) { update(size, size); }

  private:
    const ProgressCallback& _callback;
    bool _reported = false;
    std::uint64_t _done = 0;
    std::optional<std::uint64_t> _total;
};

// One request: GET when `body` is null, otherwise POST of exactly `*body`.
Response perform(const std::string& url, const std::string* body, const Headers& headers,
                 const Options& options);

}  // namespace yolvara::http::detail
