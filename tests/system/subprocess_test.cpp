#include "yolvara/system/subprocess.hpp"

#include "yolvara/system/executable_path.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace yolvara::system {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Subprocess> shell(const std::string& script) {
    return Subprocess::start("/bin/sh", {"-c", script});
}

std::vector<std::string> read_all(Subprocess& p) {
    std::vector<std::string> lines;
    while (auto line = p.read_line()) lines.push_back(*line);
    return lines;
}

TEST(Subprocess, LinesBothWaysAndEndOfInput) {
    auto p = Subprocess::start("/bin/cat", {});
    EXPECT_TRUE(p->running());
    EXPECT_TRUE(p->write_line(R"({"cmd": "set", "lat": 41.0})"));
    EXPECT_EQ(p->read_line(), R"({"cmd": "set", "lat": 41.0})");
    EXPECT_TRUE(p->write_line("Güven"));
    EXPECT_EQ(p->read_line(), "Güven");
    p->close_input();
    EXPECT_EQ(p->read_line(), std::nullopt);
    EXPECT_TRUE(p->wait_for(5s));
    EXPECT_FALSE(p->running());
    EXPECT_FALSE(p->write_line("after close"));
}

TEST(Subprocess, ArgumentsReachTheChildUnchangedAndStandardErrorIsDiscarded) {
    auto p = Subprocess::start("/bin/sh", {"-c", "printf '%s\\n' \"$1\" \"$2\"; echo hidden >&2",
                                           "sh", "a b; $(rm -rf /)", "'quoted'"});
    EXPECT_EQ(read_all(*p), (std::vector<std::string>{"a b; $(rm -rf /)", "'quoted'"}));
    EXPECT_TRUE(p->wait_for(5s));
}

TEST(Subprocess, LastLineWithoutLineFeed) {
    auto p = shell("printf 'one\\ntwo'");
    EXPECT_EQ(read_all(*p), (std::vector<std::string>{"one", "two"}));
}

TEST(Subprocess, ChildInheritsOnlyItsStandardDescriptors) {
    // A descriptor opened without close-on-exec must not reach the child either.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    auto other = Subprocess::start("/bin/cat", {});  // another child's pipes exist meanwhile
    auto p = shell("ls /proc/$$/fd");  // the shell's descriptors, listed by another process
    auto fds = read_all(*p);
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    ::close(stray);
    other->close_input();
    EXPECT_TRUE(other->wait_for(5s));
}

TEST(Subprocess, WaitTimesOutThenKill) {
    auto p = Subprocess::start("/bin/sleep", {"30"});
    EXPECT_FALSE(p->wait_for(50ms));
    EXPECT_TRUE(p->running());
    p->kill();
    EXPECT_TRUE(p->wait_for(5s));
    EXPECT_FALSE(p->running());
    p->kill();  // after the exit: nothing happens
    EXPECT_EQ(p->read_line(), std::nullopt);
}

TEST(Subprocess, WritingToADeadChildFailsInsteadOfEndingUs) {
    auto p = Subprocess::start("/bin/true", {});
    EXPECT_TRUE(p->wait_for(5s));
    EXPECT_FALSE(p->write_line("x"));
}

TEST(Subprocess, StartFailureIsAnError) {
    EXPECT_THROW(Subprocess::start("/nonexistent/yolvara", {}), std::system_error);
}

TEST(Subprocess, ConcurrentWaitsAndKill) {
    auto p = Subprocess::start("/bin/sleep", {"30"});
    std::vector<std::thread> threads;
    std::atomic<int> exited{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] { exited += p->wait_for(10s) ? 1 : 0; });
    }
    threads.emplace_back([&] { p->kill(); });
    threads.emplace_back([&] { (void)p->running(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(exited.load(), 3);
}

TEST(OwnExecutable, IsTheRealFileOfThisProcess) {
    const auto path = executable_path();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path.filename(), "system_tests");
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
}

}  // namespace
}  // namespace yolvara::system
