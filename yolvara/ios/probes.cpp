#include "yolvara/ios/probes.hpp"

#include "disk_images/developer_disk_image_repository.hpp"
#include "yolvara/ios/ios_services.hpp"
#include "yolvara/ios/legacy_image.hpp"
#include "yolvara/ios/legacy_location.hpp"
#include "yolvara/ios/marketing_names.hpp"
#include "yolvara/ios/plist_json.hpp"

#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

#include <cstdlib>
#include <stdexcept>

namespace yolvara::ios {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace

void probe_device_lockdown() {
    check(lockdownd_strerror(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING) != nullptr,
          "lockdown library gives no error texts");
    // A value record the way the phone sends it: XML in, our record out.
    static constexpr char XML[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>ProductType</key><string>iPhone15,2</string>"
        "<key>ProductVersion</key><string>16.7</string></dict></plist>";
    plist_t raw = nullptr;
    plist_from_xml(XML, sizeof XML - 1, &raw);
    PlistPtr values(raw);
    check(values != nullptr, "property list reader failed");
    const Json record = plist_to_json(values.get());
    check(record.value("ProductVersion", "") == "16.7", "property list record is wrong");
    check(marketing_name_for(record.value("ProductType", "")) == "iPhone 14 Pro",
          "model name table is wrong");
}

void probe_device_mux() {
    libusbmuxd_set_debug_level(0);
    check(connection_name(CONNECTION_TYPE_USB) == "USB" &&
              connection_name(CONNECTION_TYPE_NETWORK) == "Network",
          "connection types are wrong");
}

void probe_image_mounter() {
    const auto candidates = image_version_candidates("16.7.2");
    check(candidates.size() == 10 && candidates.front() == "16.7.2" && candidates.back() == "16.0",
          "image version choice is wrong");
    // The repository client makes no request until asked for an image.
    const auto repo = disk_images::DeveloperDiskImageRepository::create();
    check(!repo.ref().empty(), "disk image repository client has no revision");
}

void probe_legacy_location() {
    using namespace std::string_literals;
    check(encode_location_set(37.7749, -122.4194) ==
              "\0\0\0\0\0\0\0\x09"s "37.774900" "\0\0\0\x0b"s "-122.419400",
          "location message is wrong");
    check(encode_location_clear() == "\0\0\0\x01"s, "clear message is wrong");
}

}  // namespace yolvara::ios
