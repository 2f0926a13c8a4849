// The data folder move on Linux: earlier versions kept everything in
// ~/Yolvara; the data now lives in the XDG data folder and the disk images in
// the XDG cache folder.
#include "yolvara/system/data_migration.hpp"

#include "yolvara/system/data_folder.hpp"
#include "yolvara/system/detail/data_migration.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include <string>

namespace yolvara::system {
namespace fs = std::filesystem;

namespace detail {
namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::string quoted(const fs::path& path) {
    return "\"" + utf8_from_path(path) + "\"";
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0) ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _fd; }

  private:
    int _fd;
};

// Holds an exclusive lock on the folder at `path` (flock on the folder itself,
// released when the descriptor closes); `held` is false when the folder is no
// longer at `path` once the lock is had (another process moved it meanwhile),
// or when it cannot be opened (`open_error` then says why).
struct FolderLock {
    explicit FolderLock(const fs::path& path)
        : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd.get() < 0) {
            open_error = last_error();
            return;
        }
        // A file system without locks still gets its move, unguarded.
        while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat locked {};
        struct stat named {};
        held = ::fstat(fd.get(), &locked) == 0 && ::stat(path.c_str(), &named) == 0 &&
               locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
    }
    Descriptor fd;
    bool held = false;
    std::error_code open_error;
};

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Writes what lies below `folder` to the disk before the original is removed.
std::error_code sync_folder(const fs::path& folder) {
    const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::syncfs(fd.get()) != 0) return last_error();
    return {};
}

// `from` to `to` across file systems: a whole copy under a hidden name beside
// `to`, flushed, renamed into place, and only then the original removed.
MoveOutcome copy_folder(const fs::path& from, const fs::path& to, std::ostream& messages) {
    fs::path partial = to.parent_path() / ("." + to.filename().string() + ".partial");
    std::error_code ec;
    // What an interrupted copy left; copies of one folder never overlap, since
    // each runs under that folder's lock.
    fs::remove_all(partial, ec);
    ec.clear();
    fs::copy(from, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) ec = sync_folder(partial);
    if (!ec) ec = _rename_no_replace(partial, to);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        if (ec == std::errc::file_exists) {
            messages << "yolvara: " << quoted(to) << " appeared meanwhile; " << quoted(from)
                     << " stays where it is\n";
            return MoveOutcome::kept_both;
        }
        messages << "yolvara: cannot copy " << quoted(from) << " to " << quoted(to) << ": "
                 << ec.message() << "; " << quoted(from) << " stays where it is\n";
        return MoveOutcome::failed;
    }
    if (fs::remove_all(from, ec); ec) {
        messages << "yolvara: copied " << quoted(from) << " to " << quoted(to)
                 << ", but cannot remove the old copy: " << ec.message() << '\n';
    }
    return MoveOutcome::copied;
}

MoveOutcome move_folder(const fs::path& from, const fs::path& to, const RenameFolder& rename,
                        std::ostream& messages) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) {
        messages << "yolvara: cannot create " << quoted(to.parent_path()) << ": " << ec.message()
                 << "; " << quoted(from) << " stays where it is\n";
        return MoveOutcome::failed;
    }
    ec = rename(from, to);
    if (!ec) return MoveOutcome::moved;
    if (ec == std::errc::cross_device_link) return copy_folder(from, to, messages);
    if (ec == std::errc::file_exists) {
        messages << "yolvara: " << quoted(to) << " appeared meanwhile; " << quoted(from)
                 << " stays where it is\n";
        return MoveOutcome::kept_both;
    }
    messages << "yolvara: cannot move " << quoted(from) << " to " << quoted(to) << ": "
             << ec.message() << "; " << quoted(from) << " stays where it is\n";
    return MoveOutcome::failed;
}

}  // namespace

std::error_code _rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    // The file system has no such rename (EINVAL is also a folder moved into
    // itself, which the plain rename refuses as well).
    if (exists_at(to)) return std::make_error_code(std::errc::file_exists);
    if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

MigrationOutcome _migrate(const MigrationFolders& folders, const RenameFolder& rename,
                          std::ostream& messages) {
    MigrationOutcome outcome;
    std::error_code ec;
    if (!fs::is_directory(folders.old_dir, ec)) return outcome;
    if (exists_at(folders.data_dir)) {
        messages << "yolvara: both " << quoted(folders.old_dir) << " (earlier versions) and "
                 << quoted(folders.data_dir) << " exist; the data in " << quoted(folders.data_dir)
                 << " is used, the old folder is left as it is\n";
        outcome.data = MoveOutcome::kept_both;
        return outcome;
    }
    const FolderLock lock(folders.old_dir);
    if (lock.open_error && lock.open_error != std::errc::no_such_file_or_directory) {
        messages << "yolvara: cannot open " << quoted(folders.old_dir) << ": "
                 << lock.open_error.message() << "; it stays where it is\n";
        outcome.data = MoveOutcome::failed;
        return outcome;
    }
    // Another start moved it while this one waited for the lock.
    if (!lock.held || exists_at(folders.data_dir)) return outcome;

    // The images first: should the rest fail, they are already where this
    // version looks for them.
    const fs::path old_images = folders.old_dir / "images";
    if (fs::is_directory(old_images, ec)) {
        if (exists_at(folders.image_dir)) {
            messages << "yolvara: " << quoted(folders.image_dir) << " exists; the images of "
                     << quoted(old_images) << " stay with the rest of the old folder\n";
            outcome.images = MoveOutcome::kept_both;
        } else {
            outcome.images = move_folder(old_images, folders.image_dir, rename, messages);
        }
    }
    outcome.data = move_folder(folders.old_dir, folders.data_dir, rename, messages);
    if (outcome.data == MoveOutcome::moved || outcome.data == MoveOutcome::copied) {
        messages << "yolvara: moved the data of earlier versions from " << quoted(folders.old_dir)
                 << " to " << quoted(folders.data_dir) << '\n';
    }
    return outcome;
}

}  // namespace detail

void migrate_old_data_folder(std::ostream& messages) {
    detail::_migrate({old_data_dir(), data_dir(), image_cache_dir()}, detail::_rename_no_replace,
                     messages);
}

}  // namespace yolvara::system
