#pragma once
// The move from the data folder of earlier versions to the folders of
// data_folder.hpp, on Linux, where they changed.
#include <ostream>

namespace yolvara::system {

// Moves old_data_dir() to data_dir(), its `images` to image_cache_dir(),
// once, losing nothing; says on `messages` what it did or why it left the old
// folder. Only the application calls it, at start, before anything uses the
// folders; a worker never does. Does nothing on Windows and macOS.
void migrate_old_data_folder(std::ostream& messages);

}  // namespace yolvara::system
