# The instruments protocol: the codec and archives against captured bytes,
# then the connection and the location instrument against a scripted phone.
yolvara_add_gtest(ios_dtx_tests
  SOURCES dtx_codec_test.cpp dtx_connection_test.cpp
  LIBS yolvara_ios
  LABELS ios)
target_compile_definitions(ios_dtx_tests PRIVATE
  YOLVARA_DTX_CAPTURES="${CMAKE_CURRENT_SOURCE_DIR}/captures")

if(YOLVARA_BENCH)
  add_executable(ios_dtx_bench dtx_bench.cpp)
  target_link_libraries(ios_dtx_bench PRIVATE yolvara_ios benchmark::benchmark yolvara_warnings)
  target_compile_definitions(ios_dtx_bench PRIVATE
    YOLVARA_DTX_CAPTURES="${CMAKE_CURRENT_SOURCE_DIR}/captures")
endif()
