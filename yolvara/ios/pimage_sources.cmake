# The personalized developer disk image of iOS 17+: signing, the mounter's
# exchange through service discovery, and the on-disk cache of the image set.
target_sources(yolvara_ios PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/personalized_signing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/personalized_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_cache.cpp)
target_link_libraries(yolvara_ios PRIVATE yolvara_system OpenSSL::Crypto)
