#include "yolvara/ios/lockdown/amfi.hpp"

#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/ios/lockdown/errors.hpp"

#include <libimobiledevice/property_list_service.h>

namespace yolvara::ios {
namespace {

struct PlistServiceFree {
    void operator()(property_list_service_client_t c) const noexcept {
        property_list_service_client_free(c);
    }
};

constexpr unsigned ANSWER_TIMEOUT_MS = 10000;

}  // namespace

void reveal_developer_mode_option(IosLockdownSession& session) {
    ServiceDescriptor descriptor = session.start_service(AMFI_SERVICE);
    property_list_service_client_t raw = nullptr;
    const auto opened = property_list_service_client_new(session.device(), descriptor.get(), &raw);
    std::unique_ptr<std::remove_pointer_t<property_list_service_client_t>, PlistServiceFree>
        service(raw);
    if (opened != PROPERTY_LIST_SERVICE_E_SUCCESS || !service) {
        throw DeviceError("ConnectionFailedError", "Geliştirici Modu hizmetine bağlanılamadı");
    }
    PlistPtr request(plist_new_dict());
    plist_dict_set_item(request.get(), "action", plist_new_uint(0));
    if (property_list_service_send_xml_plist(service.get(), request.get()) !=
        PROPERTY_LIST_SERVICE_E_SUCCESS) {
        throw DeviceError("ConnectionFailedError", "Geliştirici Modu isteği gönderilemedi");
    }
    plist_t raw_answer = nullptr;
    const auto received = property_list_service_receive_plist_with_timeout(
        service.get(), &raw_answer, ANSWER_TIMEOUT_MS);
    PlistPtr answer(raw_answer);
    if (received != PROPERTY_LIST_SERVICE_E_SUCCESS || !answer) {
        throw DeviceError("ConnectionFailedError", "Geliştirici Modu isteği yanıtsız kaldı");
    }
    if (plist_dict_get_item(answer.get(), "success")) return;
    const std::string error = dict_string(answer.get(), "Error").value_or("bilinmeyen yanıt");
    if (error.find("passcode") != std::string::npos) {
        throw DeviceError("PasswordRequiredError",
                          "iPhone'da parola var: Geliştirici Modu seçeneği gösterilemedi");
    }
    throw DeviceError("AmfiError", "Geliştirici Modu seçeneği gösterilemedi: " + error);
}

}  // namespace yolvara::ios
