#include "yolvara/ios/lockdown/lockdown_session.hpp"

#include "yolvara/ios/lockdown/errors.hpp"
#include "yolvara/ios/lockdown/marketing_names.hpp"

#include <usbmuxd.h>

#include <cstdlib>
#include <thread>

namespace yolvara::ios {

DeviceHandle open_device(const std::string& udid) {
    idevice_t raw = nullptr;
    const auto options =
        static_cast<idevice_options>(IDEVICE_LOOKUP_USBMUX | IDEVICE_LOOKUP_NETWORK);
    const idevice_error_t err = idevice_new_with_options(&raw, udid.c_str(), options);
    if (err == IDEVICE_E_NO_DEVICE) {
        throw DeviceError("NoDeviceError",
                          "iPhone bulunamadı (" + udid + "); bağlantısını denetleyin");
    }
    if (err != IDEVICE_E_SUCCESS || !raw) {
        throw DeviceError("MuxConnectionError",
                          "iPhone bağlantı hizmetine ulaşılamadı (" + std::to_string(err) + ")");
    }
    return DeviceHandle(raw, [](idevice_t d) { idevice_free(d); });
}

namespace {

bool has_pair_record(const std::string& udid) {
    char* data = nullptr;
    std::uint32_t size = 0;
    const int rc = usbmuxd_read_pair_record(udid.c_str(), &data, &size);
    std::free(data);
    return rc == 0 && size > 0;
}

}  // namespace

IosLockdownSession::IosLockdownSession(DeviceHandle device, LockdownClient client, std::string udid)
    : _device(std::move(device)), _client(std::move(client)), _udid(std::move(udid)) {}

std::unique_ptr<IosLockdownSession> IosLockdownSession::open(const std::string& udid,
                                                             bool auto_pair,
                                                             const PairingWait& wait,
                                                             DeviceHandle device) {
    if (!device) device = open_device(udid);
    if (!auto_pair && !has_pair_record(udid)) {
        throw DeviceError(
            "NotPairedError",
            "iPhone bu bilgisayarla eşleşmiş değil; yeniden bağlayıp Güven'e dokunun");
    }
    for (;;) {
        lockdownd_client_t raw = nullptr;
        const lockdownd_error_t err =
            lockdownd_client_new_with_handshake(device.get(), &raw, CLIENT_LABEL);
        LockdownClient client(raw);
        if (err == LOCKDOWN_E_SUCCESS && client) {
            return std::make_unique<IosLockdownSession>(std::move(device), std::move(client), udid);
        }
        if (err != LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING)
            throw lockdown_error(err, "Oturum açma");
        // The Trust dialog is showing: ask again until the user answers.
        if (wait.sleep) {
            wait.sleep(wait.interval);
        } else {
            std::this_thread::sleep_for(wait.interval);
        }
    }
}

lockdownd_client_t IosLockdownSession::client() {
    if (!_client) throw DeviceError("LockdownError", "iPhone oturumu kapalı");
    return _client.get();
}

IosLockdownSession::Value IosLockdownSession::get_value(const char* domain, const char* key) {
    std::string doing = "Değer okuma";
    if (domain) doing += std::string(" (") + domain + ")";
    if (key) doing += std::string(" ") + key;
    // The request is made here rather than through the platform library's
    // GetValue, which hands over a copy of the value: libplist cannot copy a
    // string that holds U+0000 (the copy keeps the length, not the bytes),
    // and the library reads the reply's texts with a getter that aborts on one.
    PlistPtr request(plist_new_dict());
    plist_dict_set_item(request.get(), "Label", plist_new_string(CLIENT_LABEL));
    if (domain) plist_dict_set_item(request.get(), "Domain", plist_new_string(domain));
    if (key) plist_dict_set_item(request.get(), "Key", plist_new_string(key));
    plist_dict_set_item(request.get(), "Request", plist_new_string("GetValue"));
    lockdownd_error_t err = lockdownd_send(client(), request.get());
    Value answer;
    if (err == LOCKDOWN_E_SUCCESS) {
        plist_t raw = nullptr;
        err = lockdownd_receive(client(), &raw);
        answer.reply.reset(raw);
    }
    if (err != LOCKDOWN_E_SUCCESS) throw lockdown_error(err, doing);
    const plist_t reply = answer.reply.get();
    if (!reply || plist_get_node_type(reply) != PLIST_DICT)
        throw lockdown_error(LOCKDOWN_E_PLIST_ERROR, doing);
    // As the platform library does: the reply must echo the request, and
    // "Result" or "Error" says that it failed.
    if (dict_string(reply, "Request") != "GetValue" || dict_string(reply, "Result") == "Failure")
        throw lockdown_error(LOCKDOWN_E_UNKNOWN_ERROR, doing);
    if (const auto error = dict_string(reply, "Error")) throw lockdown_error(*error, doing);
    answer.value = plist_dict_get_item(reply, "Value");
    return answer;
}

worker::Json IosLockdownSession::device_values() {
    worker::Json values = plist_to_json(get_value(nullptr, nullptr).value);
    return values.is_object() ? values : worker::Json::object();
}

std::string IosLockdownSession::ios_version() {
    auto text = plist_string(get_value(nullptr, "ProductVersion").value);
    if (!text) throw DeviceError("LockdownError", "iPhone iOS sürümünü bildirmedi");
    return *text;
}

std::optional<std::string> IosLockdownSession::hardware_model() {
    if (!_product_type) _product_type = plist_string(get_value(nullptr, "ProductType").value);
    return _product_type;
}

std::optional<std::string> IosLockdownSession::marketing_name() {
    const auto type = hardware_model();
    return type ? marketing_name_for(*type) : std::nullopt;
}

worker::Json IosLockdownSession::read_domain(const std::string& domain) {
    worker::Json values = plist_to_json(get_value(domain.c_str(), nullptr).value);
    return values.is_object() ? values : worker::Json::object();
}

bool IosLockdownSession::developer_mode_enabled() {
    const Value answer = get_value("com.apple.security.mac.amfi", "DeveloperModeStatus");
    if (!answer.value || plist_get_node_type(answer.value) != PLIST_BOOLEAN) {
        throw DeviceError("LockdownError", "iPhone Geliştirici Modu durumunu bildirmedi");
    }
    std::uint8_t on = 0;
    plist_get_bool_val(answer.value, &on);
    return on != 0;
}

void IosLockdownSession::close() {
    _client.reset();
}

ServiceDescriptor IosLockdownSession::start_service(const char* name) {
    lockdownd_service_descriptor_t raw = nullptr;
    const lockdownd_error_t err = lockdownd_start_service(client(), name, &raw);
    ServiceDescriptor descriptor(raw);
    if (err != LOCKDOWN_E_SUCCESS || !descriptor) {
        throw lockdown_error(err, std::string("Hizmet başlatma (") + name + ")");
    }
    return descriptor;
}

}  // namespace yolvara::ios
