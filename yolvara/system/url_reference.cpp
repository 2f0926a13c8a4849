#include "yolvara/system/detail/url_reference.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace yolvara::http::detail {
namespace {

// A URL or reference cut into its parts; absent and empty differ ("http:x"
// has no authority, "http:///x" an empty one).
struct Parts {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
};

bool is_scheme(std::string_view text) {
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text.front())) &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                      c == '.';
           });
}

Parts split(std::string_view url) {
    url = without_fragment(url);
    Parts parts;
    // A scheme ends at the first colon, if that comes before any "/" or "?".
    if (const auto colon = url.find(':'); colon != std::string_view::npos &&
                                          colon < url.find_first_of("/?") &&
                                          is_scheme(url.substr(0, colon))) {
        parts.scheme = url.substr(0, colon);
        url.remove_prefix(colon + 1);
    }
    if (url.substr(0, 2) == "//") {
        url.remove_prefix(2);
        const auto end = std::min(url.find_first_of("/?"), url.size());
        parts.authority = url.substr(0, end);
        url.remove_prefix(end);
    }
    const auto question = url.find('?');
    parts.path = url.substr(0, question);
    if (question != std::string_view::npos) parts.query = url.substr(question + 1);
    return parts;
}

// Drops the last segment written to `out`, with the "/" before it.
void drop_last_segment(std::string& out) {
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
}

// The path with its "." and ".." segments taken out; ".." never climbs above
// the root.
std::string remove_dot_segments(std::string_view path) {
    std::string in(path);
    std::string out;
    std::size_t at = 0;
    while (at < in.size()) {
        const std::string_view rest = std::string_view(in).substr(at);
        if (rest.substr(0, 3) == "../") {
            at += 3;
        } else if (rest.substr(0, 2) == "./") {
            at += 2;
        } else if (rest.substr(0, 3) == "/./") {
            at += 2;  // leaves "/..."
        } else if (rest == "/.") {
            in.replace(at, 2, "/");
        } else if (rest.substr(0, 4) == "/../") {
            at += 3;
            drop_last_segment(out);
        } else if (rest == "/..") {
            in.replace(at, 3, "/");
            drop_last_segment(out);
        } else if (rest == "." || rest == "..") {
            at = in.size();
        } else {
            // The first segment, with the "/" before it, moves to the output.
            auto end = in.find('/', rest.front() == '/' ? at + 1 : at);
            if (end == std::string::npos) end = in.size();
            out.append(in, at, end - at);
            at = end;
        }
    }
    return out;
}

// Base's folder (all of its path up to its last "/") followed by `path`.
std::string merge(const Parts& base, std::string_view path) {
    std::string merged;
    if (base.authority && base.path.empty()) {
        merged = "/";
    } else if (const auto slash = base.path.rfind('/'); slash != std::string_view::npos) {
        merged = base.path.substr(0, slash + 1);
    }
    merged += path;
    return merged;
}

}  // namespace

std::string_view without_fragment(std::string_view url) {
    return url.substr(0, url.find('#'));
}

std::string resolve_reference(std::string_view base_url, std::string_view reference) {
    const Parts ref = split(reference);
    const Parts base = split(base_url);
    std::string_view scheme = base.scheme.value_or("");
    std::optional<std::string_view> authority = base.authority;
    std::string path;
    std::optional<std::string_view> query = ref.query;
    if (ref.scheme) {
        scheme = *ref.scheme;
        authority = ref.authority;
        path = remove_dot_segments(ref.path);
    } else if (ref.authority) {
        authority = ref.authority;
        path = remove_dot_segments(ref.path);
    } else if (ref.path.empty()) {
        path = std::string(base.path);
        if (!ref.query) query = base.query;
    } else if (ref.path.front() == '/') {
        path = remove_dot_segments(ref.path);
    } else {
        path = remove_dot_segments(merge(base, ref.path));
    }

    std::string url(scheme);
    url += ':';
    if (authority) {
        url += "//";
        url += *authority;
    }
    url += path;
    if (query) {
        url += '?';
        url += *query;
    }
    return url;
}

}  // namespace yolvara::http::detail
