#pragma once
// A loopback stand-in for the raw-file endpoint of the repository: answers the
// replies it was given by URL path, 404 for every other path, and logs every
// request it receives in order.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.hpp"

namespace yolvara::testing {

struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct SeenRequest {
    std::string path;
    std::optional<std::string> authorization;
    std::vector<std::string> header_names;  // as sent, without the server's own extras
};

class FakeRepository {
  public:
    FakeRepository()
        : _server([this](httplib::Server& server) {
              server.Get(".*", [this](const httplib::Request& request,
                                      httplib::Response& response) { handle(request, response); });
          }) {}

    // `path` is the URL path, e.g. "/main/DeveloperDiskImages/16.4/DeveloperDiskImage.dmg".
    void serve(std::string path, Reply reply) {
        std::lock_guard guard(_lock);
        _replies[std::move(path)] = std::move(reply);
    }

    std::vector<SeenRequest> seen() const {
        std::lock_guard guard(_lock);
        return _seen;
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> result;
        for (const auto& request : seen()) result.push_back(request.path);
        return result;
    }

    std::string url() const { return _server.url(); }

  private:
    void handle(const httplib::Request& request, httplib::Response& response) {
        SeenRequest seen{request.path, std::nullopt, {}};
        if (request.has_header("Authorization")) {
            seen.authorization = request.get_header_value("Authorization");
        }
        for (const auto& [name, value] : request.headers) {
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                name != "LOCAL_PORT") {
                seen.header_names.push_back(name);
            }
        }
        std::lock_guard guard(_lock);
        _seen.push_back(std::move(seen));
        const auto found = _replies.find(request.path);
        if (found == _replies.end()) {
            response.status = 404;
            return;
        }
        response.status = found->second.status;
        for (const auto& [name, value] : found->second.headers) response.set_header(name, value);
        response.body = found->second.body;
    }

    mutable std::mutex _lock;  // guards _replies and _seen
    std::map<std::string, Reply> _replies;
    std::vector<SeenRequest> _seen;
    LoopbackServer _server;  // last: stops before the state its handlers use is gone
};

}  // namespace yolvara::testing
