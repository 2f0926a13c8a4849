/*
 * Gives the personalized image tests a manifest, a phone that fits it and short readers for plist
 * nodes. A test parses MANIFEST_XML, picks an identity with BOARD_ID and CHIP_ID, then walks the
 * built request with item and turns its nodes into plain values with the readers. The constants,
 * the second identity and the identifiers describe one device and have to change together. Nodes
 * returned by item belong to the tree they came from, so that tree's PlistPtr has to stay alive
 * while they are used.
 */
#pragma once
// A small build manifest for the personalized image tests: two identities
// (hex and decimal forms), trusted and untrusted components, and restore
// request rules on the trust cache that differ from the image's own, so a
// test sees whose rules were applied.
#include "yolvara/ios/base/plist_json.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <string>

namespace yolvara::ios::testing {

inline constexpr std::uint64_t BOARD_ID = 0x0C;
inline constexpr std::uint64_t CHIP_ID = 0x8120;
// Takes 45 bits, so an ECID cut to 32 bits on its way into a request would show.
inline constexpr std::uint64_t ECID = 0x1A2B3C4D5E6F;

// Tests address the three identities by index, so their order is fixed. The XML declaration
// follows the opening bracket directly because it must be the first thing in the document. Order
// counts among the trust cache's rules too: the first sets EPRO to true and the third, for in-ROM
// DFU, sets it back to false.
inline const std::string MANIFEST_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>BuildIdentities</key>
  <array>
    <dict>
      <key>ApBoardID</key><string>0x0E</string>
      <key>ApChipID</key><string>0x8120</string>
      <key>Ap,ProductType</key><string>iPhone15,3</string>
      <key>Manifest</key><dict/>
    </dict>
    <dict>
      <key>ApBoardID</key><string>0x0C</string>
      <key>ApChipID</key><string>0x8120</string>
      <key>UniqueBuildID</key><data>VUJJRA==</data>
      <key>Ap,ProductType</key><string>iPhone15,2</string>
      <key>Ap,Target</key><string>D73AP</string>
      <key>Ap,OSLongVersion</key><string>21.5.1</string>
      <key>ProductMarketingVersion</key><string>17.5</string>
      <key>Manifest</key>
      <dict>
        <key>LoadableTrustCache</key>
        <dict>
          <key>Digest</key><data>VENESUdFU1Q=</data>
          <key>Trusted</key><true/>
          <key>Info</key>
          <dict>
            <key>Path</key><string>Image.dmg.trustcache</string>
            <key>RestoreRequestRules</key>
            <array>
              <dict>
                <key>Conditions</key>
                <dict><key>ApRawProductionMode</key><true/><key>ApRequiresImage4</key><true/></dict>
                <key>Actions</key><dict><key>EPRO</key><true/></dict>
              </dict>
              <dict>
                <key>Conditions</key><dict><key>ApRawSecurityMode</key><true/></dict>
                <key>Actions</key><dict><key>ESEC</key><true/><key>EKEY</key><integer>255</integer></dict>
              </dict>
              <dict>
                <key>Conditions</key><dict><key>ApInRomDFU</key><true/></dict>
                <key>Actions</key><dict><key>EPRO</key><false/></dict>
              </dict>
              <dict>
                <key>Conditions</key><dict><key>ApSomethingNew</key><true/></dict>
                <key>Actions</key><dict><key>ESEC</key><false/></dict>
              </dict>
            </array>
          </dict>
        </dict>
        <key>PersonalizedDMG</key>
        <dict>
          <key>Digest</key><data>RE1HRElHRVNU</data>
          <key>Trusted</key><true/>
          <key>Info</key>
          <dict>
            <key>Path</key><string>Image.dmg</string>
            <key>RestoreRequestRules</key>
            <array>
              <dict>
                <key>Conditions</key><dict><key>ApRawProductionMode</key><false/></dict>
                <key>Actions</key><dict><key>EPRO</key><false/></dict>
              </dict>
            </array>
          </dict>
        </dict>
        <key>Untrusted</key>
        <dict><key>Digest</key><data>VU5U</data><key>Trusted</key><false/></dict>
        <key>Unmarked</key>
        <dict><key>Digest</key><data>VU5N</data></dict>
      </dict>
    </dict>
    <dict>
      <key>ApBoardID</key><integer>4</integer>
      <key>ApChipID</key><string>33056</string>
      <key>Manifest</key><dict/>
    </dict>
  </array>
</dict>
</plist>
)";

// The phone's PersonalizationIdentifiers.
inline PlistPtr identifiers_plist() {
    PlistPtr ids(plist_new_dict());
    // The phone spells this key BoardId where the manifest has ApBoardID. The dict takes over each
    // node it is given, so only the root needs a PlistPtr.
    plist_dict_set_item(ids.get(), "BoardId", plist_new_uint(BOARD_ID));
    plist_dict_set_item(ids.get(), "ChipID", plist_new_uint(CHIP_ID));
    plist_dict_set_item(ids.get(), "SecurityDomain", plist_new_uint(1));
    plist_dict_set_item(ids.get(), "Ap,SikaFuse", plist_new_uint(0));
    // The phone's word wins over the build's.
    plist_dict_set_item(ids.get(), "Ap,Target", plist_new_string("D73AP-PHONE"));
    return ids;
}

// Test accessors; each gives an empty or zero value when the node is absent
// or of another type, so a mismatch shows in the comparison.
inline plist_t item(plist_t dict, const char* key) {
    return dict && plist_get_node_type(dict) == PLIST_DICT ? plist_dict_get_item(dict, key)
                                                           : nullptr;
}
inline std::string data_of(plist_t node) {
    // The marker keeps a missing node apart from an empty data node, which gives an empty string.
    if (!node || plist_get_node_type(node) != PLIST_DATA) return "<not data>";
    std::uint64_t n = 0;
    // The pointer leads into the node's own memory and must not be freed; copying by length keeps
    // zero bytes inside the data.
    const char* p = plist_get_data_ptr(node, &n);
    return std::string(p ? p : "", p ? n : 0);
}
inline std::string string_of(plist_t node) {
    return plist_string(node).value_or("<not string>");
}
inline std::uint64_t uint_of(plist_t node) {
    // Stays in place for a missing or non-integer node, so a test that expects 0 does not pass by
    // accident.
    std::uint64_t v = 0xDEAD;
    if (node && plist_get_node_type(node) == PLIST_UINT) plist_get_uint_val(node, &v);
    return v;
}
inline int bool_of(plist_t node) {
    // -1 stands for no bool at all, so a test can tell a false value (0) from an absent key.
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return -1;
    std::uint8_t v = 0;
    plist_get_bool_val(node, &v);
    return v;
}

inline PlistPtr parse_plist(const std::string& text) {
    plist_t raw = nullptr;
    // libplist tells binary from XML by the content. On failure raw stays null and the result is
    // an empty PlistPtr, which the caller has to check.
    plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &raw);
    return PlistPtr(raw);
}

inline std::string to_xml(plist_t node) {
    char* xml = nullptr;
    std::uint32_t n = 0;
    plist_to_xml(node, &xml, &n);
    std::string out(xml, n);
    plist_to_xml_free(xml);
    return out;
}

}  // namespace yolvara::ios::testing
