#pragma once
// Role selection: the first argument alone decides what this process is.
#include <span>
#include <string>
#include <string_view>

namespace yolvara {

enum class Role { application, worker, selftest };

struct Invocation {
    Role role = Role::application;
    std::string udid;             // worker: the second argument, unchanged
    bool debug = false;           // application: --debug anywhere
    bool demo = false;            // application: --demo anywhere
    bool browser_window = false;  // application: --browser-window anywhere
};

// `args` are the arguments after the program name.
Invocation choose_role(std::span<const std::string_view> args);

}  // namespace yolvara
