// The move of the data folder of earlier versions (Linux).
#include "yolvara/system/data_migration.hpp"
#include "yolvara/system/detail/data_migration.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/portable.hpp"
#include "tests/support/temp_folder.hpp"

namespace yolvara::system::detail {
namespace {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;  // relative path -> content

// What an earlier version leaves: the web view's storage with the saved
// places and the page-cache marker, a settings file and cached images.
const Tree OLD_DATA = {
    {"webview/ui.hash", "4f2a"},
    {"webview/EBWebView/Default/localstorage/file__0.localstorage", "saved places"},
    {"settings.json", "{\"theme\": \"dark\"}"},
    {"images/17.4/Image.dmg", "image bytes"},
    {"images/17.4/Image.dmg.sha256", "1234\n"},
};

Tree without_images(Tree tree) {
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("images/"); });
    return tree;
}

Tree images_only(const Tree& tree) {
    Tree out;
    for (const auto& [name, content] : tree) {
        if (name.starts_with("images/")) out[name.substr(7)] = content;
    }
    return out;
}

void write_tree(const fs::path& root, const Tree& tree) {
    for (const auto& [name, content] : tree) {
        const fs::path file = root / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
}

// The regular files below `root` and their contents; other entries by kind.
Tree read_tree(const fs::path& root) {
    Tree tree;
    if (!fs::exists(root)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).generic_string();
        if (entry.is_fifo()) {
            tree[name] = "(fifo)";
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            tree[name] = content.str();
        }
    }
    return tree;
}

std::error_code across_file_systems(const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::cross_device_link);
}

class DataMigration : public ::testing::Test {
  protected:
    yolvara::testing::TempFolder temp{"data-migration"};
    MigrationFolders folders{temp.path() / "home" / "Yolvara",
                             temp.path() / "home" / ".local" / "share" / "yolvara",
                             temp.path() / "home" / ".cache" / "yolvara" / "images"};
    std::ostringstream messages;

    MigrationOutcome migrate(const RenameFolder& rename = _rename_no_replace) {
        return _migrate(folders, rename, messages);
    }
};

// The rename under every move never replaces what is at the target, not even
// an empty folder (which a plain rename would).
TEST_F(DataMigration, TheRenameNeverReplacesATarget) {
    struct Row {
        const char* name;
        void (*make_target)(const fs::path&);
        std::error_code expected;
    };
    const Row rows[] = {
        {"nothing there", [](const fs::path&) {}, {}},
        {"an empty folder", [](const fs::path& p) { fs::create_directory(p); },
         std::make_error_code(std::errc::file_exists)},
        {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; },
         std::make_error_code(std::errc::file_exists)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path from = temp.path() / "from";
        const fs::path to = temp.path() / "to";
        fs::remove_all(from);
        fs::remove_all(to);
        write_tree(from, {{"a", "1"}});
        r.make_target(to);
        EXPECT_EQ(_rename_no_replace(from, to), r.expected);
        EXPECT_EQ(read_tree(r.expected ? from : to), (Tree{{"a", "1"}}));
    }
}

TEST_F(DataMigration, WithoutAnOldFolderNothingIsCreated) {
    fs::create_directories(temp.path() / "home");
    const MigrationOutcome outcome = migrate();
    EXPECT_EQ(outcome.data, MoveOutcome::nothing);
    EXPECT_EQ(outcome.images, MoveOutcome::nothing);
    EXPECT_FALSE(fs::exists(temp.path() / "home" / ".local"));
    EXPECT_FALSE(fs::exists(temp.path() / "home" / ".cache"));
    EXPECT_EQ(messages.str(), "");
}

// On one file system the folder is renamed; across two it is copied and the
// old one removed. Either way every file arrives, the images in the cache.
TEST_F(DataMigration, MovesEverythingOnceByRenameOrCopy) {
    struct Row {
        const char* name;
        RenameFolder rename;
        MoveOutcome expected;
    };
    const Row rows[] = {
        {"same file system", _rename_no_replace, MoveOutcome::moved},
        {"another file system", across_file_systems, MoveOutcome::copied},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(temp.path() / "home");
        write_tree(folders.old_dir, OLD_DATA);
        messages.str("");

        const MigrationOutcome outcome = migrate(r.rename);
        EXPECT_EQ(outcome.images, r.expected);
        EXPECT_EQ(outcome.data, r.expected);
        EXPECT_FALSE(fs::exists(folders.old_dir));
        EXPECT_EQ(read_tree(folders.data_dir), without_images(OLD_DATA));
        EXPECT_EQ(read_tree(folders.image_dir), images_only(OLD_DATA));
        EXPECT_NE(messages.str().find("moved the data"), std::string::npos) << messages.str();
        // A second start finds nothing left to move.
        messages.str("");
        EXPECT_EQ(migrate(r.rename).data, MoveOutcome::nothing);
        EXPECT_EQ(messages.str(), "");
        // No partial copy is left beside the targets.
        for (const auto& parent :
             {folders.data_dir.parent_path(), folders.image_dir.parent_path()}) {
            for (const auto& entry : fs::directory_iterator(parent)) {
                EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos)
                    << entry.path();
            }
        }
    }
}

TEST_F(DataMigration, BothFoldersAreKeptWhenTheNewOneExists) {
    write_tree(folders.old_dir, OLD_DATA);
    const Tree newer = {{"webview/ui.hash", "new"}, {"settings.json", "{}"}};
    write_tree(folders.data_dir, newer);

    const MigrationOutcome outcome = migrate();
    EXPECT_EQ(outcome.data, MoveOutcome::kept_both);
    EXPECT_EQ(read_tree(folders.old_dir), OLD_DATA);
    EXPECT_EQ(read_tree(folders.data_dir), newer);
    EXPECT_FALSE(fs::exists(folders.image_dir));
    const std::string said = messages.str();
    EXPECT_NE(said.find(folders.old_dir.string()), std::string::npos) << said;
    EXPECT_NE(said.find(folders.data_dir.string()), std::string::npos) << said;
}

// An existing image cache, even an empty folder, is never replaced: the old
// images then travel with the rest of the old folder.
TEST_F(DataMigration, AnExistingImageCacheIsNotReplaced) {
    write_tree(folders.old_dir, OLD_DATA);
    fs::create_directories(folders.image_dir);

    const MigrationOutcome outcome = migrate();
    EXPECT_EQ(outcome.images, MoveOutcome::kept_both);
    EXPECT_EQ(outcome.data, MoveOutcome::moved);
    EXPECT_TRUE(fs::is_empty(folders.image_dir));
    EXPECT_EQ(read_tree(folders.data_dir), OLD_DATA);
    EXPECT_NE(messages.str().find(folders.image_dir.string()), std::string::npos) << messages.str();
}

// A copy that fails part-way (a FIFO cannot be copied) removes what it
// copied and leaves the old folder whole; the images, copied before, are in
// the cache already.
TEST_F(DataMigration, AFailedCopyLeavesTheOldFolderWhole) {
    write_tree(folders.old_dir, OLD_DATA);
    ASSERT_EQ(::mkfifo((folders.old_dir / "webview" / "pipe").c_str(), 0600), 0);

    const MigrationOutcome outcome = migrate(across_file_systems);
    EXPECT_EQ(outcome.images, MoveOutcome::copied);
    EXPECT_EQ(outcome.data, MoveOutcome::failed);
    Tree left = without_images(OLD_DATA);
    left["webview/pipe"] = "(fifo)";
    EXPECT_EQ(read_tree(folders.old_dir), left);
    EXPECT_EQ(read_tree(folders.image_dir), images_only(OLD_DATA));
    EXPECT_FALSE(fs::exists(folders.data_dir));
    EXPECT_FALSE(fs::exists(folders.data_dir.parent_path() / ".yolvara.partial"));
    EXPECT_NE(messages.str().find("stays where it is"), std::string::npos) << messages.str();
}

// The application and a second start at the same moment: one moves the
// folder, the other finds it gone, whatever the copy's length.
TEST_F(DataMigration, TwoStartsAtOnceMoveItOnce) {
    Tree many = OLD_DATA;
    for (int i = 0; i < 300; ++i) {
        many["webview/EBWebView/Default/blob/" + std::to_string(i)] = std::string(2000, 'x');
    }
    write_tree(folders.old_dir, many);

    std::latch start(2);
    MigrationOutcome first;
    MigrationOutcome second;
    std::ostringstream first_messages;
    std::ostringstream second_messages;
    std::thread other([&] {
        start.arrive_and_wait();
        second = _migrate(folders, across_file_systems, second_messages);
    });
    start.arrive_and_wait();
    first = _migrate(folders, across_file_systems, first_messages);
    other.join();

    EXPECT_EQ((first.data == MoveOutcome::copied) + (second.data == MoveOutcome::copied), 1);
    EXPECT_EQ((first.data == MoveOutcome::nothing) + (second.data == MoveOutcome::nothing), 1);
    EXPECT_EQ(read_tree(folders.data_dir), without_images(many));
    EXPECT_EQ(read_tree(folders.image_dir), images_only(many));
    EXPECT_FALSE(fs::exists(folders.old_dir));
    const std::string said = first_messages.str() + second_messages.str();
    EXPECT_EQ(said.find("cannot"), std::string::npos) << said;
    EXPECT_EQ(said.find("appeared"), std::string::npos) << said;
}

// A real second file system: the shared-memory folder, where it lies on
// another device than the temporary folder.
TEST_F(DataMigration, CopiesAcrossRealFileSystems) {
    struct stat shm {};
    struct stat tmp {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(temp.path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    struct ShmFolder {
        fs::path path = yolvara::testing::make_unique_folder("/dev/shm", "data-migration");
        ~ShmFolder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } other;
    folders.old_dir = other.path / "Yolvara";
    write_tree(folders.old_dir, OLD_DATA);

    const MigrationOutcome outcome = migrate();
    EXPECT_EQ(outcome.data, MoveOutcome::copied);
    EXPECT_EQ(outcome.images, MoveOutcome::copied);
    EXPECT_FALSE(fs::exists(folders.old_dir));
    EXPECT_EQ(read_tree(folders.data_dir), without_images(OLD_DATA));
    EXPECT_EQ(read_tree(folders.image_dir), images_only(OLD_DATA));
}

// The application's call: the folders that the environment gives.
TEST(DataMigrationByEnvironment, MovesTheHomeFolderToTheXdgFolders) {
    const yolvara::testing::TempFolder home{"data-migration-home"};
    const yolvara::testing::ScopedEnv home_env("HOME", home.path().c_str());
    const yolvara::testing::ScopedEnv appdata("APPDATA", nullptr);
    const yolvara::testing::ScopedEnv xdg_data("XDG_DATA_HOME", nullptr);
    const yolvara::testing::ScopedEnv xdg_cache("XDG_CACHE_HOME", nullptr);
    write_tree(home.path() / "Yolvara", OLD_DATA);

    std::ostringstream messages;
    migrate_old_data_folder(messages);
    EXPECT_FALSE(fs::exists(home.path() / "Yolvara"));
    EXPECT_EQ(read_tree(home.path() / ".local" / "share" / "yolvara"), without_images(OLD_DATA));
    EXPECT_EQ(read_tree(home.path() / ".cache" / "yolvara" / "images"), images_only(OLD_DATA));
}

}  // namespace
}  // namespace yolvara::system::detail
