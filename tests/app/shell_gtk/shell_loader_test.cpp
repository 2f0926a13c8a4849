#include "yolvara/app/shell_gtk/shell_loader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace yolvara::app {
namespace {

bool gui_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    const auto all = text.str();
    return all.find("libgtk-3") != std::string::npos ||
           all.find("libwebkit2gtk") != std::string::npos;
}

// Runs first in this executable: nothing so far may have pulled in the GUI.
TEST(ShellLoader, LinkingTheLoaderMapsNoGui) {
    EXPECT_FALSE(gui_mapped());
}

TEST(ShellLoader, MissingComponentSaysWhy) {
    try {
        load_window_shell(std::filesystem::path("/nonexistent/libyolvara_shell_gtk.so"));
        FAIL() << "loaded a component that does not exist";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/libyolvara_shell_gtk.so"),
                  std::string::npos)
            << e.what();
    }
}

TEST(ShellLoader, WrongLibrarySaysWhichEntryIsMissing) {
    // A real shared library without our entry points.
    try {
        load_window_shell(std::filesystem::path("libm.so.6"));
        FAIL() << "accepted a library without the entry points";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("yolvara_window_shell_create"), std::string::npos)
            << e.what();
    }
}

TEST(ShellLoader, MakesShellsWithoutStartingTheToolkit) {
    // No display is set up for this test: creating and dropping shells must
    // not touch GTK.
    auto first = load_window_shell(std::filesystem::path(YOLVARA_SHELL_MODULE));
    auto second = load_window_shell();  // the component is loaded now
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    first->run_script("ignored();");  // queued for a loop that never runs
    first.reset();
    second.reset();
}

TEST(ShellLoader, CandidatesAreNextToTheExecutableThenLib) {
    const auto candidates = window_shell_candidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].filename(), kWindowShellModule);
    EXPECT_EQ(candidates[1].parent_path().filename(), "yolvara");
    EXPECT_EQ(candidates[1].parent_path().parent_path().filename(), "lib");
}

}  // namespace
}  // namespace yolvara::app
