# The instruments service: its wire format, the keyed archives it carries,
# one connection with its reader thread, and the location instrument.
target_sources(yolvara_ios PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/binary_plist_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtx_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instruments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyed_archive.cpp)
