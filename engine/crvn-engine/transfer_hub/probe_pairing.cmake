# Inbound connections, the trust probe and pairing over TCP.
target_sources(crvn_transfer_hub PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/io_error_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/tcp_dial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/trust_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pairing_tcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/inbound.cpp)

crvn_test(crvn_transfer_hub_inbound_tests LABEL transfer_hub
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/trust_probe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/inbound_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pairing_tcp_test.cpp
  DEPS crvn_transfer_hub crvn_pairing crvn_net_test_support)

crvn_fuzzer(crvn_transfer_hub_fuzz_trust_probe
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/trust_probe_fuzzer.cpp
  DEPS crvn_transfer_hub
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/trust_probe
  DICT ${CMAKE_CURRENT_LIST_DIR}/fuzz/trust_probe.dict
  LABEL transfer_hub)

crvn_fuzzer(crvn_transfer_hub_fuzz_relay_ack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/relay_ack_fuzzer.cpp
  DEPS crvn_transfer_hub
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/relay_ack
  LABEL transfer_hub)
