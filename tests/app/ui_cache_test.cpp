/*
 * Checks that a start clears the web engine's caches when the page files have changed since the
 * last start, and leaves them alone otherwise. A digest of the page files is compared with the
 * marker `ui.hash` in the storage folder; a missing or different marker clears the caches and is
 * replaced by the current digest. The fixture builds both folders under a temporary root, and the
 * tests change one of them between two calls of `_clear_stale_ui_cache`.
 */
#include "yolvara/app/ui_cache.hpp"
#include "yolvara/app/detail/ui_cache.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/support/temp_folder.hpp"

namespace yolvara::app {
namespace {

namespace fs = std::filesystem;
using detail::_clear_stale_ui_cache;

class UiCache : public ::testing::Test {
  protected:
    void SetUp() override {
        ui = root / "ui";
        storage = root / "data" / "webview";
        reset_ui();
    }
    // Restores the page files but leaves `storage` alone, so a test that wants a first start must
    // remove that folder too.
    void reset_ui() {
        fs::remove_all(ui);
        write(ui / "index.html", "<html></html>");
        write(ui / "js" / "app.js", "console.log(1)");
        write(ui / "style.css", "body{}");
        write(ui / "assets" / "icon.ico", "ICON");
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the next step reads it.
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The engine's caches, and the page's local storage beside them.
    void fill_engine_folders() {
        for (const auto& folder : engine_cache_folders(storage)) write(folder / "data_0", "cached");
        write(storage / "EBWebView" / "Default" / "Local Storage" / "leveldb", "saved places");
    }
    bool engine_folders_present() const {
        for (const auto& folder : engine_cache_folders(storage)) {
            if (!fs::exists(folder)) return false;
        }
        return true;
    }

    // Must stay declared ahead of `root`, whose initializer takes its path: members are built in
    // the order of their declaration.
    yolvara::testing::TempFolder folder{"yolvara-ui"};
    fs::path root = folder.path(), ui, storage;
};

// The order ignores case and compares paths part by part: `c/x.css` comes before `C.html` because
// the part `c` is shorter than `c.html`. As whole lower-case strings the two would swap, since `.`
// sorts before `/`.
TEST_F(UiCache, DigestFeedsPathThenContentsInOrder) {
    fs::remove_all(ui);
    write(ui / "B.js", "b");
    write(ui / "a.js", "a");
    write(ui / "c" / "x.css", "x");
    write(ui / "C.html", "C");
    // For the filesystem library a name with nothing but a leading dot has no extension, so `.js`
    // is left out; `upper.JS` is left out because its suffix differs in case.
    write(ui / ".js", "hidden, no suffix");
    write(ui / "upper.JS", "not a page file");
    write(ui / "lib.min.js", "m");
    write(ui / "img.png", "png");
    std::vector<std::string> names;
    for (const auto& p : page_files(ui)) names.push_back(p.generic_string());
    EXPECT_EQ(names, (std::vector<std::string>{"a.js", "B.js", "c/x.css", "C.html", "lib.min.js"}));

    // Nothing separates path and contents: `a.js` holding `a` gives `a.jsa`, then `B.js` holding
    // `b` gives `B.jsb`.
    const std::string fed = "a.jsaB.jsbc/x.cssxC.htmlClib.min.jsm";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(fed.data()), fed.size(), digest);
    char hex[65];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in `hex[64]`.
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(page_digest(ui), std::string(hex));
}

TEST_F(UiCache, FirstStartThenUnchanged) {
    EXPECT_TRUE(_clear_stale_ui_cache(ui, storage));
    const std::string marker = read(storage / "ui.hash");
    EXPECT_EQ(marker.size(), 64u);
    EXPECT_EQ(marker.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(marker, page_digest(ui));

    fill_engine_folders();
    EXPECT_FALSE(_clear_stale_ui_cache(ui, storage));
    EXPECT_TRUE(engine_folders_present());
}

TEST_F(UiCache, ChangesThatClearTheCaches) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& ui, const fs::path& storage)> change;
        bool clears;
    };
    // Paths count as well as contents: an empty `more.js` or a renamed `style.css` with the same
    // text changes the digest. The marker must match exactly, so an added line end, 65 characters
    // in all, clears the caches. Images are no part of the digest.
    const Case cases[] = {
        {"content changed", [](auto& u, auto&) { write(u / "js" / "app.js", "console.log(2)"); },
         true},
        {"file added", [](auto& u, auto&) { write(u / "js" / "more.js", ""); }, true},
        {"file removed", [](auto& u, auto&) { fs::remove(u / "style.css"); }, true},
        {"file renamed", [](auto& u, auto&) { fs::rename(u / "style.css", u / "main.css"); }, true},
        {"file moved",
         [](auto& u, auto&) {
             fs::create_directories(u / "css");
             fs::rename(u / "style.css", u / "css" / "style.css");
         },
         true},
        {"marker deleted", [](auto&, auto& s) { fs::remove(s / "ui.hash"); }, true},
        {"marker with a line end",
         [](auto&, auto& s) { std::ofstream(s / "ui.hash", std::ios::app) << "\n"; }, true},
        {"image changed", [](auto& u, auto&) { write(u / "assets" / "icon.ico", "NEW ICON"); },
         false},
        {"image added", [](auto& u, auto&) { write(u / "assets" / "tile.png", "PNG"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_ui();
        // Makes the next call a first start, so each case begins with a current marker whatever
        // the case before it did.
        fs::remove_all(storage);
        ASSERT_TRUE(_clear_stale_ui_cache(ui, storage));
        fill_engine_folders();
        c.change(ui, storage);
        EXPECT_EQ(_clear_stale_ui_cache(ui, storage), c.clears);
        EXPECT_EQ(engine_folders_present(), !c.clears);
        // The page's own storage survives every time, and the marker is current.
        EXPECT_EQ(read(storage / "EBWebView" / "Default" / "Local Storage" / "leveldb"),
                  "saved places");
        EXPECT_EQ(read(storage / "ui.hash"), page_digest(ui));
        EXPECT_FALSE(_clear_stale_ui_cache(ui, storage));
    }
}

// The marker is replaced in one step, never rewritten in place: a reader that
// opened the old marker reads it whole, and no temporary stays beside it.
// Temporaries that a start killed part-way left are swept.
TEST_F(UiCache, MarkerIsReplacedInOneStep) {
    write(storage / "ui.hash", std::string(64, '0'));
    const std::string stale = "ui.hash.tmp-2147483647-0123456789abcdef";
    write(storage / stale, "");
#ifdef _WIN32
    // Windows replaces no file that another handle holds open without
    // delete sharing, as a plain stream does: no reader is kept open there.
    ASSERT_TRUE(_clear_stale_ui_cache(ui, storage));
#else
    // Opened before the call and read after it: on POSIX the open stream keeps the old file when a
    // new one takes its name, while a rewrite in place would show here.
    std::ifstream old_marker(storage / "ui.hash", std::ios::binary);
    ASSERT_TRUE(_clear_stale_ui_cache(ui, storage));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_marker), {}), std::string(64, '0'));
#endif
    EXPECT_EQ(read(storage / "ui.hash"), page_digest(ui));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(storage)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"ui.hash"});
}

}  // namespace
}  // namespace yolvara::app
