#pragma once
// The JSON form of a MotionSnapshot for the device record: keys in the
// snapshot's order, sub-records only when present.
#include "yolvara/motion/snapshot.hpp"

#include <nlohmann/json.hpp>

namespace yolvara::motion {

nlohmann::ordered_json to_json(const MotionSnapshot& s);

}  // namespace yolvara::motion
