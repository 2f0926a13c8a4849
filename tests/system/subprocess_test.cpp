#include "yolvara/system/subprocess.hpp"

#include "yolvara/system/executable_path.hpp"

#include "tests/support/portable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "tests/support/fake_process.hpp"
#include "tests/support/portable.hpp"

namespace yolvara::system {
namespace {

using namespace std::chrono_literals;
using yolvara::testing::fake_process;

// The fake process running `steps` (tests/support/fake_process.cpp).
std::shared_ptr<Subprocess> fake(const std::vector<std::string>& steps) {
    return Subprocess::start(fake_process(), steps);
}

std::vector<std::string> read_all(Subprocess& p) {
    std::vector<std::string> lines;
    while (auto line = p.read_line()) lines.push_back(*line);
    return lines;
}

TEST(Subprocess, LinesBothWaysAndEndOfInput) {
    auto p = fake({"echo"});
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

// Each argument arrives as one, byte for byte: no shell reads it, and on
// Windows the command line's quoting (blanks, quotes, backslashes before a
// quote or at the end, an empty argument) reads back unchanged.
TEST(Subprocess, ArgumentsReachTheChildUnchangedAndStandardErrorIsDiscarded) {
    const std::vector<std::string> args = {"a b; $(rm -rf /)", "'quoted'",   "",
                                           "say \"hi\"",       R"(C:\dir\)", R"(\\"x\\)",
                                           "tab\there",        "Güven ş"};
    std::vector<std::string> steps;
    for (const auto& arg : args) steps.insert(steps.end(), {"print", arg});
    steps.insert(steps.end(), {"stderr", "hidden"});
    auto p = fake(steps);
    EXPECT_EQ(read_all(*p), args);
    EXPECT_TRUE(p->wait_for(5s));
}

// The child gets this process's environment with the changes applied: a
// variable set anew, one replaced, one removed, the others passed on.
TEST(Subprocess, EnvironmentChangesReachOnlyTheChild) {
    yolvara::testing::ScopedEnv kept("YOLVARA_TEST_KEPT", "aynı kalır");
    yolvara::testing::ScopedEnv replaced("YOLVARA_TEST_REPLACED", "eski");
    yolvara::testing::ScopedEnv removed("YOLVARA_TEST_REMOVED", "gider");
    yolvara::testing::ScopedEnv fresh("YOLVARA_TEST_NEW", nullptr);
    std::vector<std::string> steps;
    for (const char* name : {"YOLVARA_TEST_KEPT", "YOLVARA_TEST_REPLACED", "YOLVARA_TEST_REMOVED",
                             "YOLVARA_TEST_NEW"}) {
        steps.insert(steps.end(), {"write", std::string(name) + "=", "env", name, "print", ""});
    }
    auto p = Subprocess::start(fake_process(), steps,
                               {{"YOLVARA_TEST_REPLACED", "yeni değer"},
                                {"YOLVARA_TEST_REMOVED", std::nullopt},
                                {"YOLVARA_TEST_NEW", "https://depo.example/raw"}});
    EXPECT_EQ(read_all(*p),
              (std::vector<std::string>{
                  "YOLVARA_TEST_KEPT=aynı kalır", "YOLVARA_TEST_REPLACED=yeni değer",
                  "YOLVARA_TEST_REMOVED=", "YOLVARA_TEST_NEW=https://depo.example/raw"}));
    EXPECT_TRUE(p->wait_for(5s));
    EXPECT_EQ(yolvara::testing::get_env("YOLVARA_TEST_REPLACED"), "eski");
    EXPECT_EQ(yolvara::testing::get_env("YOLVARA_TEST_NEW"), std::nullopt);
}

TEST(Subprocess, LastLineWithoutLineFeed) {
    auto p = fake({"print", "one", "write", "two"});
    EXPECT_EQ(read_all(*p), (std::vector<std::string>{"one", "two"}));
}

#ifndef _WIN32
TEST(Subprocess, ChildInheritsOnlyItsStandardDescriptors) {
    // A descriptor opened without close-on-exec must not reach the child either.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    auto other = fake({"echo"});     // another child's pipes exist meanwhile
    auto p = fake({"descriptors"});  // the child's descriptors, as /proc shows them
    auto fds = read_all(*p);
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    ::close(stray);
    other->close_input();
    EXPECT_TRUE(other->wait_for(5s));
}
#else
// A handle made inheritable must not reach the child: only the pipe ends and
// the null device are handed on.
TEST(Subprocess, ChildInheritsOnlyItsStandardHandles) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE stray = CreateFileW(executable_path().c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(stray, INVALID_HANDLE_VALUE);
    auto other = fake({"echo"});  // another child's pipes exist meanwhile
    auto p = fake({"handle-path", std::to_string(reinterpret_cast<std::uintptr_t>(stray))});
    EXPECT_EQ(read_all(*p), std::vector<std::string>{"none"});
    CloseHandle(stray);
    other->close_input();
    EXPECT_TRUE(other->wait_for(5s));
}
#endif

TEST(Subprocess, WaitTimesOutThenKill) {
    // Killed once it runs: under Wine, a console child killed while it still
    // starts leaves its console host holding the child's pipes.
    auto p = fake({"print", "started", "sleep", "30000"});
    ASSERT_EQ(p->read_line(), "started");
    EXPECT_FALSE(p->wait_for(50ms));
    EXPECT_TRUE(p->running());
    p->kill();
    EXPECT_TRUE(p->wait_for(5s));
    EXPECT_FALSE(p->running());
    p->kill();  // after the exit: nothing happens
    EXPECT_EQ(p->read_line(), std::nullopt);
}

TEST(Subprocess, WritingToADeadChildFailsInsteadOfEndingUs) {
    if (yolvara::testing::running_under_wine()) {
        // Windows fails a write into a pipe whose reader has gone
        // (ERROR_NO_DATA); Wine takes the bytes into the pipe all the same.
        GTEST_SKIP() << "Wine accepts writes into a pipe without a reader";
    }
    auto p = fake({});
    EXPECT_TRUE(p->wait_for(5s));
    // Every holder of the child's pipes has gone once its output ends (under
    // Wine its console host lets go a moment after the child).
    EXPECT_EQ(p->read_line(), std::nullopt);
    EXPECT_FALSE(p->write_line("x"));
}

TEST(Subprocess, StartFailureIsAnError) {
    EXPECT_THROW(Subprocess::start("/nonexistent/yolvara", {}), std::system_error);
}

TEST(Subprocess, ConcurrentWaitsAndKill) {
    auto p = fake({"sleep", "30000"});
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
#ifdef _WIN32
    EXPECT_EQ(path.filename(), "system_tests.exe");
    // The module's file as the C runtime read it at start.
    ASSERT_NE(_pgmptr, nullptr);
    EXPECT_TRUE(std::filesystem::equivalent(path, _pgmptr)) << _pgmptr;
#else
    EXPECT_EQ(path.filename(), "system_tests");
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
#endif
}

}  // namespace
}  // namespace yolvara::system
