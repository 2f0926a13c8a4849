# Remote service discovery of iOS 17.4+: XPC, the HTTP/2 subset, the
# handshake and the check-in of services behind it.
target_sources(yolvara_ios PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/xpc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpc_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rsd_checkin.cpp)
