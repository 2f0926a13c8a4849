# The tunnel: its handshake and packet splitter as pure code; whole tunnels
# through lockdown against the phone-side peer; and, over a plain socket, a
# relay of our own (tunnel_relay/) for what the peer does not play. Both carry
# the packets into a kernel TUN device in an unprivileged network namespace.
yolvara_add_gtest(ios_tunnel_tests
  SOURCES tunnel_codec_test.cpp tunnel_relay_test.cpp tunnel_peer_test.cpp
  LIBS yolvara_ios
  LABELS ios
  TIMEOUT 300)
target_compile_definitions(ios_tunnel_tests PRIVATE
  YOLVARA_TUNNEL_RELAY="${CMAKE_CURRENT_SOURCE_DIR}/tunnel_relay/relay.py"
  YOLVARA_PEER_SCRIPT_FOR_TUNNEL="${CMAKE_CURRENT_SOURCE_DIR}/peer/phone_peer.py")

if(YOLVARA_BENCH)
  add_executable(ios_tunnel_bench tunnel_bench.cpp)
  target_link_libraries(ios_tunnel_bench PRIVATE yolvara_ios yolvara_warnings)
  target_compile_definitions(ios_tunnel_bench PRIVATE
    YOLVARA_PEER_SCRIPT_FOR_TUNNEL="${CMAKE_CURRENT_SOURCE_DIR}/peer/phone_peer.py")
endif()
