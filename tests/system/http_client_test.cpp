#include "yolvara/system/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "tests/support/loopback_server.hpp"
#include "tests/support/portable.hpp"

namespace yolvara::http {
namespace {

using testing::closed_port_url;
using testing::LoopbackServer;

class disk_images_http_client : public ::testing::Test {
  protected:
    void SetUp() override { testing::set_env("no_proxy", "*"); }
};

TEST_F(disk_images_http_client, FollowsRedirectAndKeepsOnlyTheFinalHeaders) {
    LoopbackServer server([](httplib::Server& s) {
        s.Get("/start", [](const httplib::Request&, httplib::Response& r) {
            r.set_redirect("/final");
            r.set_header("X-Mixed-Case", "from the redirect");
        });
        s.Get("/final", [](const httplib::Request&, httplib::Response& r) {
            r.set_header("X-Mixed-Case", "  Value ");
            r.set_content("done", "text/plain");
        });
    });
    const Response response = get(server.url() + "/start");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "done");
    EXPECT_EQ(response.header("x-MIXED-case"), "Value");
    EXPECT_EQ(response.header("Location"), std::nullopt);
}

TEST_F(disk_images_http_client, RefusesRedirectToAnotherScheme) {
    LoopbackServer server([](httplib::Server& s) {
        s.Get("/start", [](const httplib::Request&, httplib::Response& r) {
            r.set_redirect("file:///etc/hostname");
        });
    });
    EXPECT_THROW(get(server.url() + "/start"), HttpError);
}

TEST_F(disk_images_http_client, SendsHeadersExactlyAsGiven) {
    {
        auto server = LoopbackServer::one_shot();
        Options options;
        options.user_agent = "Yolvara/1.0";
        EXPECT_EQ(
            get(server.url() + "/a?b=c", {{"X-Empty", ""}, {"Authorization", "Bearer "}}, options)
                .status,
            404);
        const std::string head = server.request_head();
        EXPECT_EQ(head.rfind("GET /a?b=c HTTP/1.1\r\n", 0), 0u) << head;
        for (const char* line :
             {"\r\nAuthorization: Bearer \r\n", "\r\nUser-Agent: Yolvara/1.0\r\n"}) {
            EXPECT_NE(head.find(line), std::string::npos) << line << " in " << head;
        }
        // The empty header goes out with nothing after its colon but, on some
        // HTTP stacks (WinHTTP), the one space that may follow a colon.
        EXPECT_TRUE(head.find("\r\nX-Empty:\r\n") != std::string::npos ||
                    head.find("\r\nX-Empty: \r\n") != std::string::npos)
            << head;
    }
    {
        auto server = LoopbackServer::one_shot();
        get(server.url());
        const std::string head = server.request_head();
        for (const char* name : {"User-Agent", "Authorization", "Accept"}) {
            EXPECT_EQ(head.find(std::string("\r\n") + name + ":"), std::string::npos)
                << name << " in " << head;
        }
    }
    {
        auto server = LoopbackServer::one_shot();
        get(server.url(), {{"Accept", "application/json"}});
        const std::string head = server.request_head();
        EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("*/*"), std::string::npos) << head;
    }
}

TEST_F(disk_images_http_client, RejectsHeadersThatWouldSplitTheRequest) {
    const std::string url = closed_port_url();  // never reached: the check comes first
    const Header bad[] = {
        {"Authorization", "Bearer a\r\nX-Injected: 1"},
        {"Authorization", "Bearer a\nX-Injected: 1"},
        {"X-Name: value", "v"},
        {"", "v"},
        {"Bad\rName", "v"},
    };
    for (const Header& header : bad) {
        EXPECT_THROW(get(url, {header}), std::invalid_argument) << header.name;
    }
}

// A throwaway self-signed certificate for 127.0.0.1, trusted by nobody.
struct SelfSigned {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), &X509_free};

    SelfSigned() {
        X509* x = cert.get();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key.get());
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        if (X509_sign(x, key.get(), EVP_sha256()) == 0) throw std::runtime_error("X509_sign");
    }
};

TEST_F(disk_images_http_client, RefusesAnUntrustedCertificate) {
    SelfSigned identity;
    LoopbackServer server(
        [](httplib::Server& s) {
            s.Get("/", [](const httplib::Request&, httplib::Response& r) {
                r.set_content("must not arrive", "text/plain");
            });
        },
        std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get()));
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    try {
        get(url);
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.failure(), Failure::tls) << e.what();
    }
}

TEST_F(disk_images_http_client, ConnectionFailureSaysWhere) {
    try {
        get(closed_port_url());
        ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.failure(), Failure::connect) << e.what();
        EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    }
}

TEST_F(disk_images_http_client, StalledTransferFailsAtTheStallLimit) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LoopbackServer server([released](httplib::Server& s) {
        s.Get("/stall", [released](const httplib::Request&, httplib::Response& r) {
            r.set_chunked_content_provider("application/octet-stream",
                                           [released](size_t offset, httplib::DataSink& sink) {
                                               if (offset == 0) return sink.write("x", 1);
                                               released.wait();
                                               sink.done();
                                               return true;
                                           });
        });
    });
    // The stalled handler must be let go before the server stops.
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } release_on_exit{release};

    Options options;
    options.low_speed_bytes_per_s = 1000;
    options.low_speed_time = std::chrono::seconds(1);
    try {
        get(server.url() + "/stall", {}, options);
        ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.failure(), Failure::timeout) << e.what();
    }
}

}  // namespace
}  // namespace yolvara::http
