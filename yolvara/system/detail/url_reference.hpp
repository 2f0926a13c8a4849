#pragma once
// Where a redirect leads: a Location value taken against the URL that sent it,
// as browsers and libcurl take it. WinHTTP follows no redirect for us (we count
// them ourselves), so its stack resolves them here.
#include <string>
#include <string_view>

namespace yolvara::http::detail {

// The absolute URL that `reference` names when found at `base` (an absolute
// URL): a relative path is taken from base's folder, "." and ".." segments
// are removed, an empty reference or one of only "?query" keeps base's path,
// and the fragment ("#...") of either is dropped, since it is never sent.
// Percent escapes are kept as they are.
std::string resolve_reference(std::string_view base, std::string_view reference);

// `url` without its fragment.
std::string_view without_fragment(std::string_view url);

}  // namespace yolvara::http::detail
