// Windows and macOS keep the data folder of earlier versions: nothing moves.
#include "yolvara/system/data_migration.hpp"

namespace yolvara::system {

void migrate_old_data_folder(std::ostream&) {}

}  // namespace yolvara::system
