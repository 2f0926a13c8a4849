#pragma once
// The page-cache check: when the page files have changed since the last start,
// the web engine's caches are deleted so that it cannot serve stale copies;
// the page's own storage (saved places) stays.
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

// Compares the digest with the marker `ui.hash` in `storage`; when they
// differ (or the marker is missing or unreadable) deletes the engine cache
// folders, ignoring every error, creates `storage` and writes the new marker
// (64 lowercase hex digits, no line end). True when the caches were cleared.
bool _clear_stale_ui_cache(const std::filesystem::path& ui, const std::filesystem::path& storage);

}  // namespace yolvara::app
