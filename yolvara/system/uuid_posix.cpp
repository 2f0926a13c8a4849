#include "yolvara/system/uuid.hpp"

#include <uuid/uuid.h>

namespace yolvara::system {

std::string random_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];  // 36 characters and the NUL
    uuid_unparse_upper(id, text);
    return text;
}

}  // namespace yolvara::system
