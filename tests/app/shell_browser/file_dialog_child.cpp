// Shows one of the system's file dialogs as the browser-window shell shows it
// and prints the outcome, for file_dialog_test.sh, which answers the dialog
// as a user would:
//   file_dialog_child open <filter>
//   file_dialog_child save <suggested name> <filter>
// Prints "path: <path>" per chosen file (UTF-8), "cancelled", or
// "error: <message>" (exit status 1).
#include "yolvara/app/shell_browser/browser_platform.hpp"
#include "yolvara/system/environment.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    // Bytes as written: the script reads UTF-8 lines without carriage returns.
    _setmode(_fileno(stdout), _O_BINARY);
    const auto args = yolvara::system::program_arguments(argc, argv);
    namespace browser = yolvara::app::browser;
    try {
        std::optional<std::vector<std::string>> chosen;
        if (args.size() == 2 && args[0] == "open") {
            chosen = browser::ask_open_file(0, "", args[1]);
        } else if (args.size() == 3 && args[0] == "save") {
            chosen = browser::ask_save_file(0, "", args[1], args[2]);
        } else {
            std::fputs("usage: file_dialog_child open <filter> | save <name> <filter>\n", stderr);
            return 2;
        }
        if (!chosen) std::fputs("cancelled\n", stdout);
        for (const auto& path : chosen.value_or(std::vector<std::string>{})) {
            std::printf("path: %s\n", path.c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
}
