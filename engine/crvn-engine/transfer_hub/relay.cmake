# Transfers and pairing through a relay session.
target_sources(crvn_transfer_hub PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/relay_tasks.cpp)
target_link_libraries(crvn_transfer_hub PUBLIC crvn_relay_client)

crvn_test(crvn_transfer_hub_relay_tests LABEL transfer_hub EXTRA_LABELS relay TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/relay_tasks_test.cpp
  DEPS crvn_transfer_hub crvn_relay_server_lib crvn_connected)
