# The libFuzzer build (YOLVARA_FUZZ): clang only. Every library is compiled
# with coverage feedback and AddressSanitizer + UndefinedBehaviorSanitizer;
# the fuzz targets add libFuzzer's own main when they are linked.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "YOLVARA_FUZZ needs clang (libFuzzer); configure with the fuzz preset")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
