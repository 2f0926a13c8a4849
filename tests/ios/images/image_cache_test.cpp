// The image cache against a loopback repository: what comes from disk, what
// is fetched again, and several workers filling it at once.
#include "yolvara/ios/images/image_cache.hpp"
#include "yolvara/system/settings.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/loopback_server.hpp"
#include "tests/support/portable.hpp"
#include "tests/support/temp_folder.hpp"
#include "yolvara/worker/device_services.hpp"

namespace yolvara::ios {
namespace {

namespace fs = std::filesystem;
using worker::DeviceError;

// The trailing slash lets file names be appended directly. The same path is used below the ref in
// the URL and in the cache folder.
const std::string ROOT = "PersonalizedImages/Xcode_iOS_DDI_Personalized/";

// A repository serving the image set of ref "main"; its server records the requests.
class Repository {
  public:
    Repository()
        : _server([this](const httplib::Request& req, httplib::Response& res) {
              // Runs while the test thread waits inside a fetch or calls put(), so the map is read
              // under the lock.
              std::lock_guard lock(_lock);
              const auto file = _files.find(req.path);
              if (file == _files.end()) {
                  res.status = 404;
                  return;
              }
              res.set_content(file->second, "application/octet-stream");
          }) {}

    std::string url() const { return _server.url(); }
    void put(const std::string& path, std::string bytes) {
        std::lock_guard lock(_lock);
        // Files exist under the ref "main" only; a request for any other ref gets 404.
        _files["/main/" + path] = std::move(bytes);
    }
    // Counts requests by path whether they were answered with a file or with 404.
    int requests(const std::string& path) const {
        const auto seen = _server.requests();
        return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const auto& request) {
            return request.path == "/main/" + path;
        }));
    }

  private:
    mutable std::mutex _lock;  // guards _files
    std::map<std::string, std::string> _files;
    yolvara::testing::LoopbackServer _server;  // last: stops before the files go
};

class ImageCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Keeps a proxy configured in the environment from taking the loopback requests.
        yolvara::testing::set_env("no_proxy", "*");
        // The fixture's members are built before SetUp(), so the server is already up and its
        // address known.
        yolvara::testing::set_env("YOLVARA_DDI_URL", repo.url());
        image.resize(300 * 1024);
        // 13 is odd, so the pattern runs through all 256 byte values before it repeats, zero and
        // line ends included: 1, 14, 27 and so on. Text handling or a shifted piece would show.
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + 1);
        repo.put(ROOT + "Image.dmg", image);
        repo.put(ROOT + "BuildManifest.plist", "<plist><dict/></plist>");
        repo.put(ROOT + "Image.dmg.trustcache", "TRUST");
    }
    void TearDown() override { yolvara::testing::unset_env("YOLVARA_DDI_URL"); }

    // Every file left in the cache folder, relative to it.
    std::vector<std::string> cached_files() const {
        std::vector<std::string> names;
        // Throws if the folder does not exist, so call this after something has been stored.
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file())
                names.push_back(fs::relative(entry.path(), folder).generic_string());
        }
        // Directory iteration has no fixed order; sorting lets a test compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    yolvara::testing::TempFolder temp{"yolvara-image-cache"};
    // Declared after temp because it is built from temp.path().
    fs::path folder = temp.path() / "cache";  // made by the cache
    std::string image;
    Repository repo;
};

// Every download report, as (done, total).
struct Downloads {
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    // The returned function keeps a pointer to this object, so the object must outlive it and stay
    // in place.
    worker::ProgressSink sink() {
        return [this](worker::ProgressStage stage, std::uint64_t done,
                      std::optional<std::uint64_t> total) {
            EXPECT_EQ(stage, worker::ProgressStage::download);
            reports.emplace_back(done, total);
        };
    }
    // The reports that complete a file, in order.
    std::vector<std::uint64_t> completed() const {
        std::vector<std::uint64_t> out;
        for (const auto& [done, total] : reports) {
            // An empty total never equals a number, so reports without a total are skipped: (5, 5)
            // adds 5, while (3, 5) and (5, none) add nothing.
            if (total == done) out.push_back(done);
        }
        return out;
    }
};

TEST_F(ImageCacheTest, SecondFetchComesFromDiskWithoutARequestOrADownloadReport) {
    const PersonalizedImageSource source = cached_personalized_source(folder);
    Downloads fetched;
    const PersonalizedImageFiles first = source(fetched.sink());
    EXPECT_TRUE(first.image == image);
    EXPECT_EQ(first.trust_cache, "TRUST");
    EXPECT_EQ(first.build_manifest, "<plist><dict/></plist>");
    EXPECT_EQ(repo.requests(ROOT + "Image.dmg"), 1);
    // Manifest, trust cache, image: each file's download ends with its size.
    EXPECT_THAT(fetched.completed(),
                ::testing::ElementsAre(22u, 5u, static_cast<std::uint64_t>(image.size())));
    // The image is fetched last, so the final report is (307200, 307200).
    EXPECT_EQ(fetched.reports.back(), std::make_pair(std::uint64_t{image.size()},
                                                     std::optional<std::uint64_t>(image.size())));

    // Another worker, another source over the same folder.
    Downloads from_disk;
    // A new source object shares nothing with the first but the folder, so whatever it returns
    // without a request came from there.
    const PersonalizedImageFiles second = cached_personalized_source(folder)(from_disk.sink());
    EXPECT_TRUE(second.image == image);
    EXPECT_EQ(second.trust_cache, "TRUST");
    EXPECT_TRUE(from_disk.reports.empty());
    // Equal content alone could have been downloaded again; the counts staying at 1 show that it
    // was not.
    for (const char* name : {"Image.dmg", "BuildManifest.plist", "Image.dmg.trustcache"}) {
        EXPECT_EQ(repo.requests(ROOT + name), 1) << name;
    }
    const std::string dir = "main/PersonalizedImages/Xcode_iOS_DDI_Personalized/";
    // The ref is the top folder, and each file has its digest beside it, so three files make six
    // names.
    EXPECT_THAT(
        cached_files(),
        ::testing::ElementsAre(dir + "BuildManifest.plist", dir + "BuildManifest.plist.sha256",
                               dir + "Image.dmg", dir + "Image.dmg.sha256",
                               dir + "Image.dmg.trustcache", dir + "Image.dmg.trustcache.sha256"));
}

TEST_F(ImageCacheTest, DamagedOrPartialCopyIsFetchedAgain) {
    const ImageCache cache(folder);
    const disk_images::DeveloperDiskImageRepository repository;
    const std::string path = ROOT + "Image.dmg";
    const fs::path file = cache.file_for("main", path);
    fs::path digest = file;
    // Appends to the file name, giving Image.dmg.sha256; the / operator would have made a new
    // folder level.
    digest += ".sha256";

    struct Row {
        const char* name;
        std::function<void()> damage;
    };
    // Each row starts from a whole copy, because the loop's fetches repair what the row before it
    // damaged.
    const Row rows[] = {
        {"truncated", [&] { fs::resize_file(file, image.size() / 2); }},
        {"one byte changed",
         [&] {
             // Opening for reading and writing together keeps the rest of the file; writing alone
             // would truncate it and repeat the first row.
             std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
             // The byte at 1000 is 1000 * 13 + 1 = 13001, or 0xC9 in its low eight bits, so
             // writing 0x7f really changes it while the size stays the same.
             f.seekp(1000);
             f.put('\x7f');
         }},
        {"digest missing", [&] { fs::remove(digest); }},
        {"digest empty", [&] { std::ofstream(digest, std::ios::trunc).close(); }},
        {"file missing, digest left", [&] { fs::remove(file); }},
    };
    // Stops the test on failure, since the rows need the files this fetch stores.
    ASSERT_TRUE(cache.fetch(repository, path) == image);
    int expected_requests = 1;
    for (const Row& row : rows) {
        row.damage();
        EXPECT_TRUE(cache.fetch(repository, path) == image) << row.name;
        // One more request for each damaged copy: 2 after the first row, 6 after the fifth.
        EXPECT_EQ(repo.requests(path), ++expected_requests) << row.name;
        // Whole again: the next fetch is from disk.
        EXPECT_TRUE(cache.fetch(repository, path) == image) << row.name;
        EXPECT_EQ(repo.requests(path), expected_requests) << row.name;
    }
}

TEST_F(ImageCacheTest, MissingFileIsNotFoundAndNothingIsStored) {
    repo.put(ROOT + "Image.dmg.trustcache", "");  // present but empty still counts
    const ImageCache cache(folder);
    // fetch() reports a missing file as an empty result; a source, which needs its whole set,
    // turns that into the DeviceError checked below.
    EXPECT_EQ(cache.fetch(disk_images::DeveloperDiskImageRepository(), ROOT + "Nope.dmg"),
              std::nullopt);
    // A miss must not leave an entry that a later fetch could take for a stored file.
    EXPECT_FALSE(fs::exists(folder / "main" / "PersonalizedImages" / "Xcode_iOS_DDI_Personalized" /
                            "Nope.dmg"));

    // The server has nothing under "other-ref", so the first file asked for, the manifest, is the
    // one named in the error.
    const PersonalizedImageSource source = cached_personalized_source(
        folder, disk_images::DeveloperDiskImageRepository(std::nullopt, "other-ref"));
    try {
        source({});
        ADD_FAILURE() << "no failure";
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.kind(), "DeveloperDiskImageNotFoundError");
        EXPECT_THAT(e.message(), ::testing::HasSubstr("BuildManifest.plist"));
    }
}

// Without a repository address a missing file asks the user for one; what the
// cache holds is served all the same.
TEST_F(ImageCacheTest, NoRepositoryAddressIsItsOwnFailure) {
    const PersonalizedImageSource source = cached_personalized_source(folder);
    // Fills the cache while the address is still set, for the fetch from disk further down.
    source();
    if (yolvara::testing::EMPTY_ENV_VALUES) {
        yolvara::testing::set_env("YOLVARA_DDI_URL", "");
    } else {
        yolvara::testing::unset_env("YOLVARA_DDI_URL");
        // Unsetting the variable may leave another address in force, and with one the failure
        // below cannot be provoked.
        if (!settings::ddi_url().empty()) GTEST_SKIP() << "this build has a built-in source";
    }
    EXPECT_EQ(source().trust_cache, "TRUST");

    // With the copies gone the same source has to turn to the repository, and only then does the
    // lack of an address matter.
    fs::remove_all(folder);
    try {
        source();
        ADD_FAILURE() << "no failure";
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.kind(), worker::NO_IMAGE_SOURCE_KIND);
        EXPECT_EQ(e.message(),
                  "Geliştirici disk imajı deposunun adresi ayarlanmamış: Ayarlar'dan deponun "
                  "adresini girin.");
    }
}

TEST_F(ImageCacheTest, KeysStayInsideTheFolder) {
    const ImageCache cache(folder);
    // Compared as text: GoogleTest cannot print a path (it recurses into its
    // elements forever).
    const auto text = [](const fs::path& p) { return system::utf8_from_path(p); };
    // A ref is one folder level, so its slash is escaped, while slashes in the path go on
    // separating folders.
    EXPECT_EQ(text(cache.file_for("feature/x", "a/b.dmg")),
              text(folder / "feature%2Fx" / "a" / "b.dmg"));
    // Both dots are escaped, so a segment cannot climb out of the folder, and the empty segment
    // between the two slashes is dropped.
    EXPECT_EQ(text(cache.file_for("..", "../../etc//passwd")),
              text(folder / "%2E%2E" / "%2E%2E" / "%2E%2E" / "etc" / "passwd"));
    EXPECT_EQ(text(cache.file_for("", "x y:z")), text(folder / "%" / "x%20y%3Az"));
    // The same path under two refs needs two places, or one ref would be served the other's file.
    EXPECT_NE(text(cache.file_for("main", "f")), text(cache.file_for("v2", "f")));
}

// A store cut short by a killed worker leaves its temporaries; the next cache
// over the folder removes them, those of live writers and every other file
// staying.
TEST_F(ImageCacheTest, TemporariesOfEndedWritersAreSweptAtStart) {
    const fs::path dir = folder / "main" / "PersonalizedImages" / "Xcode_iOS_DDI_Personalized";
    fs::create_directories(dir);
    // The test's own process is certainly alive while the sweep runs, so its number stands for a
    // live writer.
    const std::string own = std::to_string(yolvara::testing::process_id());
    const std::vector<std::string> stale = {
        "Image.dmg.tmp-2147483647-0123456789abcdef",         // a writer that has ended
        "Image.dmg.sha256.tmp-2147483647-fedcba9876543210",  // its digest
        "Image.dmg.tmp-89abcdef01234567",                    // from before writers were named
    };
    // The last two only resemble temporaries: one has a word where the stale names have 16 hex
    // digits, the other has 4 digits.
    const std::vector<std::string> kept = {
        "Image.dmg.tmp-" + own + "-0123456789abcdef",  // being written by a live process
        "Image.dmg",
        "Image.dmg.sha256",
        "notes.tmp-later",
        "Image.dmg.tmp-2147483647-0123",
    };
    for (const auto& name : stale) std::ofstream(dir / name) << std::string(1000, 'x');
    for (const auto& name : kept) std::ofstream(dir / name) << "k";
    fs::create_directories(folder / "top");
    // An empty temporary in a folder outside the image set, to show that the sweep covers the
    // whole tree and does not depend on size.
    std::ofstream(folder / "top" / "BuildManifest.plist.tmp-2147483647-0000000000000000") << "";

    // Constructing the cache does the sweep; no fetch is needed.
    const ImageCache cache(folder);
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_empty(folder / "top"));
}

TEST_F(ImageCacheTest, WorkersFillingTheCacheAtOnceAllGetWholeFiles) {
    constexpr int WORKERS = 4;
    // Holds each worker until all four have arrived, so that their fetches overlap.
    std::latch start(WORKERS);
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < WORKERS; ++i) {
        // These must be real threads: a deferred task would run alone inside get() and wait at the
        // latch forever.
        results.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return cached_personalized_source(folder)({}).image;
        }));
    }
    // get() also rethrows a worker's exception, so a failed fetch fails the test here.
    for (auto& result : results) EXPECT_TRUE(result.get() == image);
    // No temporary file is left behind, and the copy on disk is whole.
    EXPECT_EQ(cached_files().size(), 6u);
    // How many of the four went to the repository depends on timing, so the count is taken now and
    // checked only for not growing.
    const int requests = repo.requests(ROOT + "Image.dmg");
    EXPECT_TRUE(cached_personalized_source(folder)({}).image == image);
    EXPECT_EQ(repo.requests(ROOT + "Image.dmg"), requests);
}

}  // namespace
}  // namespace yolvara::ios
