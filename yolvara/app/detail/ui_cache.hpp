#pragma once
// The page-cache check that the application runs before its window loop; its
// parts (page files, digest, cache folders) are in ui_cache.hpp.
#include <filesystem>

namespace yolvara::app::detail {

// Compares the digest with the marker `ui.hash` in `storage`; when they
// differ (or the marker is missing or unreadable) deletes the engine cache
// folders, ignoring every error, creates `storage` and replaces the marker in
// one step (64 lowercase hex digits, no line end; system::replace_file). True
// when the caches were cleared.
bool _clear_stale_ui_cache(const std::filesystem::path& ui, const std::filesystem::path& storage);

}  // namespace yolvara::app::detail
