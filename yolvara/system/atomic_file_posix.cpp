// POSIX form of the file replacement: open(O_EXCL), fsync, rename, then fsync
// of the folder; a process's life through kill(pid, 0).
#include "yolvara/system/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace yolvara::system {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Names already taken are astronomically rare; a few tries settle them.
constexpr int CREATE_TRIES = 8;

// Flushes the folder that holds `file`, so that a rename in it lasts. A
// system that cannot flush a folder says so (EINVAL and the like); only an
// I/O error is a failure then.
void sync_folder_of(const fs::path& file) {
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // no right to read the folder: nothing to flush through
    int err = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
    }
    ::close(fd);
    if (err == EIO || err == ENOSPC || err == EDQUOT) throw_errno(err, "fsync " + folder.string());
}

}  // namespace

struct FileReplacement::Native {
    int fd = -1;
};

FileReplacement::FileReplacement(fs::path target, const TemporaryNaming& naming)
    : _target(std::move(target)), _native(std::make_unique<Native>()) {
    if (_target.filename().empty()) throw_errno(EISDIR, _target.string());
    for (int attempt = 0;; ++attempt) {
        _temporary = temporary_beside(_target, naming);
        _native->fd = ::open(_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (_native->fd >= 0) break;
        if (errno != EEXIST || attempt + 1 == CREATE_TRIES) {
            const int err = errno;
            throw_errno(err, _temporary.string());  // nothing was created
        }
    }
    // An existing file keeps its permissions; a new one gets the usual ones.
    struct stat existing {};
    if (::stat(_target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(_native->fd, existing.st_mode & 07777);
    }
}

FileReplacement::~FileReplacement() {
    if (_native->fd >= 0) ::close(_native->fd);
    if (!_committed && !_temporary.empty()) ::unlink(_temporary.c_str());
}

void FileReplacement::write(std::string_view bytes) {
    if (_native->fd < 0) throw_errno(EBADF, _temporary.string());
    while (!bytes.empty()) {
        const ssize_t n = ::write(_native->fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, _temporary.string());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FileReplacement::commit() {
    if (_native->fd < 0) throw_errno(EBADF, _temporary.string());
    while (::fsync(_native->fd) != 0) {
        if (errno != EINTR) throw_errno(errno, _temporary.string());
    }
    const int fd = std::exchange(_native->fd, -1);
    if (::close(fd) != 0 && errno != EINTR) throw_errno(errno, _temporary.string());
    if (::rename(_temporary.c_str(), _target.c_str()) != 0) throw_errno(errno, _target.string());
    _committed = true;
    sync_folder_of(_target);
}

void append_to_file(const fs::path& file, std::string_view bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    const int error = errno;
    ::close(fd);
    if (written < 0) throw std::system_error(error, std::generic_category(), file.string());
    if (static_cast<std::size_t>(written) != bytes.size()) {
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device), file.string());
    }
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(::getpid());
}

bool process_running(unsigned long pid) {
    if (pid == 0 || pid > static_cast<unsigned long>(INT32_MAX)) return false;
    // A process of another user answers EPERM: it runs all the same.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace yolvara::system
