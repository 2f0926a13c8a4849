/*
 * Exercises SettingsFile against real files in a temporary folder: loading, setting a bad file
 * aside, saving, and use from several threads. Loading happens in the constructor, so each test
 * first puts the file in place and then builds the object. Results are checked both through value,
 * which answers from the object, and by reading the bytes on disk or building a second object from
 * the same path. The folder's other entries show whether a file was kept aside or a temporary one
 * left behind.
 */
#include "yolvara/system/settings_file.hpp"
#include "yolvara/system/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace yolvara::settings {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on every platform, so contents can be compared byte
// for byte. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content. The unnamed stream is destroyed at the end of the statement, so
// the bytes are flushed and the file closed before the next line opens it.
void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

class SettingsFileTest : public ::testing::Test {
  protected:
    // The folder's entries other than settings.json: the files kept aside.
    std::vector<fs::path> others() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().filename() != "settings.json") out.push_back(entry.path());
        }
        return out;
    }

    // Members are initialised in the order declared: dir is taken from folder and file from dir,
    // so the three must stay in this order.
    testing::TempFolder folder{"yolvara-settings"};
    fs::path dir = folder.path();
    fs::path file = dir / "settings.json";
};

TEST_F(SettingsFileTest, GoodFilesAreReadAsTheyAre) {
    struct Row {
        const char* content;
        const char* ddi;
        const char* photon;
    };
    // An empty address in the file is accepted and reads like a missing one, unknown members of
    // any shape are ignored, and a leading UTF-8 byte order mark does not spoil the JSON.
    const Row rows[] = {
        {"{}", "", ""},
        {R"({"ddiUrl": "https://depo.example/raw"})", "https://depo.example/raw", ""},
        {R"({"photonUrl": "", "osrmUrl": "http://127.0.0.1:5000"})", "", ""},
        {R"({"eski": [1, {"a": null}], "photonUrl": "http://[::1]:2322", "ddiUrl": "https://ö.example"})",
         "https://ö.example", "http://[::1]:2322"},
        {"\xEF\xBB\xBF{\"ddiUrl\": \"https://bom.example\"}\n", "https://bom.example", ""},
    };
    for (const Row& row : rows) {
        write(file, row.content);
        SettingsFile settings(file);
        EXPECT_EQ(settings.value("ddiUrl"), row.ddi) << row.content;
        EXPECT_EQ(settings.value("photonUrl"), row.photon) << row.content;
        EXPECT_EQ(settings.take_notice(), std::nullopt) << row.content;
        // Loading must not tidy or rewrite a good file; even the byte order mark stays.
        EXPECT_EQ(read(file), row.content);
        EXPECT_TRUE(others().empty()) << row.content;
    }
}

TEST_F(SettingsFileTest, AMissingFileIsNoSettingsAndNoNotice) {
    SettingsFile settings(file);
    EXPECT_EQ(settings.value("ddiUrl"), "");
    EXPECT_EQ(settings.take_notice(), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
}

// A bad file is renamed aside whole, never rewritten; the settings start
// empty and the notice, given once, names the reason and the new name.
TEST_F(SettingsFileTest, BadFilesAreKeptAsideWithANoticeOnce) {
    struct Row {
        std::string content;
        const char* reason;
    };
    const Row rows[] = {
        {"", "geçerli bir JSON değil"},
        {"{\"ddiUrl\": \"https://depo.example\",}", "geçerli bir JSON değil"},
        {"{\"ddiUrl\": \"https://\xC3(.example\"}", "geçerli bir JSON değil"},  // not UTF-8
        {"[\"https://depo.example\"]", "bir JSON nesnesi değil"},
        {"\"https://depo.example\"", "bir JSON nesnesi değil"},
        {R"({"ddiUrl": 5})", "“ddiUrl” bir metin değil"},
        {R"({"photonUrl": null})", "“photonUrl” bir metin değil"},
        {R"({"osrmUrl": "ftp://yol.example"})",
         "“osrmUrl”: Adres http:// ya da https:// ile başlamalı."},
        {R"({"nominatimUrl": " https://adres.example"})",
         "“nominatimUrl”: Adreste boşluk ya da denetim karakteri olamaz."},
    };
    for (const Row& row : rows) {
        write(file, row.content);
        SettingsFile settings(file);
        EXPECT_FALSE(fs::exists(file)) << row.content;
        const auto aside = others();
        ASSERT_EQ(aside.size(), 1u) << row.content;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix; the rest of the name depends on the clock.
        EXPECT_EQ(aside[0].filename().string().rfind("settings.json.bad-", 0), 0u);
        EXPECT_EQ(read(aside[0]), row.content);
        EXPECT_EQ(settings.value("ddiUrl"), "");

        const auto notice = settings.take_notice();
        ASSERT_TRUE(notice.has_value()) << row.content;
        // The notice is UTF-8, so the name is taken as UTF-8 too and copied byte by byte, not
        // converted to the platform's narrow encoding.
        const std::u8string aside_name = aside[0].u8string();
        EXPECT_EQ(*notice, "Ayarlar dosyası okunamadı (" + std::string(row.reason) + "). Dosya “" +
                               std::string(aside_name.begin(), aside_name.end()) +
                               "” adıyla bir kenara alındı; varsayılan adresler kullanılıyor.");
        EXPECT_EQ(settings.take_notice(), std::nullopt);
        // The next row expects exactly one file aside, so this one has to go first.
        fs::remove(aside[0]);
    }
}

TEST_F(SettingsFileTest, AnUnreadableFileIsKeptAsideToo) {
    // Opening a folder as a file fails for any user, whereas removed read permission would not
    // stop an administrator.
    fs::create_directory(file);  // a folder where the file should be
    write(file / "içinde", "x");
    SettingsFile settings(file);
    EXPECT_FALSE(fs::exists(file));
    const auto aside = others();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0] / "içinde"), "x");
    // A missing notice becomes an empty string here, so the search fails the test without touching
    // an empty optional.
    EXPECT_NE(settings.take_notice().value_or("").find("(dosya okunamıyor)"), std::string::npos);

    // The next save writes a new file; what was kept aside stays.
    settings.save({{"ddiUrl", "https://depo.example"}});
    // A fresh object has only the disk to read from, so this proves the save reached the file.
    EXPECT_EQ(SettingsFile(file).value("ddiUrl"), "https://depo.example");
    EXPECT_EQ(others(), aside);
}

TEST_F(SettingsFileTest, AsideNamesAreUtcTimesAndNeverTaken) {
    // 2024-02-29 23:59:58 UTC
    const auto when = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} +
                      std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(58);
    // The name is built from the time passed in, to the second, so two files set aside within the
    // same second would collide without a suffix.
    EXPECT_EQ(aside_path(file, when), dir / "settings.json.bad-20240229-235958");
    write(dir / "settings.json.bad-20240229-235958", "a");
    // The plain name counts as the first, so numbering starts at 2 and goes up until a free name
    // is found.
    EXPECT_EQ(aside_path(file, when), dir / "settings.json.bad-20240229-235958-2");
    write(dir / "settings.json.bad-20240229-235958-2", "b");
    EXPECT_EQ(aside_path(file, when), dir / "settings.json.bad-20240229-235958-3");
}

// Members the file does not know keep their place and value; a cleared key
// goes; new keys come last; addresses lose white space around them and
// trailing slashes.
TEST_F(SettingsFileTest, SaveKeepsUnknownMembersAndTidiesAddresses) {
    write(file,
          R"({"pencere": {"genişlik": 1320}, "photonUrl": "http://127.0.0.1:1", "not": "ş"})");
    SettingsFile settings(file);
    settings.save({{"photonUrl", ""},
                   {"osrmUrl", "  https://yol.example/api//  "},
                   {"ddiUrl", "https://depo.example/raw/"}});
    // The whole text is compared, which fixes the two-space indent, the unescaped letters, the
    // final line feed and the order of new keys as they were passed to save.
    EXPECT_EQ(read(file), R"({
  "pencere": {
    "genişlik": 1320
  },
  "not": "ş",
  "osrmUrl": "https://yol.example/api",
  "ddiUrl": "https://depo.example/raw"
}
)");
    EXPECT_EQ(settings.value("osrmUrl"), "https://yol.example/api");
    EXPECT_EQ(settings.value("photonUrl"), "");
    const SettingsFile again(file);
    EXPECT_EQ(again.value("ddiUrl"), "https://depo.example/raw");
    EXPECT_TRUE(others().empty());  // no temporary left behind
}

TEST_F(SettingsFileTest, ARefusedSaveWritesNothing) {
    const std::string before = R"({"ddiUrl": "https://depo.example"})";
    write(file, before);
    SettingsFile settings(file);
    try {
        // The first address is good and the second is not; one bad entry must refuse the whole
        // batch, so photonUrl may not be kept either.
        settings.save({{"photonUrl", "https://ara.example"}, {"ddiUrl", "depo.example"}});
        ADD_FAILURE() << "an address without a scheme was saved";
    } catch (const SettingsError& e) {
        // The message opens with the setting's label for the user, not its key, so that it can be
        // shown as it is.
        EXPECT_STREQ(e.what(),
                     "Geliştirici disk imajı deposu: Adres http:// ya da https:// ile başlamalı.");
    }
    // A key that cannot be saved is a mistake in the calling code, hence a different exception
    // from the one for a bad address.
    EXPECT_THROW(settings.save({{"tssUrl", "https://imza.example"}}), std::invalid_argument);
    EXPECT_EQ(read(file), before);
    EXPECT_EQ(settings.value("ddiUrl"), "https://depo.example");
    EXPECT_EQ(settings.value("photonUrl"), "");
}

TEST_F(SettingsFileTest, AFileThatCannotBeWrittenLeavesTheSettingsAsTheyWere) {
    write(dir / "dosya", "bir klasör değil");
    // The parent of this path is an ordinary file, so neither the folder nor the settings file can
    // be created. Building the object must still succeed; only save reports the failure.
    SettingsFile settings(dir / "dosya" / "settings.json");
    try {
        settings.save({{"ddiUrl", "https://depo.example"}});
        ADD_FAILURE() << "a save into a file's place succeeded";
    } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Ayarlar kaydedilemedi: ", 0), 0u) << e.what();
    }
    // The new value may not show in memory when the write failed, or the running program and the
    // file would disagree.
    EXPECT_EQ(settings.value("ddiUrl"), "");
    EXPECT_EQ(read(dir / "dosya"), "bir klasör değil");
}

TEST_F(SettingsFileTest, TheFolderIsMadeOnTheFirstSave) {
    SettingsFile settings(dir / "yeni" / "alt" / "settings.json");
    settings.save({{"nominatimUrl", "http://127.0.0.1:8080"}});
    EXPECT_EQ(SettingsFile(dir / "yeni" / "alt" / "settings.json").value("nominatimUrl"),
              "http://127.0.0.1:8080");
}

// Page calls save while map requests and worker starts read: every reading is
// one whole saved value, and the file ends as the last save left it.
TEST_F(SettingsFileTest, SavesAndReadsFromManyThreads) {
    auto settings = std::make_shared<SettingsFile>(file);
    // Installing the file makes photon_url consult it, so the readers below reach the same object
    // by both routes.
    install(settings);
    const std::vector<std::string> addresses = {"http://127.0.0.1:1", "http://127.0.0.1:2",
                                                "http://127.0.0.1:3"};
    std::vector<std::thread> threads;
    // Readers only count bad values here; the check itself waits until the threads have joined.
    std::atomic<int> odd_readings = 0;
    for (std::size_t w = 0; w < addresses.size(); ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) settings->save({{"photonUrl", addresses[w]}});
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const std::string seen = settings->value("photonUrl");
                // Before the first save lands the value is still empty, so that is a valid
                // reading; otherwise it must equal one of the three addresses in full.
                if (!seen.empty() &&
                    std::find(addresses.begin(), addresses.end(), seen) == addresses.end()) {
                    ++odd_readings;
                }
                (void)photon_url();
            }
        });
    }
    for (auto& t : threads) t.join();
    // The installed file is shared by the whole process and would otherwise affect later tests.
    install(nullptr);
    EXPECT_EQ(odd_readings, 0);
    // Which of the 60 saves came last is left to the scheduler, so the test compares disk with
    // memory and not with a fixed address.
    EXPECT_EQ(SettingsFile(file).value("photonUrl"), settings->value("photonUrl"));
    EXPECT_TRUE(others().empty());
}

}  // namespace
}  // namespace yolvara::settings
