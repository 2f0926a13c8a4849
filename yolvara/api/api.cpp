/*
 * Answers the page's calls by name and pushes application events back into the page. A call goes
 * through a table of handlers that pick typed values out of the positional JSON arguments and pass
 * them to the matching method, which mostly works on the device manager's sessions or on the
 * window. Events go the other way, through `deliver`, which runs a script in the window. The
 * shared channel ties both together: `attach` must have stored the window and `ui_ready` must have
 * been called before an event gets through. Malformed arguments throw, while some expected
 * refusals answer {"ok": false}, at times with a message.
 */
#include "yolvara/api/api.hpp"

#include "yolvara/api/call_args.hpp"
#include "yolvara/api/gpx.hpp"
#include "yolvara/api/link_filter.hpp"
#include "yolvara/api/map_services.hpp"
#include "yolvara/system/environment.hpp"
#include "yolvara/system/error_text.hpp"
#include "yolvara/system/open_link.hpp"
#include "yolvara/system/platform.hpp"
#include "yolvara/system/settings.hpp"
#include "yolvara/system/settings_file.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace yolvara::api {
namespace {

Json ok(bool value) {
    Json result = Json::object();
    result["ok"] = value;
    return result;
}

Json ok_with_message(bool value, const std::string& message) {
    Json result = ok(value);
    result["message"] = message;
    return result;
}

// Each point's first two elements as latitude and longitude.
std::vector<motion::LatLon> to_points(const Json& points, const char* call) {
    std::vector<motion::LatLon> out;
    out.reserve(points.size());
    for (const auto& p : points) {
        // The checks run left to right, so the elements are looked at only once the point is known
        // to be an array of two or more. Further elements are ignored: [41.0, 29.0, 120] gives
        // latitude 41.0 and longitude 29.0.
        if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number()) {
            throw std::invalid_argument(std::string(call) +
                                        ": her nokta [enlem, boylam] sayılarından oluşmalı");
        }
        out.push_back({p[0].get<double>(), p[1].get<double>()});
    }
    return out;
}

// Runs the delivery script of one event in the page, if the page listens.
void deliver(const Api::Channel& channel, const std::string& kind, const Json& data) {
    // This acquire load pairs with the release store in `attach`, so a thread that sees the
    // pointer also sees the window fully set up.
    WindowShell* window = channel.window.load(std::memory_order_acquire);
    // Events that come too early are dropped, not queued. The page loses nothing by it, because
    // the answer to `ui_ready` carries the current state.
    if (window == nullptr || !channel.ui_ready.load(std::memory_order_acquire)) return;
    Json envelope = Json::object();
    envelope["type"] = kind;
    envelope["data"] = data;
    try {
        // The `window.yv &&` guard turns the script into a no-op while the page has no such
        // object, for example during a reload.
        window->run_script("window.yv && window.yv.onEvent(" +
                           json::dump(envelope, json::NonAscii::raw) + ")");
    } catch (...) {
        // A lost event: the next one carries a whole record again.
    }
}

}  // namespace

Api::Api(ApiOptions options) : _demo(options.demo) {
    // The handlers can be registered before the device manager exists, because they read
    // `_devices` only when they are called.
    _register_calls();
    // The sink holds its own share of the channel and not `this`: the manager can outlive the
    // bridge through the thread started by `close`, and may still report events then.
    _devices = std::make_shared<devices::DeviceManager>(
        [channel = _channel](const std::string& kind, const Json& data) {
            deliver(*channel, kind, data);
        },
        std::move(options.lister), std::move(options.launcher), options.manager);
}

// Drops only the bridge's shares of the manager and the channel. A running `close` thread has its
// own and can finish after the bridge is gone.
Api::~Api() = default;

void Api::attach(std::shared_ptr<WindowShell> window) {
    // Ownership is stored before the raw pointer is published, so whoever loads the pointer finds
    // a window that is already kept alive.
    _channel->keep = window;
    _channel->window.store(window.get(), std::memory_order_release);
}

void Api::_emit(const std::string& kind, const Json& data) {
    deliver(*_channel, kind, data);
}

Json Api::call(const std::string& name, const Json& args) {
    // The table is filled in the constructor and not changed afterwards, which is why several
    // page-call threads can search it without a lock.
    const auto it = _calls.find(name);
    if (it == _calls.end()) throw std::invalid_argument("Bilinmeyen çağrı: " + name);
    return it->second(args);
}

Json Api::state() {
    return _state_record(false);
}

Json Api::ui_ready() {
    // The flag is set before the record is built. A change in between may then reach the page
    // twice, as an event and in the record; in the opposite order it could be missing from both.
    _channel->ui_ready.store(true, std::memory_order_release);
    Json record = _state_record(true);
    // A settings file that was kept aside is told to the first page only.
    const auto saved = settings::installed();
    const auto notice = saved ? saved->take_notice() : std::nullopt;
    record["settingsNotice"] = notice ? Json(*notice) : Json(nullptr);
    return record;
}

Json Api::_state_record(bool with_demo) {
    Json record = Json::object();
    record["version"] = APP_VERSION;
    record["platform"] = std::string(PLATFORM);
    // Read once, so that "service" and "serviceMessage" describe the same result. Without a result
    // both are null; a good one gives true and null, a failed one gives false and its text.
    const auto service = _devices->service();
    record["service"] = service ? Json(service->ok) : Json(nullptr);
    record["devices"] = Json::array();
    for (auto& device : _devices->snapshot()) record["devices"].push_back(std::move(device));
    if (with_demo) record["demo"] = _demo;
    record["serviceMessage"] = service && !service->ok ? Json(service->message) : Json(nullptr);
    return record;
}

// The three objects share the same keys, one per service setting, so the page can match them up. A
// null override means that the environment variable is not set.
Json Api::settings_get() {
    const auto saved = settings::installed();
    Json values = Json::object();
    Json defaults = Json::object();
    Json overrides = Json::object();
    for (const auto& setting : settings::service_settings()) {
        values[setting.key] = saved ? saved->value(setting.key) : std::string();
        defaults[setting.key] = setting.fallback;
        const auto variable = system::environment_value(setting.variable);
        overrides[setting.key] =
            variable ? Json{{"variable", setting.variable}, {"value", *variable}} : Json(nullptr);
    }
    Json record = Json::object();
    record["values"] = std::move(values);
    record["defaults"] = std::move(defaults);
    record["overrides"] = std::move(overrides);
    return record;
}

Json Api::settings_save(const Json& values) {
    // All pairs are checked and collected before anything is saved, so one unknown key or non-text
    // value rejects the whole call and leaves the settings as they were.
    std::vector<std::pair<std::string, std::string>> changes;
    for (const auto& [key, value] : values.items()) {
        if (settings::find_service_setting(key) == nullptr) {
            throw std::invalid_argument("settings_save: bilinmeyen ayar: " + key);
        }
        if (!value.is_string()) {
            throw std::invalid_argument("settings_save: '" + key + "' bir metin olmalı");
        }
        changes.emplace_back(key, value.get<std::string>());
    }
    const auto saved = settings::installed();
    // Having no settings installed is an answer for the page to show, not an error in the call, so
    // it does not throw.
    if (!saved) return ok_with_message(false, "Ayarlar bu oturumda kaydedilemiyor.");
    try {
        saved->save(changes);
    } catch (const settings::SettingsError& e) {
        return ok_with_message(false, e.what());
    }
    return ok(true);
}

Json Api::retry(const std::string& udid) {
    const auto session = _devices->get(udid);
    // A device that is no longer known is an ordinary outcome, such as after unplugging, and
    // answers false. Only a failed start throws.
    if (!session) return ok(false);
    const std::string failed = "Cihaz bağlantısı başlatılamadı: ";
    try {
        session->start(true);
    } catch (const std::system_error& e) {
        throw std::runtime_error(failed + system::error_text(e.code()));
    } catch (const std::exception& e) {
        throw std::runtime_error(failed + e.what());
    }
    return ok(true);
}

Json Api::teleport(const std::vector<std::string>& udids, double lat, double lon, bool natural) {
    const auto sessions = _devices->ready_sessions(udids);
    for (const auto& s : sessions) s->mover().teleport(lat, lon, natural);
    // False means that none of the given devices had a ready session, so nothing was moved.
    return ok(!sessions.empty());
}

Json Api::route_start(const std::vector<std::string>& udids, const Json& points, double speed_kmh,
                      const std::string& mode, bool natural, const Json& limits_ms) {
    if (!points.is_array()) throw std::invalid_argument("route_start: 'points' bir dizi olmalı");
    // Too few points is something the user can cause, so it answers with a message, while a value
    // that is not an array is a malformed call and throws.
    if (points.size() < 2) return ok_with_message(false, "Rota için en az 2 nokta gerekli.");
    const auto route = to_points(points, "route_start");
    // No limits and an empty list stay distinct: null leaves the optional empty, while [] gives
    // the movers an engaged but empty vector.
    std::optional<std::vector<double>> limits;
    if (!limits_ms.is_null()) {
        if (!limits_ms.is_array())
            throw std::invalid_argument("route_start: 'limits_ms' bir dizi olmalı");
        limits.emplace();
        for (const auto& v : limits_ms) {
            if (!v.is_number())
                throw std::invalid_argument("route_start: 'limits_ms' sayılardan oluşmalı");
            limits->push_back(v.get<double>());
        }
    }
    // Sessions are looked up only after the points and limits have been converted, so a bad
    // element in either throws before any device has started moving.
    const auto sessions = _devices->ready_sessions(udids);
    for (const auto& s : sessions) s->mover().start_route(route, speed_kmh, mode, natural, limits);
    return ok(!sessions.empty());
}

Json Api::route_pause(const std::vector<std::string>& udids, bool paused) {
    for (const auto& s : _devices->ready_sessions(udids)) s->mover().pause(paused);
    // Unlike `teleport` and `route_start`, this answers true even when no session was ready; the
    // same holds for speed, joystick, stop and reset.
    return ok(true);
}

Json Api::set_speed(const std::vector<std::string>& udids, double speed_kmh) {
    for (const auto& s : _devices->ready_sessions(udids)) s->mover().set_speed(speed_kmh);
    return ok(true);
}

Json Api::joystick(const std::vector<std::string>& udids, double heading, bool active,
                   double speed_kmh) {
    for (const auto& s : _devices->ready_sessions(udids))
        s->mover().joystick(heading, active, speed_kmh);
    return ok(true);
}

Json Api::stop(const std::vector<std::string>& udids) {
    for (const auto& s : _devices->ready_sessions(udids)) s->mover().stop();
    return ok(true);
}

Json Api::reset(const std::vector<std::string>& udids) {
    for (const auto& s : _devices->ready_sessions(udids)) s->reset_location();
    return ok(true);
}

Json Api::open_apple_devices() {
    if (PLATFORM == "windows") system::open_link(APPLE_DEVICES_STORE_LINK);
    return nullptr;
}

Json Api::open_url(const std::string& url) {
    // A link the filter refuses is dropped silently. The page gets null either way and cannot tell
    // the two cases apart.
    if (link_allowed(url)) system::open_link(url);
    return nullptr;
}

Json Api::minimize() {
    if (WindowShell* window = _channel->window.load(std::memory_order_acquire)) window->minimize();
    return nullptr;
}

Json Api::toggle_maximize() {
    WindowShell* window = _channel->window.load(std::memory_order_acquire);
    // Returning here leaves the flag alone, so it flips only when a window was really told to
    // change. The first toggle maximizes, the second restores.
    if (window == nullptr) return nullptr;
    if (_maximized) {
        window->restore();
    } else {
        window->maximize();
    }
    _maximized = !_maximized;
    return nullptr;
}

Json Api::close() {
    // The shutdown may take seconds (workers are waited for); the call answers at once.
    std::thread([devices = _devices, channel = _channel] {
        // The manager is shut down before the window closes, so the workers are dealt with while
        // the window still exists. The thread uses its own copies and never `this`, since the
        // bridge may be destroyed meanwhile.
        devices->shutdown();
        if (WindowShell* window = channel->window.load(std::memory_order_acquire)) {
            window->close_window();
        }
    }).detach();
    return nullptr;
}

void Api::_register_calls() {
    // Pairs the arguments with the call's name for the readers below. Handlers capture this helper
    // by copy because they outlive this function.
    auto args = [](const char* name, const Json& a) { return CallArgs(name, a); };
    // Capturing `this` is sound because the table is a member of the same object and Api cannot be
    // copied.
    _calls["ui_ready"] = [this](const Json&) { return ui_ready(); };
    _calls["state"] = [this](const Json&) { return state(); };
    _calls["retry"] = [this, args](const Json& a) {
        return retry(args("retry", a).text(0, "udid"));
    };
    _calls["teleport"] = [this, args](const Json& a) {
        const CallArgs c = args("teleport", a);
        return teleport(c.udids(0), c.number(1, "lat"), c.number(2, "lon"),
                        c.boolean_or(3, "natural", true));
    };
    _calls["route_start"] = [this, args](const Json& a) {
        const CallArgs c = args("route_start", a);
        const auto udids = c.udids(0);
        const Json& points = c.value(1, "points");
        // A short list is answered before the other arguments are read, so a page that sends only
        // one point gets the message and not a complaint about a missing speed. The placeholder
        // values never reach a mover, as `route_start` returns on the same size check.
        if (points.is_array() && points.size() < 2)
            return route_start(udids, points, 0, "", false, nullptr);
        return route_start(udids, points, c.number(2, "speed_kmh"), c.text(3, "mode"),
                           c.boolean(4, "natural"),
                           c.given(5) ? c.value(5, "limits_ms") : Json(nullptr));
    };
    _calls["route_pause"] = [this, args](const Json& a) {
        const CallArgs c = args("route_pause", a);
        return route_pause(c.udids(0), c.boolean(1, "paused"));
    };
    _calls["set_speed"] = [this, args](const Json& a) {
        const CallArgs c = args("set_speed", a);
        return set_speed(c.udids(0), c.number(1, "speed_kmh"));
    };
    _calls["joystick"] = [this, args](const Json& a) {
        const CallArgs c = args("joystick", a);
        return joystick(c.udids(0), c.number(1, "heading"), c.boolean(2, "active"),
                        c.number(3, "speed_kmh"));
    };
    _calls["stop"] = [this, args](const Json& a) { return stop(args("stop", a).udids(0)); };
    _calls["reset"] = [this, args](const Json& a) { return reset(args("reset", a).udids(0)); };
    _calls["settings_get"] = [this](const Json&) { return settings_get(); };
    _calls["settings_save"] = [this, args](const Json& a) {
        const CallArgs c = args("settings_save", a);
        const Json& values = c.value(0, "values");
        // `settings_save` walks key and value pairs without checking the type itself, so this has
        // to come first.
        if (!values.is_object()) c.fail("values", "bir nesne");
        return settings_save(values);
    };
    _calls["open_apple_devices"] = [this](const Json&) { return open_apple_devices(); };
    _calls["open_url"] = [this, args](const Json& a) {
        return open_url(args("open_url", a).text(0, "url"));
    };
    _calls["minimize"] = [this](const Json&) { return minimize(); };
    _calls["toggle_maximize"] = [this](const Json&) { return toggle_maximize(); };
    _calls["close"] = [this](const Json&) { return close(); };

    // Map services: one request each. Nothing found answers an empty list or null;
    // a service out of reach fails the call with the sentence the page shows.
    _calls["suggest"] = [args](const Json& a) {
        const CallArgs c = args("suggest", a);
        return api::suggest(c.text(0, "query"), c.optional_number(1, "lat"),
                            c.optional_number(2, "lon"));
    };
    _calls["reverse"] = [args](const Json& a) {
        const CallArgs c = args("reverse", a);
        return api::reverse(c.number(0, "lat"), c.number(1, "lon"));
    };
    _calls["plan_route"] = [args](const Json& a) {
        const CallArgs c = args("plan_route", a);
        return api::plan_route(c.value(0, "points"), c.text(1, "profile"));
    };

    // GPX files, through the window's file dialogs.
    _calls["gpx_import"] = [this](const Json&) { return api::gpx_import(_attached_window()); };
    _calls["gpx_export"] = [this, args](const Json& a) {
        const CallArgs c = args("gpx_export", a);
        return api::gpx_export(_attached_window(), c.value(0, "points"),
                               c.text_or(1, "name", GPX_DEFAULT_TRACK_NAME));
    };
}

WindowShell& Api::_attached_window() const {
    WindowShell* window = _channel->window.load(std::memory_order_acquire);
    // Throws where `minimize` would quietly do nothing, because a file dialog cannot be shown
    // without a window. The returned reference stays valid as long as the channel keeps its share
    // of the window.
    if (window == nullptr) throw std::runtime_error("Pencere henüz açılmadı.");
    return *window;
}

}  // namespace yolvara::api
