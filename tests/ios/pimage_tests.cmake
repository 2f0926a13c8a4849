# The personalized image: identity, signing request and answer parsing as
# tables; the whole exchange against a scripted in-memory mounter and a
# loopback signing server; the image cache against a loopback repository.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

yolvara_add_gtest(ios_pimage_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/personalized_signing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/personalized_image_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_cache_test.cpp
  LIBS yolvara_ios yolvara_disk_images PkgConfig::CPP_HTTPLIB OpenSSL::SSL OpenSSL::Crypto
       Threads::Threads
  LABELS ios)
