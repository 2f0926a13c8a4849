#pragma once
// Replacing a file in one step: the new content goes to a temporary file
// beside the target, is flushed to the disk and renamed over the target, and
// on POSIX the folder is flushed too, so that the rename outlasts a power
// cut. A reader sees the old file or the new one, never a part of either; a
// failure removes the temporary and leaves the target as it was.
//
// A temporary carries its writer's process id, so that a sweep can tell one
// left by a writer that was killed (its process is gone) from one being
// written now, in this process or another.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace yolvara::system {

// How a temporary beside a target is named:
//   <prefix><target's file name><infix><process id>-<16 hex digits><suffix>
struct TemporaryNaming {
    std::string prefix;
    std::string infix = ".tmp-";
    std::string suffix;
};

// One replacement in progress, for one thread.
class FileReplacement {
  public:
    // Creates the temporary beside `target` (always a new file), with the
    // permissions of an existing target. Throws std::system_error.
    explicit FileReplacement(std::filesystem::path target, const TemporaryNaming& naming = {});
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    // Removes the temporary unless it was committed.
    ~FileReplacement();

    // Appends to the temporary. Throws std::system_error.
    void write(std::string_view bytes);
    // Flushes the temporary to the disk, closes it and renames it over the
    // target; then flushes the folder where the system can. Throws
    // std::system_error; the target is then the old one if the rename failed.
    void commit();

    const std::filesystem::path& temporary() const { return _temporary; }

  private:
    struct Native;  // the open temporary, per platform

    std::filesystem::path _target;
    std::filesystem::path _temporary;
    std::unique_ptr<Native> _native;
    bool _committed = false;
};

// A new temporary's path beside `target`, named by `naming` for this process.
std::filesystem::path temporary_beside(const std::filesystem::path& target,
                                       const TemporaryNaming& naming);

// Replaces `target` with `content` through a FileReplacement.
void replace_file(const std::filesystem::path& target, std::string_view content,
                  const TemporaryNaming& naming = {});

// What a temporary's name says: the target's file name and the writer.
struct TemporaryName {
    std::string target;
    unsigned long pid = 0;
};
std::optional<TemporaryName> parse_temporary_name(std::string_view file_name,
                                                  const TemporaryNaming& naming);

enum class Depth { folder, subfolders };

// Removes the temporaries that `naming` names in `folder` (and below it with
// Depth::subfolders) whose writing process has ended; only those of the
// target file name `target` when one is given. Errors are ignored: what
// cannot be removed now is tried at the next sweep. Returns how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     const TemporaryNaming& naming, Depth depth,
                                     std::optional<std::string_view> target = std::nullopt);

// Appends `bytes` to `file` (created if missing) in one write, so that
// writers in several processes never interleave inside one another's bytes
// and a reader never sees a part of them. Throws std::system_error.
void append_to_file(const std::filesystem::path& file, std::string_view bytes);

// The whole contents of `file`; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& file);

// The id of this process, and whether process `pid` still runs (platform).
unsigned long current_process_id();
bool process_running(unsigned long pid);

}  // namespace yolvara::system
