#pragma once
// Failures of the disk image repository client. Catching
// DeveloperDiskImageException catches the rate-limit failure too.
#include <stdexcept>

namespace yolvara::disk_images {

// An answer other than 200 or 404, missing cryptex payloads, or no repository
// configured.
class DeveloperDiskImageException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// No repository address is set (settings::ddi_url() is empty): nothing can be
// fetched until the user gives one.
class NoImageSourceError : public DeveloperDiskImageException {
  public:
    using DeveloperDiskImageException::DeveloperDiskImageException;
};

// The repository's rate limit is used up (403 or 429 with no requests left).
class GithubRateLimitExceededError : public DeveloperDiskImageException {
  public:
    using DeveloperDiskImageException::DeveloperDiskImageException;
};

}  // namespace yolvara::disk_images
