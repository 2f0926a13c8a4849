#include "yolvara/ios/lockdown/errors.hpp"

#include <string>
#include <utility>

namespace yolvara::ios {
namespace {

std::string with_code(std::string_view doing, const char* text, int code) {
    std::string out(doing);
    out += " başarısız: ";
    out += text ? text : "bilinmeyen hata";
    out += " (" + std::to_string(code) + ")";
    return out;
}

}  // namespace

DeviceError lockdown_error(lockdownd_error_t code, std::string_view doing) {
    switch (code) {
        case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
            return {"PairingDialogResponsePendingError",
                    "iPhone'da \"Bu Bilgisayara Güvenilsin mi?\" sorusu yanıt bekliyor"};
        case LOCKDOWN_E_USER_DENIED_PAIRING:
            return {"UserDeniedPairingError",
                    "iPhone bu bilgisayara güvenmeyi reddetti; yeniden bağlayıp Güven'e dokunun"};
        case LOCKDOWN_E_PASSWORD_PROTECTED:
            return {"PasswordRequiredError", "iPhone kilitli: kilidini açıp yeniden deneyin"};
        case LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION:
            return {
                "PairingProhibitedError",
                "iPhone bu bağlantı üzerinden eşleşmeye izin vermiyor; USB kablosuyla bağlayın"};
        case LOCKDOWN_E_PAIRING_FAILED:
            return {"PairingFailedError", with_code("Eşleştirme", lockdownd_strerror(code), code)};
        case LOCKDOWN_E_INVALID_HOST_ID:
        case LOCKDOWN_E_MISSING_HOST_ID:
        case LOCKDOWN_E_INVALID_CONF:
        case LOCKDOWN_E_MISSING_PAIR_RECORD:
        case LOCKDOWN_E_INVALID_PAIR_RECORD:
            return {"NotPairedError",
                    "iPhone bu bilgisayarla eşleşmiş değil; yeniden bağlayıp Güven'e dokunun"};
        case LOCKDOWN_E_MUX_ERROR:
            return {"ConnectionFailedError", "iPhone'a bağlanılamadı; bağlantısını denetleyin"};
        case LOCKDOWN_E_SSL_ERROR:
            return {"ConnectionFailedError", "iPhone ile güvenli bağlantı kurulamadı"};
        case LOCKDOWN_E_RECEIVE_TIMEOUT:
            return {"ConnectionFailedError", "iPhone yanıt vermedi"};
        case LOCKDOWN_E_INVALID_SERVICE:
            return {"InvalidServiceError", with_code(doing, "iPhone bu hizmeti tanımıyor", code)};
        default:
            return {"LockdownError", with_code(doing, lockdownd_strerror(code), code)};
    }
}

DeviceError lockdown_error(const std::string& error, std::string_view doing) {
    static constexpr std::pair<std::string_view, lockdownd_error_t> KNOWN[] = {
        {"PasswordProtected", LOCKDOWN_E_PASSWORD_PROTECTED},
        {"InvalidHostID", LOCKDOWN_E_INVALID_HOST_ID},
        {"PairingDialogResponsePending", LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING},
        {"UserDeniedPairing", LOCKDOWN_E_USER_DENIED_PAIRING},
        {"InvalidService", LOCKDOWN_E_INVALID_SERVICE},
        {"SessionInactive", LOCKDOWN_E_SESSION_INACTIVE},
        {"NoRunningSession", LOCKDOWN_E_NO_RUNNING_SESSION},
        {"MissingValue", LOCKDOWN_E_MISSING_VALUE},
        {"GetProhibited", LOCKDOWN_E_GET_PROHIBITED},
    };
    for (const auto& [text, code] : KNOWN) {
        if (error == text) return lockdown_error(code, doing);
    }
    return {"LockdownError", std::string(doing) + " başarısız: " + error};
}

DeviceError service_error(service_error_t code, std::string_view doing) {
    switch (code) {
        case SERVICE_E_MUX_ERROR:
            return {"ConnectionFailedError", with_code(doing, "iPhone bağlantısı koptu", code)};
        case SERVICE_E_SSL_ERROR:
            return {"ConnectionFailedError", with_code(doing, "güvenli bağlantı hatası", code)};
        case SERVICE_E_TIMEOUT:
            return {"ConnectionFailedError", with_code(doing, "iPhone yanıt vermedi", code)};
        default:
            return {"ServiceError", with_code(doing, "hizmet hatası", code)};
    }
}

}  // namespace yolvara::ios
