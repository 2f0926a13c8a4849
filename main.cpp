// The one executable of Yolvara: the application, a per-device worker
// (--worker <udid>) or the self-test (--selftest), chosen by the first argument.
#include "yolvara/app/app.hpp"
#include "yolvara/devices/device_session.hpp"
#include "yolvara/entry/backend.hpp"
#include "yolvara/entry/roles.hpp"
#include "yolvara/entry/selftest.hpp"
#include "yolvara/system/environment.hpp"
#include "yolvara/worker/worker.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void selftest() {
    const int status = yolvara::run_selftest(yolvara::selftest_components(), std::cout);
    std::cout.flush();
    std::fflush(stdout);
    std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> given = yolvara::system::program_arguments(argc, argv);
    const std::vector<std::string_view> args(given.begin(), given.end());
    const yolvara::Invocation inv = yolvara::choose_role(args);
    switch (inv.role) {
        case yolvara::Role::selftest:
            selftest();
        case yolvara::Role::worker: {
            const auto services = yolvara::make_device_services();
            yolvara::worker::main(inv.udid, *services, yolvara::worker_status_interval());
            // At once: the command reader may still be blocked on standard input.
            std::fflush(nullptr);
            std::_Exit(0);
        }
        case yolvara::Role::application: {
            std::shared_ptr<yolvara::worker::DeviceServices> services =
                yolvara::make_device_services();
            yolvara::app::AppOptions options;
            options.debug = inv.debug;
            options.demo = inv.demo;
            options.browser_window = inv.browser_window;
            options.lister = [services] { return services->list_devices(); };
            options.launcher = yolvara::devices::default_worker_launcher();
            yolvara::app::run(std::move(options));
            return 0;  // another instance took over
        }
    }
    return 1;
}
