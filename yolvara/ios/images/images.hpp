#pragma once
// Payload records. Every payload is the file exactly as served, as bytes in a
// std::string; std::nullopt is a payload that the repository answered with 404
// (an empty string is a zero-byte payload, which counts as present).
#include <optional>
#include <string>

namespace yolvara::disk_images {

using Payload = std::optional<std::string>;

// The versioned image; a missing image makes the whole record absent instead.
struct DeveloperDiskImage {
    std::string image;
    Payload signature;
};

// Any member may be absent; the caller decides what it can do without.
struct PersonalizedImage {
    Payload image;
    Payload build_manifest;
    Payload trustcache;
};

// The Cryptex1 assets, always complete: a missing one fails the fetch.
struct CryptexImage {
    std::string image;
    std::string build_manifest;
    std::string trustcache;
    std::string cryptex_info;
    std::string root_hash;
};

}  // namespace yolvara::disk_images
