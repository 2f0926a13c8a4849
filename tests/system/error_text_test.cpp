// System errors as the page shows them: a Turkish sentence for each common
// cause, the system's own text after it in parentheses.
#include "yolvara/system/error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#if defined(_WIN32)
#include <windows.h>
#include <winsock2.h>  // before windows.h, as the test headers include it too
#endif

namespace yolvara::system {
namespace {

// Builds the text a row expects, for instance "diskte yer kalmadı (No space left on device)". The
// part in parentheses comes from the error code at run time, because the wording of message()
// differs between platforms.
std::string with_detail(const std::string& sentence, const std::error_code& error) {
    return sentence + " (" + error.message() + ")";
}

// The first rows carry codes of the generic category, the later ones codes of the system category
// with the platform's own numbers. error_text has to find the same sentence for a cause in either.
// Several causes may share a sentence: permission_denied and operation_not_permitted both give
// "erişim izni yok". The I/O errors get the general "sistem hatası", and there the detail in
// parentheses is what tells the reader more.
TEST(ErrorText, CommonCausesInTurkishWithTheSystemsTextAfter) {
    const struct {
        std::error_code error;
        const char* sentence;
    } rows[] = {
        {std::make_error_code(std::errc::no_such_file_or_directory),
         "dosya ya da klasör bulunamadı"},
        {std::make_error_code(std::errc::permission_denied), "erişim izni yok"},
        {std::make_error_code(std::errc::operation_not_permitted), "erişim izni yok"},
        {std::make_error_code(std::errc::no_space_on_device), "diskte yer kalmadı"},
        {std::make_error_code(std::errc::read_only_file_system), "disk yalnızca okunabilir"},
        {std::make_error_code(std::errc::file_too_large), "dosya çok büyük"},
        {std::make_error_code(std::errc::is_a_directory), "bu bir klasör, dosya değil"},
        {std::make_error_code(std::errc::io_error), "sistem hatası"},
    // The system's own codes, as its file calls report them.
#if defined(_WIN32)
        {{ERROR_FILE_NOT_FOUND, std::system_category()}, "dosya ya da klasör bulunamadı"},
        {{ERROR_PATH_NOT_FOUND, std::system_category()}, "dosya ya da klasör bulunamadı"},
        {{ERROR_ACCESS_DENIED, std::system_category()}, "erişim izni yok"},
        {{ERROR_DISK_FULL, std::system_category()}, "diskte yer kalmadı"},
        {{ERROR_WRITE_PROTECT, std::system_category()}, "disk yalnızca okunabilir"},
        {{ERROR_FILE_TOO_LARGE, std::system_category()}, "dosya çok büyük"},
        {{ERROR_NOT_READY, std::system_category()}, "sistem hatası"},
#else
        {{ENOENT, std::system_category()}, "dosya ya da klasör bulunamadı"},
        {{EACCES, std::system_category()}, "erişim izni yok"},
        {{EDQUOT, std::system_category()}, "diskte yer kalmadı"},
        {{EROFS, std::system_category()}, "disk yalnızca okunabilir"},
        {{EIO, std::system_category()}, "sistem hatası"},
#endif
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const auto& r : rows) {
        EXPECT_EQ(error_text(r.error), with_detail(r.sentence, r.error)) << r.error.message();
    }
}

}  // namespace
}  // namespace yolvara::system
