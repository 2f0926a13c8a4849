# Remote service discovery: the XPC codec against exact and captured bytes,
# the HTTP/2 framer and the handshake against an in-memory stream.
yolvara_add_gtest(ios_rsd_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/xpc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http2_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/remote_discovery_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rsd_checkin_test.cpp
  LIBS yolvara_ios
  LABELS ios)
target_compile_definitions(ios_rsd_tests PRIVATE
  YOLVARA_RSD_CAPTURES="${CMAKE_CURRENT_LIST_DIR}/captures")

if(YOLVARA_BENCH)
  add_executable(ios_rsd_bench ${CMAKE_CURRENT_LIST_DIR}/rsd_bench.cpp)
  target_link_libraries(ios_rsd_bench PRIVATE yolvara_ios benchmark::benchmark yolvara_warnings)
  target_compile_definitions(ios_rsd_bench PRIVATE
    YOLVARA_RSD_CAPTURES="${CMAKE_CURRENT_LIST_DIR}/captures")
endif()
