/*
 * Exercises get and post against servers on the loopback interface and checks both ends of each
 * exchange: the Response or exception the caller receives, and the request the server recorded.
 * Most tests hand LoopbackServer a handler that answers, while the one-shot server is used where
 * the raw request head matters. The handlers run while the calling thread waits inside the client,
 * so changing state they share with a test goes through a mutex or a promise. A handler that
 * blocks has to be released before its server is destroyed.
 */
#include "yolvara/system/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.hpp"
#include "tests/support/portable.hpp"

namespace yolvara::http {
namespace {

using testing::closed_port_url;
using testing::LoopbackServer;

// Exempts all hosts from proxying before each test, so that a proxy set in the environment of the
// machine does not come between the client and the loopback server.
class disk_images_http_client : public ::testing::Test {
  protected:
    void SetUp() override { testing::set_env("no_proxy", "*"); }
};

// Both answers set X-Mixed-Case, so a client that merged the headers of all hops would show the
// redirect's value or a Location. The lookup ignores case and the value comes back trimmed: "
// Value " becomes "Value".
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

// Each row's Location, sent in answer to /a/b/start?old, and the request
// target it leads to; "@" stands for the server's own host and port.
TEST_F(disk_images_http_client, ResolvesRedirectTargetsAgainstTheUrlThatSentThem) {
    struct Row {
        std::string location;
        std::string target;
    };
    // Relative targets start from the directory /a/b/. In "../../../next" two steps up already
    // reach the root and the third has nowhere to go, which leaves /next. Dot segments count only
    // in the path, so the "/.." inside a query stays as written.
    const Row rows[] = {
        {"next", "/a/b/next"},
        {"./next?x=%20y&z=/..", "/a/b/next?x=%20y&z=/.."},
        {"../next", "/a/next"},
        {"../../../next", "/next"},
        {"/c/./d/../next", "/c/next"},
        {"/c/d/..", "/c/"},
        {"?q=1", "/a/b/start?q=1"},
        {"", "/a/b/start?old"},  // no Location at all: the answer as it is
        {"/next#part", "/next"},
        {"//@/next", "/next"},
        {"http://@/next?y", "/next?y"},
        {"HTTP://@", "/"},
    };
    // The handler reads this text while the test rewrites it between rows, hence the mutex next to
    // it. The handler's lambda holds its own share of the pair.
    auto location = std::make_shared<std::pair<std::mutex, std::string>>();
    LoopbackServer server([location](const httplib::Request& request, httplib::Response& r) {
        // Only the starting target redirects. Any other request, and the start itself when no
        // location is set, is answered with its own target, so the body tells where the client
        // ended up.
        if (request.target == "/a/b/start?old") {
            std::lock_guard lock(location->first);
            if (!location->second.empty()) r.set_redirect(location->second);
        }
        r.set_content(request.target, "text/plain");
    });
    const std::string authority = server.url().substr(std::string("http://").size());
    for (const Row& row : rows) {
        {
            // The lock has to be gone before get is called: the handler takes the same mutex, and
            // get would wait for an answer that the handler could not give.
            std::lock_guard lock(location->first);
            location->second = row.location;
            if (const auto at = location->second.find('@'); at != std::string::npos) {
                location->second.replace(at, 1, authority);
            }
        }
        const Response response = get(server.url() + "/a/b/start?old");
        EXPECT_EQ(response.body, row.target) << row.location;
        // The last request is the one to compare, since a row that redirects adds two to the
        // server's record.
        EXPECT_EQ(server.requests().back().target, row.target) << row.location;
    }
    // Nor is the fragment of the URL asked for sent.
    {
        std::lock_guard lock(location->first);
        location->second.clear();
    }
    EXPECT_EQ(get(server.url() + "/a/b/start?old#part").body, "/a/b/start?old");
}

// Each row: how many redirects the server chains, the limit, and whether the
// final answer comes. Past the limit the client asks for no further hop.
TEST_F(disk_images_http_client, FollowsRedirectsUpToTheLimit) {
    struct Row {
        int chain;
        long max_redirects;
        long status;  // 0: HttpError
    };
    // A limit of 0 hands the redirect itself back as the answer, here a 302. With a limit above 0,
    // running past it is an HttpError, as with 4 hops and a limit of 3.
    const Row rows[] = {
        {1, 0, 302}, {0, 0, 200}, {1, 1, 200}, {3, 3, 200}, {4, 3, 0}, {6, 5, 0}, {5, 5, 200},
    };
    for (const Row& row : rows) {
        LoopbackServer server([](const httplib::Request& request, httplib::Response& r) {
            // The number in the path is the count of redirects still to come: /hop/2 leads to
            // /hop/1, then to /hop/0, which answers "end".
            const int left = std::stoi(request.path.substr(std::string("/hop/").size()));
            if (left > 0) {
                r.set_redirect("/hop/" + std::to_string(left - 1));
            } else {
                r.set_content("end", "text/plain");
            }
        });
        Options options;
        options.max_redirects = row.max_redirects;
        const std::string url = server.url() + "/hop/" + std::to_string(row.chain);
        const std::string name =
            std::to_string(row.chain) + " hops, limit " + std::to_string(row.max_redirects);
        if (row.status == 0) {
            EXPECT_THROW(get(url, {}, options), HttpError) << name;
        } else {
            const Response response = get(url, {}, options);
            EXPECT_EQ(response.status, row.status) << name;
            EXPECT_EQ(response.body, row.status == 200 ? "end" : "") << name;
            if (row.status == 302) {
                // A redirect that is not followed keeps its Location as the server sent it,
                // relative and unresolved: "/hop/0" for the one row that gets here.
                EXPECT_EQ(response.header("Location"), "/hop/" + std::to_string(row.chain - 1));
            }
        }
        // One request for the start plus one for each hop followed. Four hops with a limit of 3
        // make min(4, 3) + 1 = 4 requests, so /hop/0 is not asked for.
        const std::size_t asked =
            static_cast<std::size_t>(std::min<long>(row.chain, row.max_redirects) + 1);
        EXPECT_EQ(server.requests().size(), asked) << name;
    }
}

// The body goes out byte for byte (a NUL, non-ASCII); 301, 302 and 303 go on
// as a GET without it, 307 and 308 post it again.
TEST_F(disk_images_http_client, PostsTheBodyAndRedirectsByTheMethodRules) {
    LoopbackServer server([](httplib::Server& s) {
        // Puts method, content type and body into one answer, so that a single comparison shows
        // what survived the redirect.
        const auto echo = [](const httplib::Request& request, httplib::Response& r) {
            r.set_content(request.method + " " + request.get_header_value("Content-Type") + " " +
                              request.body,
                          "text/plain");
        };
        s.Post("/final", echo);
        s.Get("/final", echo);
        // The status to redirect with is read from the path, so /moved/307 answers 307. The target
        // /final accepts both methods, and the echo then shows which one the client chose.
        s.Post(R"(/moved/(\d+))", [](const httplib::Request& request, httplib::Response& r) {
            r.set_redirect("/final", std::stoi(request.matches[1].str()));
        });
    });
    // The length is given because the text holds a NUL: without it the string would end after
    // "a=1". The eight bytes are three before the NUL, the NUL itself, "b=", and the two bytes of
    // "ç".
    const std::string body("a=1\0b=\xc3\xa7", 8);
    const Headers type{{"Content-Type", "application/octet-stream"}};
    struct Row {
        std::string path;
        std::string answer;
    };
    // Content-Type is a header of the caller and stays even where the body is dropped, so the GET
    // rows end in the type and a space with nothing after it.
    const Row rows[] = {
        {"/final", "POST application/octet-stream " + body},
        {"/moved/301", "GET application/octet-stream "},
        {"/moved/302", "GET application/octet-stream "},
        {"/moved/303", "GET application/octet-stream "},
        {"/moved/307", "POST application/octet-stream " + body},
        {"/moved/308", "POST application/octet-stream " + body},
    };
    for (const Row& row : rows) {
        const Response response = post(server.url() + row.path, body, type);
        EXPECT_EQ(response.status, 200) << row.path;
        EXPECT_EQ(response.body, row.answer) << row.path;
    }
    // An empty body is a POST all the same, declared as empty.
    auto one_shot = LoopbackServer::one_shot();
    post(one_shot.url() + "/empty", "");
    const std::string head = one_shot.request_head();
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    EXPECT_EQ(head.rfind("POST /empty HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
}

// Credentials given for one host stay with it: a redirect to another origin
// (here another port) carries every header but Authorization and Cookie, one
// back to the same origin carries them all.
TEST_F(disk_images_http_client, KeepsCredentialsFromOtherOrigins) {
    LoopbackServer elsewhere([](const httplib::Request&, httplib::Response& r) {
        r.set_content("elsewhere", "text/plain");
    });
    // The absolute URL is needed by the second server's handler, so the server it points to has to
    // be running first.
    const std::string away = elsewhere.url() + "/landing";
    LoopbackServer server([away](const httplib::Request& request, httplib::Response& r) {
        if (request.path == "/away") {
            r.set_redirect(away);
        } else if (request.path == "/here") {
            r.set_redirect("/landing");
        } else {
            r.set_content("here", "text/plain");
        }
    });
    const Headers headers{
        {"Authorization", "Bearer secret"}, {"Cookie", "session=1"}, {"X-Kept", "yes"}};

    EXPECT_EQ(get(server.url() + "/away", headers).body, "elsewhere");
    // The first request this server sees is already the redirected one; the original went to the
    // other server.
    const testing::SeenRequest there = elsewhere.requests().at(0);
    EXPECT_EQ(there.header("X-Kept"), "yes");
    EXPECT_EQ(there.header("Authorization"), std::nullopt);
    EXPECT_EQ(there.header("Cookie"), std::nullopt);

    EXPECT_EQ(get(server.url() + "/here", headers).body, "here");
    // This server has by now also recorded /away and /here, so the redirected request is the last
    // in its list.
    const testing::SeenRequest back = server.requests().back();
    EXPECT_EQ(back.path, "/landing");
    EXPECT_EQ(back.header("Authorization"), "Bearer secret");
    EXPECT_EQ(back.header("Cookie"), "session=1");
}

// Following this Location would leave HTTP and read a file of the local machine. The client has to
// throw, not follow it and not return the redirect as an answer.
TEST_F(disk_images_http_client, RefusesRedirectToAnotherScheme) {
    LoopbackServer server([](httplib::Server& s) {
        s.Get("/start", [](const httplib::Request&, httplib::Response& r) {
            r.set_redirect("file:///etc/hostname");
        });
    });
    EXPECT_THROW(get(server.url() + "/start"), HttpError);
}

// Uses the raw request head, since a parsed request would no longer show the exact spacing. The
// one-shot server answers 404, which get returns as an ordinary response and not as an exception.
TEST_F(disk_images_http_client, SendsHeadersExactlyAsGiven) {
    {
        auto server = LoopbackServer::one_shot();
        Options options;
        options.user_agent = "Yolvara/1.0";
        EXPECT_EQ(
            get(server.url() + "/a?b=c",
                {{"X-Empty", ""}, {"Authorization", "Bearer "}, {"X-Twice", "1"}, {"X-Twice", "2"}},
                options)
                .status,
            404);
        const std::string head = server.request_head();
        EXPECT_EQ(head.rfind("GET /a?b=c HTTP/1.1\r\n", 0), 0u) << head;
        // A name given twice is sent twice, in the order given.
        const auto first = head.find("\r\nX-Twice: 1\r\n");
        EXPECT_NE(first, std::string::npos) << head;
        // The search starts at the first X-Twice line, so the second is found only if it comes
        // later in the head.
        EXPECT_NE(head.find("\r\nX-Twice: 2\r\n", first), std::string::npos) << head;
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
        // With no options and no headers given, the client must not put in defaults of its own or
        // of the HTTP stack beneath it.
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
    // The rows cover a CR LF and a lone LF in a value, and a colon, nothing at all and a CR in a
    // name. The expected std::invalid_argument shows that the header was at fault, since a
    // connection attempt to this port would end in an HttpError.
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
    // Key and certificate are OpenSSL objects, so each is owned together with the library function
    // that frees it.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), &X509_free};

    SelfSigned() {
        X509* x = cert.get();
        // X.509 versions count from zero, so 2 means version 3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Valid from a minute ago until an hour from now, so the dates give no reason to refuse
        // the certificate.
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key.get());
        // This name belongs to the certificate and is not a copy: the entry added to it below
        // changes the certificate itself, and it must not be freed here.
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject being the same name, together with the signature by its own key, is
        // what makes the certificate self-signed.
        X509_set_issuer_name(x, name);
        // The signature covers the fields set above, so signing has to come last. A result of 0
        // means it failed.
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
    // The https URL is put together from the port, with the same address that the certificate
    // carries as its common name.
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    try {
        get(url);
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const HttpError& e) {
        // The kind matters as much as the exception: a server that could not be reached would also
        // throw an HttpError, but with another failure.
        EXPECT_EQ(e.failure(), Failure::tls) << e.what();
    }
}

// The caller gets both a kind to branch on and a message that names the host it tried.
TEST_F(disk_images_http_client, ConnectionFailureSaysWhere) {
    try {
        get(closed_port_url());
        ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.failure(), Failure::connect) << e.what();
        EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    }
}

// An unsupported scheme is an HttpError like a failed request, not the std::invalid_argument that
// bad headers give.
TEST_F(disk_images_http_client, RefusesSchemesOtherThanHttp) {
    for (const char* url :
         {"ftp://127.0.0.1/x", "file:///etc/hostname", "gopher://127.0.0.1:70/"}) {
        EXPECT_THROW(get(url), HttpError) << url;
    }
}

// A UTF-8 path, query and header value arrive as the same characters.
TEST_F(disk_images_http_client, SendsUtf8TextAsUtf8) {
    LoopbackServer server([](const httplib::Request& request, httplib::Response& r) {
        // get_param_value returns the query value decoded, so the comparison is about the
        // characters that arrive and not about how the client escaped them.
        r.set_content(request.get_param_value("q"), "text/plain");
    });
    const Response response = get(server.url() + "/yol/şehir?q=ğül", {{"X-Name", "Deniz’in"}});
    EXPECT_EQ(response.body, "ğül");
    const testing::SeenRequest seen = server.requests().at(0);
    EXPECT_EQ(seen.path, "/yol/şehir");
    EXPECT_EQ(seen.header("X-Name"), "Deniz’in");
}

// A large body arrives whole; repeated answer headers keep their order.
TEST_F(disk_images_http_client, ReturnsTheWholeBodyAndEveryHeaderInOrder) {
    // Three MiB and 17 bytes, so the body does not end on the edge of a buffer whose size is a
    // power of two.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, a prime, so it does not line up with blocks of a power
    // of two, and a lost or swapped block changes the content. It also contains NUL bytes.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    // The server writes its headers sorted by name, equal names in the order set.
    LoopbackServer server([&large](const httplib::Request&, httplib::Response& r) {
        r.status = 203;
        r.set_header("Set-Cookie", "a=1");
        r.set_header("X-Spaced", "\t spaced \t");
        r.set_header("Set-Cookie", "b=2");
        r.set_content(large, "application/octet-stream");
    });
    const Response response = get(server.url() + "/large");
    EXPECT_EQ(response.status, 203);
    // A plain comparison under EXPECT_TRUE keeps a failure from printing megabytes of binary text;
    // the size is reported instead.
    EXPECT_TRUE(response.body == large) << response.body.size() << " bytes";
    std::vector<std::string> seen;
    for (const Header& h : response.headers) {
        // The answer also carries headers that the test does not list, such as Content-Type, so
        // only the two names of interest are collected.
        if (h.name == "Set-Cookie" || h.name == "X-Spaced") seen.push_back(h.name + "=" + h.value);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Set-Cookie=a=1", "Set-Cookie=b=2", "X-Spaced=spaced"}));
}

// The total limit holds over the whole request: an answer that never starts,
// and one that keeps coming a byte at a time, each well within every wait.
TEST_F(disk_images_http_client, TotalLimitEndsTheWholeRequest) {
    std::promise<void> release;
    // Each handler holds a copy of the shared future, so one set_value lets them all go.
    std::shared_future<void> released = release.get_future().share();
    LoopbackServer server([released](httplib::Server& s) {
        s.Get("/never", [released](const httplib::Request&, httplib::Response& r) {
            // Blocks before anything of the answer is set, so the client waits for its very first
            // byte.
            released.wait();
            r.set_content("late", "text/plain");
        });
        s.Get("/drip", [released](const httplib::Request&, httplib::Response& r) {
            // Sends one byte about every 100 ms. That keeps the transfer from ever being idle for
            // long, and only a limit on the total time can end it early.
            r.set_chunked_content_provider(
                "application/octet-stream", [released](size_t offset, httplib::DataSink& sink) {
                    // Ends by itself after 20 s at most, or once the client has gone.
                    if (offset >= 200 || released.wait_for(std::chrono::milliseconds(100)) ==
                                             std::future_status::ready) {
                        sink.done();
                        return true;
                    }
                    return sink.write("x", 1);
                });
        });
    });
    // Declared after the server and so destroyed before it, however the test is left. Without it
    // the waiting handlers would hold up the end of the server.
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } release_on_exit{release};

    Options options;
    // Shorter than the idle limit of 5 s, so on both paths the total limit is the first to run
    // out.
    options.total_timeout = std::chrono::milliseconds(1500);
    options.idle_timeout = std::chrono::seconds(5);
    for (const char* path : {"/drip", "/never"}) {
        try {
            get(server.url() + path, {}, options);
            ADD_FAILURE() << path << ": no failure";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.failure(), Failure::timeout) << path << ": " << e.what();
        }
    }
}

// Requests on several threads at once each get their own answer.
TEST_F(disk_images_http_client, ServesCallersOnSeveralThreadsAtOnce) {
    LoopbackServer server([](const httplib::Request& request, httplib::Response& r) {
        r.set_content(request.path, "text/plain");
    });
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 8; ++i) {
        // std::launch::async demands a thread for each call; a deferred call would run only when
        // its result is fetched, one after another. The index is copied because the loop goes on
        // changing it.
        answers.push_back(std::async(std::launch::async, [&server, i] {
            return get(server.url() + "/caller/" + std::to_string(i)).body;
        }));
    }
    for (int i = 0; i < 8; ++i) {
        // Each caller asked for its own number, so answers mixed up between threads would not
        // match.
        EXPECT_EQ(answers[static_cast<std::size_t>(i)].get(), "/caller/" + std::to_string(i));
    }
}

// Every report of one request, as (done, total).
struct Reports {
    std::mutex lock;  // guards seen: the callback runs on the requesting thread
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
    std::function<void()> on_first;

    ProgressCallback callback() {
        // The callback keeps a pointer to this object, so the object has to stay in place until
        // the request is over.
        return [this](std::uint64_t done, std::optional<std::uint64_t> total) {
            bool first = false;
            {
                std::lock_guard guard(lock);
                // Whether this is the first report is settled under the lock, but on_first runs
                // after it is released, so it may do its work without holding the lock.
                first = seen.empty();
                seen.emplace_back(done, total);
            }
            if (first && on_first) on_first();
        };
    }
};

// The body of a successful answer is reported as it comes, whatever carries
// its length, and ends with its size as done and total; a redirect's body and
// a failure's are not reported.
TEST_F(disk_images_http_client, ReportsTheBodyAsItComes) {
    const std::string large(1 << 20, 'L');
    std::promise<void> first_seen;
    // Links the two sides for /chunked: the client's first report fulfils the promise, and the
    // server holds back its second piece until then.
    std::shared_future<void> seen = first_seen.get_future().share();
    LoopbackServer server([&large, seen](httplib::Server& s) {
        s.Get("/known", [&large](const httplib::Request&, httplib::Response& r) {
            r.set_content(large, "application/octet-stream");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& r) {
            r.set_redirect("/known");
            r.set_content("moved elsewhere", "text/plain");
        });
        // A first piece, and the rest once the client has reported it.
        s.Get("/chunked", [seen](const httplib::Request&, httplib::Response& r) {
            r.set_chunked_content_provider(
                "application/octet-stream", [seen](size_t offset, httplib::DataSink& sink) {
                    // The offset counts the bytes sent so far, so it selects the step: 0 sends
                    // 1000 bytes, 1000 sends 2000 more, and 3000 ends the body. The temporary
                    // string lives until write returns.
                    if (offset == 0) return sink.write(std::string(1000, 'a').data(), 1000);
                    if (offset == 1000) {
                        // The wait is bounded so that a client which reports only at the end fails
                        // the checks below and does not hang the test.
                        seen.wait_for(std::chrono::seconds(10));
                        return sink.write(std::string(2000, 'b').data(), 2000);
                    }
                    sink.done();
                    return true;
                });
        });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& r) {
            r.status = 404;
            r.set_content("not here", "text/plain");
        });
    });

    const auto size = static_cast<std::uint64_t>(large.size());
    struct Row {
        const char* path;
        std::uint64_t size;
        bool length_declared;
        bool reported;
    };
    // /moved expects the size of /known alone, without the redirect's own text. /empty still gets
    // a closing report of 0 of 0, while the 8 bytes of /missing are returned but not reported.
    const Row rows[] = {
        {"/known", size, true, true}, {"/moved", size, true, true}, {"/chunked", 3000, false, true},
        {"/empty", 0, true, true},    {"/missing", 8, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        Reports reports;
        // A promise can be fulfilled only once, so only the row whose handler waits for it sets
        // it.
        if (std::string_view(row.path) == "/chunked") {
            reports.on_first = [&first_seen] { first_seen.set_value(); };
        }
        Options options;
        options.progress = reports.callback();
        const Response response = get(server.url() + row.path, {}, options);
        ASSERT_EQ(response.body.size(), row.size);
        const auto& seen_reports = reports.seen;
        if (!row.reported) {
            EXPECT_TRUE(seen_reports.empty());
            continue;
        }
        ASSERT_FALSE(seen_reports.empty());
        EXPECT_EQ(seen_reports.back(), std::make_pair(row.size, std::optional(row.size)));
        // Each earlier report has more than the one before; only the last may
        // repeat the count, to add the total that was not declared.
        for (std::size_t i = 0; i + 1 < seen_reports.size(); ++i) {
            const auto& [done, total] = seen_reports[i];
            // For /chunked the reports may be (1000, none), (3000, none), (3000, 3000). At i = 1
            // the next report is the last and has the same count, so the strict increase is not
            // asked for there.
            const bool last_adds_the_total = i + 2 == seen_reports.size() && !row.length_declared &&
                                             done == seen_reports.back().first;
            if (!last_adds_the_total) {
                EXPECT_LT(done, seen_reports[i + 1].first) << i;
            }
            EXPECT_GT(done, 0u);
            EXPECT_EQ(total, row.length_declared ? std::optional(row.size) : std::nullopt);
        }
        if (!row.length_declared) {
            // The first piece was reported before the rest was sent.
            EXPECT_LE(seen_reports.front().first, 1000u);
            EXPECT_GE(seen_reports.size(), 2u);
        }
    }
}

// A callback that throws ends the request with its own exception.
TEST_F(disk_images_http_client, ProgressCallbackThatThrowsEndsTheRequest) {
    // Not derived from std::exception, so it reaches the test only if the client passes on exactly
    // what the callback threw.
    struct Stop {};
    LoopbackServer server([](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    Options options;
    int calls = 0;
    options.progress = [&calls](std::uint64_t, std::optional<std::uint64_t>) {
        ++calls;
        throw Stop{};
    };
    EXPECT_THROW(get(server.url() + "/big", {}, options), Stop);
    // The body is 1 MiB and could bring further reports, but none may follow the one that threw.
    EXPECT_EQ(calls, 1);
}

TEST_F(disk_images_http_client, StalledTransferFailsAtTheStallLimit) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LoopbackServer server([released](httplib::Server& s) {
        s.Get("/stall", [released](const httplib::Request&, httplib::Response& r) {
            r.set_chunked_content_provider("application/octet-stream",
                                           [released](size_t offset, httplib::DataSink& sink) {
                                               // One byte gets the transfer going. The next call
                                               // then blocks, so the answer has begun but nothing
                                               // more arrives.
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
    // Fewer than 1000 bytes per second over one second counts as stalled, and a single byte stays
    // far below that. The request ends as a timeout without any total limit being set here.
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
