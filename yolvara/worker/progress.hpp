#pragma once
// How far the long steps of preparing a phone have come (the developer disk
// image's download, its upload to the phone, its mount), as the backend
// reports them to the worker, which turns them into "progress" lines.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace yolvara::worker {

enum class ProgressStage {
    download,  // an image file from the repository; not for a file the cache holds
    upload,    // the image to the phone
    mount,     // the phone checks and mounts the image: no measure, done 0, no total
};

// The stage's text on the worker protocol ("download").
std::string_view to_string(ProgressStage stage);
// The stage a protocol text names; nothing for any other text.
std::optional<ProgressStage> parse_progress_stage(std::string_view text);

// Bytes done of the stage's current transfer, and its total when known. Called
// on the thread doing the work; it may throw to end that work.
using ProgressSink = std::function<void(ProgressStage stage, std::uint64_t done,
                                        std::optional<std::uint64_t> total)>;

}  // namespace yolvara::worker
