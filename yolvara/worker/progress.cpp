/*
 * Translates progress stages to protocol texts and back by searching one shared table, so a stage
 * missing from it has no text and cannot be parsed.
 */
#include "yolvara/worker/progress.hpp"

#include <array>
#include <utility>

namespace yolvara::worker {
namespace {

constexpr std::array<std::pair<ProgressStage, std::string_view>, 3> STAGE_TEXTS{{
    {ProgressStage::download, "download"},
    {ProgressStage::upload, "upload"},
    {ProgressStage::mount, "mount"},
}};

}  // namespace

std::string_view to_string(ProgressStage stage) {
    for (const auto& [value, text] : STAGE_TEXTS) {
        if (value == stage) return text;
    }
    // Reached only for a value without a table entry.
    return "";
}

std::optional<ProgressStage> parse_progress_stage(std::string_view text) {
    for (const auto& [value, known] : STAGE_TEXTS) {
        if (known == text) return value;
    }
    return std::nullopt;
}

}  // namespace yolvara::worker
