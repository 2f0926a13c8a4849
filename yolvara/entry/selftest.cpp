/*
 * Runs a table of named load functions and turns the results into report lines and an exit status.
 * A component passes by returning and fails by throwing, and each exception is caught within its
 * own turn, so the components after it still run.
 */
#include "yolvara/entry/selftest.hpp"

#include "yolvara/api/selftest_probe.hpp"
#include "yolvara/app/shell_browser/browser_window_shell.hpp"
#include "yolvara/app/shell_gtk/shell_loader.hpp"
#include "yolvara/ios/probes.hpp"
#include "yolvara/system/tls_probe.hpp"

#include <exception>
#include <stdexcept>
#include <string>

namespace yolvara {
namespace {
// The window: the system's browser on Windows, the GTK component elsewhere.
#if defined(_WIN32)
constexpr auto* kWindowProbe = &app::probe_browser;
#else
constexpr auto* kWindowProbe = &app::probe_window_shell;
#endif
}  // namespace

std::vector<SelftestComponent> selftest_components() {
    return {
        {"device-lockdown", true, &ios::probe_device_lockdown},
        {"device-mux", true, &ios::probe_device_mux},
        {"userspace-tunnel", true, &ios::probe_userspace_tunnel},
        {"image-mounter", true, &ios::probe_image_mounter},
        {"instruments-location", true, &ios::probe_instruments_location},
        {"legacy-location", true, &ios::probe_legacy_location},
        {"web-view", true, kWindowProbe},
        {"ui-bridge", true, &api::probe_ui_bridge},
        {"tls-psk", false, &system::load_tls_psk},
    };
}

int run_selftest(const std::vector<SelftestComponent>& components, std::ostream& out) {
    int failures = 0;
    for (const auto& component : components) {
        std::string error;
        try {
            // An empty function throws std::bad_function_call here, so it is reported like any
            // other failure.
            component.load();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            // A thrown value outside std::exception has no message to show; the fixed text still
            // marks the component as failed.
            error = "unknown failure";
        }
        if (error.empty()) {
            out << "ok    " << component.id << '\n';
        } else if (component.required) {
            ++failures;
            out << "HATA  " << component.id << " -> " << error << '\n';
        } else {
            // Reported but not counted: when only tls-psk fails, the summary is still "selftest
            // ok" and the status 0.
            out << "uyari " << component.id << " -> " << error << '\n';
        }
    }
    out << (failures == 0 ? "selftest ok" : "selftest BASARISIZ") << '\n';
    out.flush();
    return failures == 0 ? 0 : 1;
}

}  // namespace yolvara
