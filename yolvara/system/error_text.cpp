/*
 * Builds the user's text in two steps: the code is mapped to a portable condition, and the
 * condition picks a Turkish sentence. The system's own message is then appended. Codes of the
 * system category go through the platform's _errc_of_system_code, those of other categories
 * through their default condition. A code that yields no condition still gets the general
 * sentence.
 */
#include "yolvara/system/error_text.hpp"

namespace yolvara::system {
namespace {

std::optional<std::errc> condition_of(const std::error_code& error) {
    if (error.category() == std::system_category())
        return detail::_errc_of_system_code(error.value());
    const std::error_condition condition = error.default_error_condition();
    // Only a generic condition's number is an errc value; in another category the same number can
    // mean something else.
    if (condition.category() == std::generic_category()) return std::errc(condition.value());
    return std::nullopt;
}

const char* sentence_for(std::optional<std::errc> condition) {
    if (!condition) return "sistem hatası";
    switch (*condition) {
        case std::errc::no_such_file_or_directory:
            return "dosya ya da klasör bulunamadı";
        case std::errc::permission_denied:
        case std::errc::operation_not_permitted:
            return "erişim izni yok";
        case std::errc::no_space_on_device:
            return "diskte yer kalmadı";
        case std::errc::read_only_file_system:
            return "disk yalnızca okunabilir";
        case std::errc::file_too_large:
            return "dosya çok büyük";
        case std::errc::is_a_directory:
            return "bu bir klasör, dosya değil";
        default:
            return "sistem hatası";
    }
}

}  // namespace

std::string error_text(const std::error_code& error) {
    std::string text = sentence_for(condition_of(error));
    const std::string detail = error.message();
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

}  // namespace yolvara::system
