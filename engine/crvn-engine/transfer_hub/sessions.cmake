# Transfer sessions in both directions, the send queue with its reverse hold,
# and pull receive.
target_sources(crvn_transfer_hub PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/outbound_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/inbound_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/landed_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/send_failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/send_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pull_receive.cpp)

crvn_test(crvn_transfer_hub_session_tests LABEL transfer_hub TIMEOUT 300
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/batch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/send_queue_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/listener_test.cpp
  DEPS crvn_transfer_hub crvn_net_test_support)

# Devices as crvn_hub_driver processes in network namespaces (root only).
# Some cases start and kill a device thirty times over; under the sanitizers
# on a busy machine that takes minutes, and every wait inside has its own
# deadline, so the whole-binary limit only catches what those miss.
crvn_test(crvn_transfer_hub_e2e_tests LABEL netns EXTRA_LABELS e2e TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/e2e/hub_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/e2e/hub_e2e_durable_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/e2e/hub_e2e_hostile_test.cpp
  DEPS crvn_hub_driver_control crvn_crypto)
if(TARGET crvn_transfer_hub_e2e_tests)
  target_compile_definitions(crvn_transfer_hub_e2e_tests PRIVATE
    CRVN_HUB_DRIVER="$<TARGET_FILE:crvn_hub_driver>"
    CRVN_NETNS_SCRIPT="${PROJECT_SOURCE_DIR}/tools/netns/netns.sh"
    CRVN_HOSTILE_SCRIPT="${PROJECT_SOURCE_DIR}/tools/netns/hostile_flood.py"
    CRVN_SLOW_FLUSH_SHIM="$<TARGET_FILE:crvn_slow_flush>")
  add_dependencies(crvn_transfer_hub_e2e_tests crvn_hub_driver crvn_slow_flush)
endif()

crvn_fuzzer(crvn_transfer_hub_fuzz_batch_tag
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/batch_tag_fuzzer.cpp
  DEPS crvn_transfer_hub
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/batch_tag
  LABEL transfer_hub)
