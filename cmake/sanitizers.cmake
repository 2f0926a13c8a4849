# YOLVARA_SANITIZE: "", "thread" or "address" (address also turns on undefined).
set(YOLVARA_SANITIZE "" CACHE STRING "Sanitizer build: thread or address")
if(YOLVARA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
elseif(YOLVARA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT YOLVARA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "YOLVARA_SANITIZE must be empty, thread or address")
endif()
