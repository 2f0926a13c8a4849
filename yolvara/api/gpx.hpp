#pragma once
// The page calls that move routes between the page and GPX files, through the
// window's file dialogs. Stateless; each blocks its page-call thread while
// its dialog is open.
#include "yolvara/api/window_shell.hpp"

#include <string>

namespace yolvara::api {

inline constexpr const char* GPX_FILTER = "GPX dosyası (*.gpx)";
inline constexpr const char* GPX_SUGGESTED_NAME = "yolvara-rota.gpx";
inline constexpr const char* GPX_DEFAULT_TRACK_NAME = "Yolvara rotası";
inline constexpr const char* GPX_READ_FAILED = "GPX okunamadı: ";
inline constexpr const char* GPX_NO_ROUTE = "Dosyada rota bulunamadı.";

// Asks for a file and reads its route: {"ok": true, "points": [[lat, lon],
// ...], "name"}; {"ok": false} when cancelled; {"ok": false, "message"} when
// the file is unreadable or holds fewer than 2 points.
Json gpx_import(WindowShell& window);

// Asks for a file name and writes `points` (the first two numbers of each
// element) as one GPX track named `name`: {"ok": true, "path"}, or {"ok":
// false} when cancelled. Throws std::invalid_argument for a malformed point
// and std::runtime_error when the file cannot be written.
Json gpx_export(WindowShell& window, const Json& points,
                const std::string& name = GPX_DEFAULT_TRACK_NAME);

}  // namespace yolvara::api
