#pragma once
// A fresh folder under the system's temporary folder for one test, removed
// with the object unless the test has failed: a failing test keeps its folder
// for a look.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace yolvara::testing {

// Makes a new folder in `parent` named `prefix`, a dash and six random
// characters, open to its owner only (as mkdtemp makes it); never one that
// existed. Throws std::filesystem::filesystem_error, or std::runtime_error
// when every name tried was taken.
inline std::filesystem::path make_unique_folder(const std::filesystem::path& parent,
                                                const std::string& prefix) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof LETTERS - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + "-";
        for (int i = 0; i < 6; ++i) name += LETTERS[pick(random)];
        const std::filesystem::path folder = parent / name;
        if (std::filesystem::create_directory(folder)) {
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
            return folder;
        }
    }
    const std::u8string where = (parent / prefix).u8string();
    throw std::runtime_error("no free folder name for " + std::string(where.begin(), where.end()));
}

class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix)
        : _path(make_unique_folder(std::filesystem::temp_directory_path(), prefix)) {}
    ~TempFolder() {
        if (!::testing::Test::HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(_path, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return _path; }

  private:
    std::filesystem::path _path;
};

}  // namespace yolvara::testing
