# Warnings for every target of ours, as an interface target to link against.
add_library(yolvara_warnings INTERFACE)
target_compile_options(yolvara_warnings INTERFACE -Wall -Wextra -Wpedantic)
option(YOLVARA_WERROR "Treat warnings as errors" OFF)
if(YOLVARA_WERROR)
  target_compile_options(yolvara_warnings INTERFACE -Werror)
endif()
