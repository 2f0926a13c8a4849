/*
 * Checks a client that fetches disk images over HTTP, against a fake repository on the loopback
 * interface. The bulk of the behaviour sits in one table: a row gives the replies to serve, one
 * operation runs, its result or exception is flattened to a line of text, and that line and the
 * ordered request paths are compared. The source address reaches the client through an environment
 * variable which the fixture points at its own fake, so tests that need another source set the
 * variable again before they fetch. The remaining tests cover ref and token in the request, a
 * missing source, a dead port, a large payload and concurrent calls.
 */
#include "yolvara/ios/images/developer_disk_image_repository.hpp"
#include "yolvara/ios/images/detail/developer_disk_image_repository.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <latch>
#include <thread>

#include "tests/ios/images/fake_repository.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/portable.hpp"
#include "yolvara/system/http_client.hpp"
#include "yolvara/system/settings.hpp"

namespace yolvara::disk_images {
namespace {

using detail::_get_blob;
using testing::FakeRepository;
using testing::Reply;

// Repository paths as the repository publishes them, written out here rather
// than taken from the code under test.
const std::string DDI = "DeveloperDiskImages/16.4/DeveloperDiskImage.dmg";
const std::string SIG = "DeveloperDiskImages/16.4/DeveloperDiskImage.dmg.signature";
const std::string P_IMAGE = "PersonalizedImages/Xcode_iOS_DDI_Personalized/Image.dmg";
const std::string P_MANIFEST = "PersonalizedImages/Xcode_iOS_DDI_Personalized/BuildManifest.plist";
const std::string P_TRUST = "PersonalizedImages/Xcode_iOS_DDI_Personalized/Image.dmg.trustcache";
const std::string C_MANIFEST = "PersonalizedImages/Xcode_iOS_DDI_Cryptex/BuildManifest.plist";
const std::string C_IMAGE = "PersonalizedImages/Xcode_iOS_DDI_Cryptex/Image.dmg";
const std::string C_TRUST = "PersonalizedImages/Xcode_iOS_DDI_Cryptex/Image.dmg.trustcache";
const std::string C_INFO = "PersonalizedImages/Xcode_iOS_DDI_Cryptex/Image.dmg.cryptex_info";
const std::string C_ROOT = "PersonalizedImages/Xcode_iOS_DDI_Cryptex/Image.dmg.root_hash";

// An empty body is still a published payload: it shows as "" in an outcome, not as absent.
Reply ok(std::string body) {
    return {200, std::move(body), {}};
}
// The fixed body would show up in an outcome if the client took an error reply for a payload.
Reply status(int code, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return {code, "error page", std::move(headers)};
}

// Every test talks to its own loopback repository, in a fixed zone three
// hours east of UTC, and never through a proxy.
class RepositoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        yolvara::testing::set_env("YOLVARA_DDI_URL", fake.url());
        // POSIX counts the offset westward, so XST-3 means UTC+3. The reset time 1700000000 is
        // 2023-11-14 22:13:20 UTC and is therefore expected as 2023-11-15 01:13:20+03:00; reset 0
        // becomes 03:00:00 on 1970-01-01.
        yolvara::testing::set_env("TZ", "XST-3");
        yolvara::testing::set_env("no_proxy", "*");
        // The C library takes up the changed TZ here; functions such as localtime_r need not look
        // at the variable again by themselves.
        tzset();
    }
    // TZ and no_proxy keep their values after the test, so a later test in the same process that
    // does not use this fixture would still see them.
    void TearDown() override { yolvara::testing::unset_env("YOLVARA_DDI_URL"); }

    // Puts the path under the default ref, main. A test with another ref has to call fake.serve
    // with the full path.
    void serve(const std::string& path, Reply reply) {
        fake.serve("/main/" + path, std::move(reply));
    }

    // Strips the six characters of "/main/" so that results compare directly with the path
    // constants. A request outside that prefix is kept with a leading "?", so it cannot match an
    // expected path by accident.
    std::vector<std::string> requested() const {
        std::vector<std::string> result;
        for (auto path : fake.paths()) {
            result.push_back(path.rfind("/main/", 0) == 0 ? path.substr(6) : "?" + path);
        }
        return result;
    }

    // GoogleTest builds a new fixture object for each test, so replies and recorded requests do
    // not carry over.
    FakeRepository fake;
};

// The quotes keep an empty payload ("") apart from a missing one (absent).
std::string show(const Payload& payload) {
    return payload ? "\"" + *payload + "\"" : std::string("absent");
}

enum class Operation { developer, personalized, cryptex };

// One line for whatever the operation gave: its members in order, or the failure.
std::string outcome(Operation operation, const DeveloperDiskImageRepository& repository) {
    // The specific handlers stand before DeveloperDiskImageException, because a base class handler
    // placed first would swallow a derived type and lose its name from the line. Any exception
    // that matches none of the three leaves this function and fails the calling test.
    try {
        switch (operation) {
            case Operation::developer: {
                const auto image = repository.get_developer_disk_image("16.4");
                // This operation can lack a result as a whole: without the image it gives plain
                // "absent", even when the signature was found. The other two return an object and
                // mark missing payloads one by one or throw.
                if (!image) return "absent";
                return "image=" + show(image->image) + " signature=" + show(image->signature);
            }
            case Operation::personalized: {
                const auto image = repository.get_personalized_disk_image();
                return "image=" + show(image.image) +
                       " build_manifest=" + show(image.build_manifest) +
                       " trustcache=" + show(image.trustcache);
            }
            case Operation::cryptex: {
                const auto image = repository.get_cryptex_disk_image();
                return "build_manifest=" + show(image.build_manifest) +
                       " image=" + show(image.image) + " trustcache=" + show(image.trustcache) +
                       " cryptex_info=" + show(image.cryptex_info) +
                       " root_hash=" + show(image.root_hash);
            }
        }
    } catch (const GithubRateLimitExceededError& e) {
        return std::string("GithubRateLimitExceededError: ") + e.what();
    } catch (const NoImageSourceError& e) {
        return std::string("NoImageSourceError: ") + e.what();
    } catch (const DeveloperDiskImageException& e) {
        return std::string("DeveloperDiskImageException: ") + e.what();
    }
    return "unreachable";
}

// One table row. The request list matters as much as the outcome, since it shows where an
// operation stopped: a failure at the second path must leave the third out.
struct Case {
    const char* name;
    Operation operation;
    std::vector<std::pair<std::string, Reply>> replies;  // every other path answers 404
    std::string outcome;
    std::vector<std::string> requested;  // repository paths, in order
};

// These are std::string objects so that the rows can join them with +. They must stay above CASES,
// because objects in one source file are initialised in order of definition and the table reads
// them while it is built.
const std::string RATE_LIMITED = "GithubRateLimitExceededError: GitHub: rate limit exceeded. ";
const std::string FAILED = "DeveloperDiskImageException: GitHub: request for ";

// The rows pin how a status is read. 404 means absent, and other statuses than 200 fail the
// operation at once. A 403 or 429 becomes a rate limit error when the remaining count is 0:
// remaining 12, a remaining of "none", or a 500 with remaining 0 all stay plain failures. A
// missing or unreadable reset time keeps the rate limit error but changes its text. Missing
// cryptex payloads are reported together, sorted by name, after all five requests; a 502 on the
// second request wins over the manifest already found missing.
const Case CASES[] = {
    {"image_absent_though_signature_exists",
     Operation::developer,
     {{SIG, ok("SIG")}},
     "absent",
     {DDI, SIG}},
    {"signature_absent",
     Operation::developer,
     {{DDI, ok("IMG")}},
     "image=\"IMG\" signature=absent",
     {DDI, SIG}},
    {"zero_byte_payloads_are_present",
     Operation::developer,
     {{DDI, ok("")}, {SIG, ok("")}},
     "image=\"\" signature=\"\"",
     {DDI, SIG}},
    {"personalized_trustcache_absent",
     Operation::personalized,
     {{P_IMAGE, ok("IMG")}, {P_MANIFEST, ok("BM")}},
     "image=\"IMG\" build_manifest=\"BM\" trustcache=absent",
     {P_IMAGE, P_MANIFEST, P_TRUST}},
    {"personalized_all_absent",
     Operation::personalized,
     {},
     "image=absent build_manifest=absent trustcache=absent",
     {P_IMAGE, P_MANIFEST, P_TRUST}},
    {"cryptex_complete",
     Operation::cryptex,
     {{C_MANIFEST, ok("BM")},
      {C_IMAGE, ok("IMG")},
      {C_TRUST, ok("TC")},
      {C_INFO, ok("CI")},
      {C_ROOT, ok("")}},
     "build_manifest=\"BM\" image=\"IMG\" trustcache=\"TC\" cryptex_info=\"CI\" root_hash=\"\"",
     {C_MANIFEST, C_IMAGE, C_TRUST, C_INFO, C_ROOT}},
    {"cryptex_missing_manifest_and_info",
     Operation::cryptex,
     {{C_IMAGE, ok("IMG")}, {C_TRUST, ok("TC")}, {C_ROOT, ok("RH")}},
     "DeveloperDiskImageException: not published under PersonalizedImages/Xcode_iOS_DDI_Cryptex: "
     "build_manifest, cryptex_info",
     {C_MANIFEST, C_IMAGE, C_TRUST, C_INFO, C_ROOT}},
    {"cryptex_all_missing_sorted",
     Operation::cryptex,
     {},
     "DeveloperDiskImageException: not published under PersonalizedImages/Xcode_iOS_DDI_Cryptex: "
     "build_manifest, cryptex_info, image, root_hash, trustcache",
     {C_MANIFEST, C_IMAGE, C_TRUST, C_INFO, C_ROOT}},
    {"forbidden_without_remaining",
     Operation::developer,
     {{DDI, status(403)}},
     FAILED + DDI + " failed: 403",
     {DDI}},
    {"forbidden_with_requests_left",
     Operation::developer,
     {{DDI, status(403, {{"x-ratelimit-remaining", "12"}, {"x-ratelimit-reset", "1700000000"}})}},
     FAILED + DDI + " failed: 403",
     {DDI}},
    {"too_many_requests_none_left",
     Operation::developer,
     {{DDI, status(429, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}})}},
     RATE_LIMITED + "Wait until 2023-11-15 01:13:20+03:00 or use a custom GitHub access token",
     {DDI}},
    {"forbidden_none_left_names_in_any_case",
     Operation::developer,
     {{DDI, status(403, {{"X-RateLimit-Remaining", "0"}, {"X-RATELIMIT-RESET", "0"}})}},
     RATE_LIMITED + "Wait until 1970-01-01 03:00:00+03:00 or use a custom GitHub access token",
     {DDI}},
    {"server_error_none_left",
     Operation::developer,
     {{DDI, status(500, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "0"}})}},
     FAILED + DDI + " failed: 500",
     {DDI}},
    {"success_other_than_200",
     Operation::developer,
     {{DDI, status(204)}},
     FAILED + DDI + " failed: 204",
     {DDI}},
    {"remaining_not_a_number",
     Operation::developer,
     {{DDI, status(429, {{"x-ratelimit-remaining", "none"}, {"x-ratelimit-reset", "0"}})}},
     FAILED + DDI + " failed: 429",
     {DDI}},
    {"reset_missing",
     Operation::developer,
     {{DDI, status(429, {{"x-ratelimit-remaining", "0"}})}},
     "GithubRateLimitExceededError: GitHub: rate limit exceeded (no x-ratelimit-reset). Wait or "
     "use a custom GitHub access token",
     {DDI}},
    {"reset_not_a_number",
     Operation::developer,
     {{DDI, status(403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "tomorrow"}})}},
     "GithubRateLimitExceededError: GitHub: rate limit exceeded (unreadable x-ratelimit-reset "
     "\"tomorrow\"). Wait or use a custom GitHub access token",
     {DDI}},
    {"reset_beyond_year_9999",
     Operation::developer,
     {{DDI, status(403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "999999999999"}})}},
     "GithubRateLimitExceededError: GitHub: rate limit exceeded (unreadable x-ratelimit-reset "
     "\"999999999999\"). Wait or use a custom GitHub access token",
     {DDI}},
    {"signature_failure_fails_the_image",
     Operation::developer,
     {{DDI, ok("IMG")}, {SIG, status(500)}},
     FAILED + SIG + " failed: 500",
     {DDI, SIG}},
    {"personalized_stops_at_rate_limit",
     Operation::personalized,
     {{P_IMAGE, ok("IMG")},
      {P_MANIFEST, status(429, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "0"}})},
      {P_TRUST, ok("TC")}},
     RATE_LIMITED + "Wait until 1970-01-01 03:00:00+03:00 or use a custom GitHub access token",
     {P_IMAGE, P_MANIFEST}},
    {"cryptex_failure_beats_missing_payloads",
     Operation::cryptex,
     {{C_IMAGE, status(502)}},
     FAILED + C_IMAGE + " failed: 502",
     {C_MANIFEST, C_IMAGE}},
};

// Test names carry the module's name so that `ctest -R disk_images` picks them.
using disk_images_repository = RepositoryTest;

// GoogleTest finds this overload through the namespace of Case, so it must stay in the same one.
// Without it a failure would print the raw bytes of the row.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class RepositoryCase : public RepositoryTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RepositoryCase, GivesOutcomeAfterRequestsInOrder) {
    const Case& c = GetParam();
    // Replies must be in place before the operation runs, as a path without one answers 404 and
    // would count as absent.
    for (const auto& [path, reply] : c.replies) serve(path, reply);
    EXPECT_EQ(outcome(c.operation, DeveloperDiskImageRepository()), c.outcome);
    EXPECT_EQ(requested(), c.requested);
}

// The row name becomes part of the test name, so it must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(disk_images, RepositoryCase, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing token and an empty one are different inputs: the first sends no Authorization header,
// the second sends one without a credential.
struct Identity {
    const char* name;
    std::optional<std::string> token;
    std::string ref;
    std::optional<std::string> authorization;  // as the server reads it (trailing blank trimmed)
};

void PrintTo(const Identity& id, std::ostream* out) {
    *out << id.name;
}

class RepositoryIdentity : public RepositoryTest, public ::testing::WithParamInterface<Identity> {};

// The ref stands between base and path, the token becomes the one added header.
TEST_P(RepositoryIdentity, ReachesRequests) {
    const Identity& id = GetParam();
    // Served by full path because serve() would put it under main. The signature has no reply, so
    // its request gets 404 and is still recorded, which gives the two requests expected below.
    fake.serve("/" + id.ref + "/" + DDI, ok("IMG"));
    const auto repository = DeveloperDiskImageRepository::create(id.token, id.ref);
    EXPECT_EQ(repository.github_token(), id.token);
    EXPECT_EQ(repository.ref(), id.ref);

    const auto image = repository.get_developer_disk_image("16.4");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->image, "IMG");
    const auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The server lists names sorted without regard to case.
    std::vector<std::string> names{"Accept", "Host"};
    // Position 1 keeps the sorted order Accept, Authorization, Host. The whole list is compared,
    // so any further header the client starts to send fails here.
    if (id.token) names.insert(names.begin() + 1, "Authorization");
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].path, "/" + id.ref + "/" + (i == 0 ? DDI : SIG));
        EXPECT_EQ(seen[i].header("Authorization"), id.authorization);
        EXPECT_EQ(seen[i].header_names(), names);
    }
}

INSTANTIATE_TEST_SUITE_P(
    disk_images, RepositoryIdentity,
    ::testing::Values(Identity{"no_token_default_ref", std::nullopt, "main", std::nullopt},
                      Identity{"token_at_commit", "s3cret", "0123456789abcdef", "Bearer s3cret"},
                      Identity{"empty_token_at_tag", "", "v1.2", "Bearer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(disk_images_repository, DefaultsAreMainAndNoToken) {
    const DeveloperDiskImageRepository repository;
    EXPECT_EQ(repository.ref(), "main");
    EXPECT_FALSE(repository.github_token().has_value());
    EXPECT_EQ(DEFAULT_REF, "main");
    // A literal on purpose of the check: it has to change together with VERSION.
    EXPECT_EQ(VERSION, "0.3.0");
}

// The fake trims the trailing blank of a header value, so this test reads the raw request head
// instead. The line breaks on both sides of the searched text prove that exactly one space follows
// Bearer.
TEST_F(disk_images_repository, EmptyTokenIsSentAsBearerAndOneSpace) {
    auto server = testing::LoopbackServer::one_shot();
    yolvara::testing::set_env("YOLVARA_DDI_URL", server.url());
    EXPECT_FALSE(_get_blob(DeveloperDiskImageRepository(std::string()), DDI).has_value());
    const std::string head = server.request_head();
    EXPECT_EQ(head.rfind("GET /main/" + DDI + " HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << head;
}

// If the slash were kept, the request would go to "//main/..." and requested() would report it
// with a leading "?".
TEST_F(disk_images_repository, TrailingSlashOfBaseIsDropped) {
    yolvara::testing::set_env("YOLVARA_DDI_URL", (fake.url() + "/"));
    serve(DDI, ok("IMG"));
    EXPECT_EQ(_get_blob(DeveloperDiskImageRepository(), DDI), "IMG");
    EXPECT_EQ(requested(), std::vector<std::string>{DDI});
}

TEST_F(disk_images_repository, NoConfiguredSourceFailsEveryFetchWithoutRequest) {
    if (yolvara::testing::EMPTY_ENV_VALUES) {
        yolvara::testing::set_env("YOLVARA_DDI_URL", "");
    } else {
        // An empty variable cannot be held here: no source is then the unset
        // variable of a build that names no source of its own.
        yolvara::testing::unset_env("YOLVARA_DDI_URL");
        // With the variable unset, an address that is still not empty comes from the build itself,
        // and the state under test cannot be reached.
        if (!settings::ddi_url().empty()) GTEST_SKIP() << "this build has a built-in source";
    }
    const DeveloperDiskImageRepository repository;
    for (Operation operation :
         {Operation::developer, Operation::personalized, Operation::cryptex}) {
        EXPECT_EQ(outcome(operation, repository),
                  "NoImageSourceError: Geliştirici disk imajı deposunun adresi ayarlanmamış: "
                  "Ayarlar'dan deponun adresini girin.");
    }
    // SetUp had pointed the variable at this fake, so a client still using that address would
    // leave a path here.
    EXPECT_TRUE(fake.paths().empty());
}

// A connection failure keeps the type http::HttpError, so callers that catch the repository's own
// exceptions must handle this one too.
TEST_F(disk_images_repository, NoAnswerPassesOnTheHttpClientsFailure) {
    yolvara::testing::set_env("YOLVARA_DDI_URL", testing::closed_port_url());
    EXPECT_THROW(DeveloperDiskImageRepository().get_developer_disk_image("16.4"), http::HttpError);
}

TEST_F(disk_images_repository, LargePayloadArrivesWhole) {
    std::string big(48u << 20, '\0');
    // The pattern repeats every 251 bytes, a prime, so lost or swapped blocks of a power-of-two
    // size change the content: offset 0 holds 0, offset 4096 holds 58.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    serve(P_IMAGE, ok(big));
    const auto image = DeveloperDiskImageRepository().get_personalized_disk_image();
    ASSERT_TRUE(image.image.has_value());
    EXPECT_EQ(image.image->size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not make GoogleTest print two 48 MiB
    // strings.
    EXPECT_TRUE(*image.image == big);
}

TEST_F(disk_images_repository, OneClientServesConcurrentCalls) {
    serve(P_IMAGE, ok("IMG"));
    serve(P_MANIFEST, ok("BM"));
    serve(P_TRUST, ok("TC"));
    const DeveloperDiskImageRepository repository("tok");
    constexpr int CALLERS = 4;
    std::latch start(CALLERS);
    // Declared after the latch and the repository, so it is destroyed before them. The destructor
    // of a std::async future waits for its thread, which keeps the captured references valid even
    // if the test leaves early.
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < CALLERS; ++i) {
        // The async policy is required: a deferred call would run inside get() on this one thread
        // and wait at the latch for callers that never start.
        results.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return outcome(Operation::personalized, repository);
        }));
    }
    for (auto& result : results) {
        EXPECT_EQ(result.get(), "image=\"IMG\" build_manifest=\"BM\" trustcache=\"TC\"");
    }
    // Read after every get(), when the calls have finished. Four callers with three payloads each
    // make 12 requests, so no caller is served from another one's answer.
    EXPECT_EQ(fake.seen().size(), 3u * CALLERS);
}

}  // namespace
}  // namespace yolvara::disk_images
