# Devices as crvn_discovery_driver processes in network namespaces (root only).
crvn_test(crvn_discovery_netns_tests LABEL netns EXTRA_LABELS discovery_netns TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/netns_test.cpp
  DEPS crvn_hub_driver_control)
if(TARGET crvn_discovery_netns_tests)
  target_compile_definitions(crvn_discovery_netns_tests PRIVATE
    CRVN_DISCOVERY_DRIVER="$<TARGET_FILE:crvn_discovery_driver>"
    CRVN_NETNS_SCRIPT="${PROJECT_SOURCE_DIR}/tools/netns/netns.sh"
    CRVN_ZEROCONF_PROBE="${PROJECT_SOURCE_DIR}/tools/netns/zeroconf_probe.py")
  add_dependencies(crvn_discovery_netns_tests crvn_discovery_driver)
endif()
