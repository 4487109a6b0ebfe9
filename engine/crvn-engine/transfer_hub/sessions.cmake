# Transfer sessions in both directions, the send queue with its reverse hold,
# and pull receive.
target_sources(crvn_transfer_hub PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/outbound_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/inbound_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/send_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pull_receive.cpp)
# The hub and the per-file transfer code call each other (sessions call
# send_file and receive_file, which report progress into the hub): let the
# linker go round the pair more than once.
set_property(TARGET crvn_transfer_hub APPEND PROPERTY LINK_INTERFACE_MULTIPLICITY 3)

crvn_test(crvn_transfer_hub_session_tests LABEL transfer_hub TIMEOUT 300
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/batch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/send_queue_test.cpp
  DEPS crvn_transfer_hub)
