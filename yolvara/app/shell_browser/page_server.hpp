#pragma once
// The page's side of the browser-window shell: an HTTP server on the loopback
// address that serves the page files, runs the page's calls on the bridge and
// keeps one long-lived channel (server-sent events) that carries scripts to
// the page.
//
// Every address starts with a secret of 128 random bits made for this run
// ("/<secret>/index.html"), so no other local program and no web site can
// reach the bridge. A request is refused, before anything runs, when:
//   - its path does not start with the secret;
//   - its Host is not this server's own "127.0.0.1:<port>" (DNS rebinding);
//   - it carries an Origin other than this server's own (cross-site requests).
//
// Routes under the secret:
//   GET  <file>       a page file under the root folder
//   POST call/<name>  a page call: the body is the arguments as a JSON array;
//                     200 with the result's JSON text, or 422 with the
//                     failure's message as plain text
//   GET  events       the channel: each script is one event, sent as it comes;
//                     a new channel replaces the one before it
//
// Threads: one per connection (page calls may wait on the network or on a
// dialog for seconds without holding up the others); `push_script` from any
// thread, never waiting for the page.
#include "yolvara/api/window_shell.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace yolvara::app {

class PageServer {
  public:
    // Told when the page's channel opens (true) or closes (false).
    using ChannelHandler = std::function<void(bool open)>;

    // Listens on 127.0.0.1 on a port the system picks and serves at once.
    // Throws std::runtime_error when it cannot listen.
    PageServer(std::filesystem::path root, api::PageCalls& calls, ChannelHandler on_channel);
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    // Stops listening, ends the channel and waits for every connection's thread.
    ~PageServer();

    int port() const;
    const std::string& secret() const;
    // "http://127.0.0.1:<port>/<secret>/<file>" for a file under the root.
    std::string url(const std::string& file) const;

    // Sends `script` to the page over the open channel; dropped when none is
    // open. Never waits for the page.
    void push_script(std::string script);
    bool channel_open() const;

    // Stops serving: the channel ends and later requests find no server.
    void stop();

    struct State;

  private:
    std::shared_ptr<State> _state;
};

// 32 lowercase hexadecimal digits from the system's secure random source.
std::string make_secret();

}  // namespace yolvara::app
