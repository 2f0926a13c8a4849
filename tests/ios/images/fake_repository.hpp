#pragma once
// A loopback stand-in for the raw-file endpoint of the repository: answers the
// replies it was given by URL path and 404 for every other path; the server
// records every request it receives in order.
#include <map>
#include <mutex>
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

class FakeRepository {
  public:
    FakeRepository()
        : _server([this](const httplib::Request& request, httplib::Response& response) {
              handle(request, response);
          }) {}

    // `path` is the URL path, e.g. "/main/DeveloperDiskImages/16.4/DeveloperDiskImage.dmg".
    void serve(std::string path, Reply reply) {
        std::lock_guard guard(_lock);
        _replies[std::move(path)] = std::move(reply);
    }

    std::vector<SeenRequest> seen() const { return _server.requests(); }

    std::vector<std::string> paths() const {
        std::vector<std::string> result;
        for (const auto& request : seen()) result.push_back(request.path);
        return result;
    }

    std::string url() const { return _server.url(); }

  private:
    void handle(const httplib::Request& request, httplib::Response& response) {
        std::lock_guard guard(_lock);
        const auto found = _replies.find(request.path);
        if (found == _replies.end()) {
            response.status = 404;
            return;
        }
        response.status = found->second.status;
        for (const auto& [name, value] : found->second.headers) response.set_header(name, value);
        response.body = found->second.body;
    }

    mutable std::mutex _lock;  // guards _replies
    std::map<std::string, Reply> _replies;
    LoopbackServer _server;  // last: stops before the state its handler uses is gone
};

}  // namespace yolvara::testing
