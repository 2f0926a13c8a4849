#pragma once
// A system error as the user reads it: a Turkish sentence for the common
// causes, the system's own text kept only as a detail at the end, in
// parentheses. Every text that carries a system error to the page uses it.
#include <optional>
#include <string>
#include <system_error>

namespace yolvara::system {

// "dosya ya da klasör bulunamadı (No such file or directory)"; a cause
// without a sentence of its own reads "sistem hatası (<system text>)".
// Lower case, to follow a colon: "GPX okunamadı: <text>".
std::string error_text(const std::error_code& error);

namespace detail {
// The portable condition of a code of the system's own category (errno
// values on POSIX, Windows error codes on Windows); nothing for codes
// without one.
std::optional<std::errc> _errc_of_system_code(int code);
}  // namespace detail

}  // namespace yolvara::system
