// The whole personalized image exchange against a scripted mounter and a
// loopback signing server.
#include "yolvara/ios/images/personalized_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "tests/ios/images/fake_mounter.hpp"
#include "tests/ios/images/pimage_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/portable.hpp"
#include "yolvara/system/platform.hpp"

namespace yolvara::ios {
namespace {

using namespace yolvara::ios::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using worker::DeviceError;
using worker::MountResult;

// 17 bytes: 14 characters, a zero byte, then 0x01 and 0xff. A ticket cut at the zero or converted
// as text would no longer compare equal.
const std::string SIGNED_TICKET = std::string("SIGNED-TICKET-") + '\0' + "\x01\xff";

// The signing service: records each request, answers with `answer`.
class SigningServer {
  public:
    SigningServer()
        : _server([this](httplib::Server& s) {
              s.Post("/TSS/controller",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         // Runs on a server thread while the test thread may be in one of the
                         // accessors below.
                         std::lock_guard lock(_lock);
                         _bodies.push_back(req.body);
                         _content_type = req.get_header_value("Content-type");
                         _user_agent = req.get_header_value("User-Agent");
                         res.set_content(_answer, "text/plain");
                     });
          }) {}

    // The query is missing from the route above because httplib matches on the path alone.
    std::string url() const { return _server.url() + "/TSS/controller?action=2"; }
    // Applies from the next request on and stays until it is replaced.
    void answer(std::string text) {
        std::lock_guard lock(_lock);
        _answer = std::move(text);
    }
    // Hands out a copy made under the lock, so the caller can go on reading it while more requests
    // arrive.
    std::vector<std::string> bodies() const {
        std::lock_guard lock(_lock);
        return _bodies;
    }
    std::string content_type() const {
        std::lock_guard lock(_lock);
        return _content_type;
    }
    std::string user_agent() const {
        std::lock_guard lock(_lock);
        return _user_agent;
    }

  private:
    mutable std::mutex _lock;  // guards everything below
    std::string _answer;
    std::vector<std::string> _bodies;
    std::string _content_type;
    std::string _user_agent;
    yolvara::testing::LoopbackServer _server;  // last: stops before the members go
};

// The XML follows REQUEST_STRING= unescaped and contains = signs of its own, so it has to be the
// last field and be read to the end of the text.
std::string success_answer(const std::string& ticket) {
    const PlistPtr answer(plist_new_dict());
    plist_dict_set_item(answer.get(), "ApImg4Ticket", plist_new_data(ticket.data(), ticket.size()));
    return "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + to_xml(answer.get());
}

class PersonalizedImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        yolvara::testing::set_env("no_proxy", "*");
        // Signing succeeds unless a test sets another answer before it calls mount().
        signing.answer(success_answer(SIGNED_TICKET));
        // Larger than one upload chunk and not a multiple of it.
        files.image.resize(200 * 1024 + 7);
        for (std::size_t i = 0; i < files.image.size(); ++i) {
            files.image[i] = static_cast<char>(i * 31 + 7);
        }
        files.build_manifest = MANIFEST_XML;
        files.trust_cache = "TRUST-CACHE-BYTES";
    }

    // Runs one whole exchange with the fixture's current phone, files and signing answer.
    // Commands, source_calls and reports pile up over several calls unless a test resets them.
    MountResult mount() {
        TssOptions tss;
        tss.url = signing.url();
        PhoneIds ids;
        ids.ecid = ECID;
        // Called once for each connection the client opens. Every stream refers to the same phone,
        // which is how a mount or a log entry from one is seen by the next.
        return mount_personalized_image(
            [this] { return std::make_unique<FakeMounterStream>(phone); }, ids,
            [this](const worker::ProgressSink& progress) {
                // Lets a test show that the image set was not asked for at all.
                ++source_calls;
                // A source's download reaches the mount's progress.
                progress(worker::ProgressStage::download, 3, 3);
                // Returns a copy, so the fixture's files stay as they were for the comparisons
                // after the mount.
                return files;
            },
            tss,
            [this](worker::ProgressStage stage, std::uint64_t done,
                   std::optional<std::uint64_t> total) {
                reports.push_back({stage, done, total});
            });
    }

    struct Report {
        worker::ProgressStage stage;
        std::uint64_t done;
        std::optional<std::uint64_t> total;
        // Lets a test compare the whole list of reports in one step, with a missing total equal
        // only to a missing total.
        bool operator==(const Report&) const = default;
    };

    FakePhone phone;
    PersonalizedImageFiles files;
    int source_calls = 0;
    std::vector<Report> reports;
    SigningServer signing;
};

TEST_F(PersonalizedImageTest, FreshMountSignsAfterTheManifestMissWhicheverWayThePhoneDropsUs) {
    for (const ManifestMiss miss :
         {ManifestMiss::error_then_close, ManifestMiss::close_without_answer}) {
        SCOPED_TRACE(static_cast<int>(miss));
        // The first round leaves mounted set and its commands logged; without a new phone the
        // second round would end at its lookup.
        phone = FakePhone{};
        phone.manifest_miss = miss;
        // The signing server is not reset between rounds, so its requests are counted from here.
        const std::size_t before = signing.bodies().size();

        EXPECT_EQ(mount(), MountResult::mounted);

        // The miss ends connection 1, so the nonce query and everything after it run on connection
        // 2. The identifiers are not asked for again.
        EXPECT_THAT(phone.commands, ElementsAre("1:LookupImage", "1:QueryDeveloperModeStatus",
                                                "1:QueryPersonalizationIdentifiers",
                                                "1:QueryPersonalizationManifest", "2:QueryNonce",
                                                "2:ReceiveBytes", "2:MountImage", "2:Hangup"));
        // Covers both streams: the one the phone dropped and the one that ended with a Hangup.
        EXPECT_EQ(phone.open_connections, 0);
        EXPECT_EQ(phone.announced_size, files.image.size());
        EXPECT_TRUE(phone.uploaded == files.image);
        // The same ticket has to arrive at both the upload and the mount, with all 17 bytes.
        EXPECT_EQ(phone.upload_signature, SIGNED_TICKET);
        EXPECT_EQ(phone.mount_signature, SIGNED_TICKET);
        EXPECT_EQ(phone.mount_trust_cache, files.trust_cache);

        const auto bodies = signing.bodies();
        ASSERT_EQ(bodies.size(), before + 1);
        const PlistPtr request = parse_plist(bodies.back());
        // This holds only if the part after the nonce's zero byte also reached the signing
        // request.
        EXPECT_EQ(data_of(item(request.get(), "ApNonce")), phone.nonce);
        EXPECT_EQ(uint_of(item(request.get(), "ApECID")), ECID);
        EXPECT_EQ(uint_of(item(request.get(), "ApBoardID")), BOARD_ID);
        // The signing service knows two hosts; Linux goes as Windows.
        EXPECT_EQ(string_of(item(request.get(), "@HostPlatformInfo")), IS_MAC ? "mac" : "windows");
        EXPECT_EQ(bool_of(item(item(request.get(), "PersonalizedDMG"), "EPRO")), 1);
        EXPECT_EQ(signing.content_type(), "text/xml; charset=\"utf-8\"");
        EXPECT_EQ(signing.user_agent(), "InetURL/1.0");
    }
}

TEST_F(PersonalizedImageTest, TicketThePhoneHoldsForThisImageIsReusedWithoutSigning) {
    phone.held_ticket = "HELD-TICKET";
    phone.held_digest = sha384(files.image);
    // 48 bytes is a SHA-384 digest in raw form; hex text would be 96 characters and would not
    // match what the client sends.
    ASSERT_EQ(phone.held_digest.size(), 48u);

    EXPECT_EQ(mount(), MountResult::mounted);

    EXPECT_TRUE(signing.bodies().empty());
    // A hit keeps the connection open, so the upload and mount follow on it with no nonce query.
    EXPECT_EQ(phone.connections, 1);
    EXPECT_THAT(phone.commands,
                ElementsAre("1:LookupImage", "1:QueryDeveloperModeStatus",
                            "1:QueryPersonalizationIdentifiers", "1:QueryPersonalizationManifest",
                            "1:ReceiveBytes", "1:MountImage", "1:Hangup"));
    EXPECT_EQ(phone.mount_signature, "HELD-TICKET");
}

// The source's download, the upload after each piece, then the mount, which
// has no measure.
TEST_F(PersonalizedImageTest, ProgressOfTheDownloadUploadAndMount) {
    // A held ticket leaves signing out, so the reports come from a single connection.
    phone.held_ticket = "HELD-TICKET";
    phone.held_digest = sha384(files.image);
    EXPECT_EQ(mount(), MountResult::mounted);
    using enum worker::ProgressStage;
    const std::uint64_t size = files.image.size();  // three whole pieces and a part
    // The image is 204807 bytes: three pieces of 65536 make 196608, and the last piece is 8199.
    // The report at 0 comes before any piece, and the mount has no total.
    EXPECT_EQ(reports, (std::vector<Report>{{download, 3, 3},
                                            {upload, 0, size},
                                            {upload, 65536, size},
                                            {upload, 131072, size},
                                            {upload, 196608, size},
                                            {upload, size, size},
                                            {mount, 0, std::nullopt}}));
}

TEST_F(PersonalizedImageTest, AlreadyMountedInEveryForm) {
    // Seen by the first lookup: nothing is fetched or sent beyond it.
    phone.mounted = true;
    EXPECT_EQ(mount(), MountResult::already_mounted);
    // Even this short exchange ends with a Hangup, and the Developer Mode query is never reached.
    EXPECT_THAT(phone.commands, ElementsAre("1:LookupImage", "1:Hangup"));
    EXPECT_EQ(source_calls, 0);
    EXPECT_TRUE(reports.empty());

    for (const MountAnswer answer :
         {MountAnswer::already_mounted_detail, MountAnswer::failed_but_now_mounted}) {
        SCOPED_TRACE(static_cast<int>(answer));
        // The part above left mounted set, which would end the exchange at the lookup before the
        // phone's mount answer came into play.
        phone = FakePhone{};
        // A held ticket keeps the exchange on connection 1, which is why the last command below
        // carries that number.
        phone.held_ticket = "HELD";
        phone.held_digest = sha384(files.image);
        phone.mount_answer = answer;
        EXPECT_EQ(mount(), MountResult::already_mounted);
        EXPECT_EQ(phone.commands.back(), "1:Hangup");
    }
}

TEST_F(PersonalizedImageTest, FailuresAreClearAndEndWithAHangup) {
    struct Row {
        const char* name;
        bool developer_mode;
        MountAnswer mount_answer;
        std::string kind;
        std::string message;
    };
    // The messages are fragments to be found in the full text, so wording around them may change
    // without breaking a row.
    const Row rows[] = {
        {"developer mode off at the query", false, MountAnswer::complete,
         "DeveloperModeDisabledError", "Geliştirici Modu kapalı"},
        {"developer mode off at the mount", true, MountAnswer::developer_mode_off,
         "DeveloperModeDisabledError", "Geliştirici Modu kapalı"},
        {"locked", true, MountAnswer::locked, "DeviceLockedError", "iPhone kilitli"},
        {"refused", true, MountAnswer::failed, "ImageMountError",
         "ImageMountFailed (Mounting failed)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        phone = FakePhone{};
        phone.developer_mode = row.developer_mode;
        phone.mount_answer = row.mount_answer;
        try {
            mount();
            // Reached only if mount() returns; without it a mount that wrongly succeeded would
            // pass over the checks in the catch block.
            ADD_FAILURE() << "no failure";
        } catch (const DeviceError& e) {
            EXPECT_EQ(e.kind(), row.kind);
            EXPECT_THAT(e.message(), HasSubstr(row.message));
        }
        // Drops the connection number and its colon, because it differs: the failure at the query
        // ends on connection 1, while the mount failures come on connection 2, no ticket being
        // held.
        EXPECT_EQ(phone.commands.back().substr(2), "Hangup");
        EXPECT_EQ(phone.open_connections, 0);
        EXPECT_FALSE(phone.mounted);
    }
    // Position 0 means that the kind begins with DeveloperMode and does not merely contain it.
    EXPECT_EQ(
        std::string(DeviceError("DeveloperModeDisabledError", "").kind()).find("DeveloperMode"),
        0u);
}

TEST_F(PersonalizedImageTest, SigningRefusalStopsBeforeTheUpload) {
    // No ticket is held, so the exchange must go through signing and meet this refusal.
    signing.answer("STATUS=94&MESSAGE=This device isn't eligible for the requested build.");
    try {
        mount();
        ADD_FAILURE() << "no failure";
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.kind(), "TssError");
        EXPECT_THAT(e.message(), HasSubstr("STATUS=94"));
        EXPECT_THAT(e.message(), HasSubstr("uygun değil"));
    }
    // The nonce is fetched because signing needs it; after the refusal there is no ReceiveBytes,
    // only the Hangup.
    EXPECT_THAT(phone.commands,
                ElementsAre("1:LookupImage", "1:QueryDeveloperModeStatus",
                            "1:QueryPersonalizationIdentifiers", "1:QueryPersonalizationManifest",
                            "2:QueryNonce", "2:Hangup"));
    EXPECT_TRUE(phone.uploaded.empty());
}

TEST_F(PersonalizedImageTest, ManifestForAnotherPhoneFailsBeforeAnyUpload) {
    // With a ticket held there is no signing step to fail, so the error can come only from the
    // manifest.
    phone.held_ticket = "HELD";
    phone.held_digest = sha384(files.image);
    // Well-formed but with an empty list of identities, so no entry can match the phone.
    files.build_manifest = "<plist><dict><key>BuildIdentities</key><array/></dict></plist>";
    EXPECT_THROW(mount(), DeviceError);
    // The number shows that the failure came on the first connection, which was still ended in
    // order.
    EXPECT_THAT(phone.commands.back(), "1:Hangup");
    EXPECT_TRUE(phone.uploaded.empty());
}

}  // namespace
}  // namespace yolvara::ios
