#pragma once
// Api: the one object through which the page and the application talk. The
// page calls its operations by name (PageCalls); the application pushes events
// to the page through `_emit`, which runs a short script in the page. It owns
// the device manager and holds the window.
//
// Threads: page calls arrive on page-call threads, several at once; the
// bridge takes no lock of its own. `_emit` runs on every thread that reports
// a change (poll, readers, movers, page calls) and never waits: it hands the
// script to the window. The window and the ready flag are published
// atomically; `close` shuts down on a thread of its own.
#include "yolvara/api/window_shell.hpp"
#include "yolvara/devices/device_manager.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace yolvara::api {

inline constexpr const char* APP_VERSION = "1.0.0";
// The store page of the phone maker's device app, opened on Windows only.
inline constexpr const char* APPLE_DEVICES_STORE_LINK =
    "ms-windows-store://pdp/?productid=9NP83LWLPZ9K";

struct ApiOptions {
    bool demo = false;  // "--demo" on the command line
    devices::DeviceLister lister;
    devices::WorkerLauncher launcher;
    devices::ManagerOptions manager{};
};

class Api : public PageCalls {
  public:
    // Creates the device manager, whose polling starts at once.
    explicit Api(ApiOptions options);
    ~Api() override;
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Stores the window; called before the window loop starts.
    void attach(std::shared_ptr<WindowShell> window);
    devices::DeviceManager& device_manager() { return *_devices; }

    // A page call by name with its arguments as a JSON array. Throws
    // std::invalid_argument for an unknown call or a malformed argument.
    Json call(const std::string& name, const Json& args) override;

    // The page calls.
    Json ui_ready();
    Json state();
    Json retry(const std::string& udid);
    Json teleport(const std::vector<std::string>& udids, double lat, double lon, bool natural);
    Json route_start(const std::vector<std::string>& udids, const Json& points, double speed_kmh,
                     const std::string& mode, bool natural, const Json& limits_ms);
    Json route_pause(const std::vector<std::string>& udids, bool paused);
    Json set_speed(const std::vector<std::string>& udids, double speed_kmh);
    Json joystick(const std::vector<std::string>& udids, double heading, bool active,
                  double speed_kmh);
    Json stop(const std::vector<std::string>& udids);
    Json reset(const std::vector<std::string>& udids);
    // The service addresses of the settings panel: for each key the saved
    // value ("" for none), the built-in default, and the environment variable
    // that overrides it, when one does.
    Json settings_get();
    // Saves the given addresses (key → text, "" for the default); answers
    // {"ok"} or {"ok": false, "message"} in Turkish.
    Json settings_save(const Json& values);
    Json open_apple_devices();
    Json open_url(const std::string& url);
    Json minimize();
    Json toggle_maximize();
    Json close();

    // The channel's state, shared with the device manager's sink so that a
    // late event never reaches a bridge that has gone.
    struct Channel {
        std::atomic<WindowShell*> window = nullptr;
        std::shared_ptr<WindowShell> keep;  // set once, before `window`
        std::atomic<bool> ui_ready = false;
    };

  private:
    using Handler = std::function<Json(const Json& args)>;
    // The event channel: dropped before `ui_ready` or without a window.
    void _emit(const std::string& kind, const Json& data);
    void _register_calls();
    // The state record: version, platform, service, devices, then (for
    // ui_ready) demo, and last the service's failure text or null.
    Json _state_record(bool with_demo);
    // The attached window; a call that needs one fails without it.
    WindowShell& _attached_window() const;

    const bool _demo;
    std::shared_ptr<Channel> _channel = std::make_shared<Channel>();
    bool _maximized = false;  // only toggle_maximize reads and flips it
    std::map<std::string, Handler> _calls;
    std::shared_ptr<devices::DeviceManager> _devices;  // shared with the close thread
};

}  // namespace yolvara::api
