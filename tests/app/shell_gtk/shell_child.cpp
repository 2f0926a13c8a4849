// A second process for the window tests:
//   shell_gtk_child storage <folder> <value>: prints the page's stored value,
//     stores <value> in the page's local storage and closes the window.
//   shell_gtk_child instance <title>: prints "forwarded" and ends when another
//     instance runs; otherwise prints "first", shows a window and closes it
//     when its standard input ends.
#include "shell_harness.hpp"
#include "yolvara/app/shell_gtk/shell_loader.hpp"

#include <cstdio>
#include <iostream>
#include <thread>

using namespace yolvara::app;
using namespace yolvara::app::test;

namespace {

int storage_round(const std::string& folder, const std::string& value) {
    FakeBridge bridge;
    Mailbox mailbox;
    // After the bridge: the shell ends its page calls before the bridge goes.
    auto shell = load_window_shell(std::filesystem::path(YOLVARA_SHELL_MODULE));
    bridge.on("report", [&](const Json& args) {
        mailbox.put(args.at(0).get<std::string>(), args.at(1));
        return Json();
    });
    shell->open_window(test_window("Kabuk saklama"), bridge);
    Json stored;
    std::thread driver([&] {
        try {
            stored = mailbox.take("loaded").at("stored");
            shell->run_script("localStorage.setItem('k', " + Json(value).dump() +
                              "); report('written', localStorage.getItem('k'));");
            mailbox.take("written");
        } catch (const std::exception& e) {
            std::cerr << "storage child: " << e.what() << '\n';
        }
        shell->close_window();
    });
    yolvara::api::RunSettings run;
    run.storage = folder;
    shell->run_loop(run);
    driver.join();
    std::cout << (stored.is_string() ? stored.get<std::string>() : std::string("<none>"))
              << std::endl;
    return 0;
}

int instance(const std::string& title) {
    auto shell = load_window_shell(std::filesystem::path(YOLVARA_SHELL_MODULE));
    if (forward_to_running_instance(*shell)) {
        std::cout << "forwarded" << std::endl;
        return 0;
    }
    std::cout << "first" << std::endl;
    static FakeBridge bridge;  // outlives the shell
    shell->open_window(test_window(title), bridge);
    std::thread waiter([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        shell->close_window();
    });
    shell->run_loop({});
    waiter.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "storage" && argc == 4) return storage_round(argv[2], argv[3]);
    if (mode == "instance" && argc == 3) return instance(argv[2]);
    std::cerr << "usage: shell_gtk_child storage <folder> <value> | instance <title>\n";
    return 2;
}
