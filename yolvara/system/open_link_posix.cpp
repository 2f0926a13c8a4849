#include "yolvara/system/open_link.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace yolvara::system {

bool open_link(const std::string& url) {
#if defined(__APPLE__)
    std::string tool = "open";
#else
    std::string tool = "xdg-open";
#endif
    std::string link = url;  // one argument, never seen by a shell
    char* argv[] = {tool.data(), link.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, tool.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    // Reap it in the background so that no zombie is left behind.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
}

}  // namespace yolvara::system
