// Windows form of the file replacement: CreateFileW(CREATE_NEW),
// FlushFileBuffers, MoveFileExW with REPLACE_EXISTING and WRITE_THROUGH (a
// folder cannot be flushed there; the write-through move stands for it); a
// process's life through OpenProcess. The new file takes the folder's
// permissions, as any new file there would.
#include "yolvara/system/atomic_file.hpp"

#include "yolvara/system/utf8_path.hpp"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace yolvara::system {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_last_error(const fs::path& path) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            utf8_from_path(path));
}

// Names already taken are astronomically rare; a few tries settle them.
constexpr int CREATE_TRIES = 8;

// The most one WriteFile call is given.
constexpr std::size_t WRITE_CHUNK = std::size_t{1} << 30;

}  // namespace

struct FileReplacement::Native {
    HANDLE file = INVALID_HANDLE_VALUE;
};

FileReplacement::FileReplacement(fs::path target, const TemporaryNaming& naming)
    : _target(std::move(target)), _native(std::make_unique<Native>()) {
    if (_target.filename().empty()) {
        throw std::system_error(ERROR_INVALID_NAME, std::system_category(),
                                utf8_from_path(_target));
    }
    for (int attempt = 0;; ++attempt) {
        _temporary = temporary_beside(_target, naming);
        // Not shared for deleting: a sweep in another process cannot remove
        // it while it is being written.
        _native->file = CreateFileW(_temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (_native->file != INVALID_HANDLE_VALUE) break;
        if (GetLastError() != ERROR_FILE_EXISTS || attempt + 1 == CREATE_TRIES) {
            throw_last_error(_temporary);  // nothing was created
        }
    }
}

FileReplacement::~FileReplacement() {
    if (_native->file != INVALID_HANDLE_VALUE) CloseHandle(_native->file);
    if (!_committed && !_temporary.empty()) DeleteFileW(_temporary.c_str());
}

void FileReplacement::write(std::string_view bytes) {
    if (_native->file == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        throw_last_error(_temporary);
    }
    while (!bytes.empty()) {
        const DWORD size = static_cast<DWORD>(std::min(bytes.size(), WRITE_CHUNK));
        DWORD written = 0;
        if (!WriteFile(_native->file, bytes.data(), size, &written, nullptr)) {
            throw_last_error(_temporary);
        }
        bytes.remove_prefix(written);
    }
}

void FileReplacement::commit() {
    if (_native->file == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        throw_last_error(_temporary);
    }
    if (!FlushFileBuffers(_native->file)) throw_last_error(_temporary);
    if (!CloseHandle(std::exchange(_native->file, INVALID_HANDLE_VALUE))) {
        throw_last_error(_temporary);
    }
    if (!MoveFileExW(_temporary.c_str(), _target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw_last_error(_target);
    }
    _committed = true;
}

void append_to_file(const fs::path& file, std::string_view bytes) {
    // Append-only access makes each write land whole at the end, whoever
    // else appends at the same time.
    const HANDLE handle =
        ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                utf8_from_path(file));
    }
    DWORD written = 0;
    const BOOL ok =
        ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!ok)
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                utf8_from_path(file));
    if (written != bytes.size()) {
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                                utf8_from_path(file));
    }
}

unsigned long current_process_id() {
    return GetCurrentProcessId();
}

bool process_running(unsigned long pid) {
    if (pid == 0) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        // No such process; any other refusal (access denied) means it runs.
        return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

}  // namespace yolvara::system
