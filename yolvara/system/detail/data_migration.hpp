#pragma once
// The parts of the data folder move (data_migration.hpp) that tests drive
// with folders and a rename of their own. Linux only.
#include <filesystem>
#include <functional>
#include <ostream>
#include <system_error>

namespace yolvara::system::detail {

struct MigrationFolders {
    std::filesystem::path old_dir;    // the folder of earlier versions
    std::filesystem::path data_dir;   // takes the old folder whole...
    std::filesystem::path image_dir;  // ...but for its `images`, which go here
};

enum class MoveOutcome {
    nothing,    // no old folder (or another process moved it meanwhile)
    moved,      // renamed
    copied,     // another file system: copied, then the old one removed
    kept_both,  // the target exists: the old folder stays as it is
    failed,     // the old folder stays as it is
};

// Renames `from` to `to` when nothing exists at `to`; an error otherwise
// (std::errc::file_exists when something does, cross_device_link across file
// systems).
using RenameFolder = std::function<std::error_code(const std::filesystem::path& from,
                                                   const std::filesystem::path& to)>;

// The rename of RenameFolder without a moment in which `to` could be
// replaced (renameat2 with RENAME_NOREPLACE; on a file system without it, a
// check and a rename).
std::error_code _rename_no_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

struct MigrationOutcome {
    MoveOutcome images = MoveOutcome::nothing;
    MoveOutcome data = MoveOutcome::nothing;
};

// Moves `folders.old_dir` to `folders.data_dir` and its `images` to
// `folders.image_dir`: with `rename` where it can, by copy and removal where
// it answers cross_device_link. Nothing moves when `data_dir` exists (both
// are kept, and `messages` says so), and nothing at `data_dir` or `image_dir`
// is ever replaced. The old folder is locked while it moves, so two processes
// that start at once move it once. A failed copy leaves the old folder whole
// and no partial copy.
MigrationOutcome _migrate(const MigrationFolders& folders, const RenameFolder& rename,
                          std::ostream& messages);

}  // namespace yolvara::system::detail
