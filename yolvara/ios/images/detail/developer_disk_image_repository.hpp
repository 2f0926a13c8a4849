#pragma once
// The repository client's one request: used by the client's operations, by
// the image cache (which fetches file by file) and by their tests.
#include <string_view>

#include "yolvara/ios/images/developer_disk_image_repository.hpp"
#include "yolvara/system/http_client.hpp"

namespace yolvara::disk_images::detail {

// The payload at repository path `path`, read with the client's token and
// ref; std::nullopt on 404. `progress` hears of the payload's bytes as they
// come (http::Options::progress). Throws as the client's operations do.
Payload _get_blob(const DeveloperDiskImageRepository& repository, std::string_view path,
                  const http::ProgressCallback& progress = {});

}  // namespace yolvara::disk_images::detail
