#pragma once
// The page-cache check: when the page files have changed since the last start,
// the web engine's caches are deleted so that it cannot serve stale copies;
// the page's own storage (saved places) stays. The check itself is in
// detail/ui_cache.hpp.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace yolvara::app {

// The page files under `ui`: every file at any depth whose suffix (from the
// last dot of its name; a name whose only dot leads has none) is ".html",
// ".js" or ".css", case-sensitively; in ascending order of their paths,
// component by component, each component lower-cased.
std::vector<std::filesystem::path> page_files(const std::filesystem::path& ui);

// SHA-256 over each page file's path relative to `ui` ("/" between
// components, UTF-8) followed by its contents, in lowercase hex; nothing when
// a page file cannot be read.
std::optional<std::string> page_digest(const std::filesystem::path& ui);

// The engine cache folders inside the storage folder.
std::vector<std::filesystem::path> engine_cache_folders(const std::filesystem::path& storage);

}  // namespace yolvara::app
