# One-frame TCP delivery of pairing acknowledgements and rejections.
target_sources(crvn_discovery PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/pairing_tcp.cpp)
target_link_libraries(crvn_discovery PRIVATE crvn_proto crvn_common crvn_asio)

crvn_test(crvn_discovery_pairing_tcp_tests LABEL discovery
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pairing_tcp_test.cpp
  DEPS crvn_discovery crvn_proto crvn_common crvn_asio)
