// The toolkit's file dialog for a process without a toolkit window (the
// browser-window shell on Linux): it opens on a display of its own and
// answers the path typed into it, or nothing when cancelled. A program of its
// own, since the toolkit then runs on a thread of its own.
#include "yolvara/app/shell_gtk/shell_loader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>

#include "tests/support/temp_folder.hpp"

namespace yolvara::app {
namespace {

using namespace std::chrono_literals;

std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 256> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The window's id once it shows. A search can die of a window that goes away
// while it walks the tree (the dialog before, closing), so it is tried again.
std::string find_window(const std::string& title) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto found = command_output("xdotool search --sync --onlyvisible --name '^" + title +
                                          "$' 2>/dev/null");
        if (!found.empty() && found.find_first_not_of("0123456789\n") == std::string::npos) {
            return found.substr(0, found.find('\n'));
        }
    }
    return {};
}

TEST(ToolkitDialog, OpensWithoutAWindowAndAnswersTheTypedPathOrNothing) {
    load_window_shell(YOLVARA_SHELL_MODULE);
    const yolvara::testing::TempFolder temp("yv-dialog-host");
    auto cancelled = std::async(
        std::launch::async, [] { return ask_file_with_toolkit(false, {}, "GPX dosyası (*.gpx)"); });
    const auto open = find_window("Dosya aç");
    ASSERT_FALSE(open.empty());
    command_output("xdotool windowactivate --sync " + open + " key --clearmodifiers Escape");
    EXPECT_FALSE(cancelled.get().has_value());

    auto saved = std::async(std::launch::async,
                            [] { return ask_file_with_toolkit(true, {}, "GPX dosyası (*.gpx)"); });
    const auto dialog = find_window("Dosyayı kaydet");
    ASSERT_FALSE(dialog.empty());
    const auto target = (temp.path() / "yeni rota.gpx").string();
    // The dialog gives its name field the focus once it has settled; no event
    // tells when, so the keys are sent again should they have gone elsewhere.
    // The name starts empty, so keys that went elsewhere accept nothing.
    for (int attempt = 0; attempt < 4; ++attempt) {
        command_output("xdotool windowactivate --sync " + dialog +
                       " sleep 2 key --clearmodifiers ctrl+a type --delay 20 '" + target + "'");
        command_output("xdotool key --clearmodifiers Return");
        if (saved.wait_for(10s) == std::future_status::ready) break;
    }
    const auto paths = saved.get();
    ASSERT_TRUE(paths.has_value());
    ASSERT_EQ(paths->size(), 1u);
    EXPECT_EQ(paths->front(), target);
}

}  // namespace
}  // namespace yolvara::app
