# The iOS 17.4+ tunnel: CoreDeviceProxy's handshake and packets, and the
# process's userspace TCP/IP stack (Debian's lwIP, threaded mode).
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
target_sources(yolvara_ios PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cdtunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lwip_stack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel.cpp)
target_link_libraries(yolvara_ios PUBLIC PkgConfig::LWIP)
