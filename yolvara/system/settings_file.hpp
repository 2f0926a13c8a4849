#pragma once
// The settings file: the service addresses that the user saved in the page,
// one JSON object in `settings.json` of the data folder. Its known keys are
// those of settings.hpp's service settings, each a text: an absolute http(s)
// address, or "" for the built-in default. Members it does not know are kept
// as they are when the file is written back.
//
// A file that cannot be read or is not such an object is never overwritten
// in place: it is renamed aside and the settings start empty; the page is
// told so once.
//
// Threads: any thread may read while another saves; `_save_lock` makes one
// save at a time and is taken before `_lock`, which guards the fields and is
// never held while the file is written.
#include "yolvara/system/json_lines.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yolvara::settings {

inline constexpr const char* SETTINGS_FILE_NAME = "settings.json";

// A save that did not happen, with its message for the user (Turkish).
class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SettingsFile {
  public:
    // Reads `file`. A missing file holds no settings. A bad one (unreadable,
    // not JSON, not an object, a known key that is not a text or not a valid
    // address) is renamed to `aside_path(file, now)` and the notice says so.
    explicit SettingsFile(std::filesystem::path file);
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    const std::filesystem::path& path() const { return _path; }
    // The saved address of `key`; "" when none is saved.
    std::string value(std::string_view key) const;
    // What the user should hear about the file as it was read (a bad file
    // kept aside), for the first caller only.
    std::optional<std::string> take_notice();

    // Sets each given key to its address, surrounding white space and
    // trailing slashes dropped; "" removes the key, so that the built-in
    // default holds again. Every other member stays as it is; the file is
    // replaced in one step (its folder made if need be). Throws
    // std::invalid_argument for a key that is not a service setting, and
    // SettingsError for an invalid address (nothing written) or a file that
    // cannot be written (the old one stays).
    void save(const std::vector<std::pair<std::string, std::string>>& values);

  private:
    void _read();
    // Renames a bad file aside and words the notice; a file that cannot be
    // renamed stays where it is, marked so that no save overwrites it.
    void _keep_aside(const std::string& reason);

    const std::filesystem::path _path;
    std::mutex _save_lock;
    mutable std::mutex _lock;
    json::Json _document = json::Json::object();
    std::optional<std::string> _notice;
    // A bad file that could not be renamed aside: a save tries again first.
    bool _bad_in_place = false;
};

// Where a bad settings file goes, beside it: "<file name>.bad-YYYYMMDD-HHMMSS"
// (UTC at `now`), then "-2", "-3" and so on when that name is taken.
std::filesystem::path aside_path(const std::filesystem::path& file,
                                 std::chrono::system_clock::time_point now);

// The saved settings that settings.hpp's values read: none until the
// application installs its file, so workers and tests see the environment and
// the defaults alone. Installing nullptr removes it.
void install(std::shared_ptr<SettingsFile> file);
std::shared_ptr<SettingsFile> installed();

}  // namespace yolvara::settings
