# tavrel-probe's tests: its parts in-process, and the program itself against the test peers.
if(NOT TARGET tavrel-probe)
  return()
endif()
set(CLI_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB cli_test_sources CONFIGURE_DEPENDS ${CLI_TEST_DIR}/*.cpp)
add_executable(tavrel_cli_tests ${cli_test_sources})
target_link_libraries(tavrel_cli_tests PRIVATE tavrel_probe_core tavrel_testsupport
  GTest::gtest_main util)

add_executable(tavrel-probe-hooked ${CLI_TEST_DIR}/hooked/HookedProbe.cpp)
target_link_libraries(tavrel-probe-hooked PRIVATE tavrel_probe_core)

add_dependencies(tavrel_cli_tests tavrel-probe tavrel-probe-hooked)
target_compile_definitions(tavrel_cli_tests PRIVATE
  TAVREL_PROBE="$<TARGET_FILE:tavrel-probe>"
  TAVREL_PROBE_HOOKED="$<TARGET_FILE:tavrel-probe-hooked>")
gtest_discover_tests(tavrel_cli_tests
  DISCOVERY_TIMEOUT 60
  NO_PRETTY_VALUES
  PROPERTIES TIMEOUT 60 LABELS cli)

find_program(GROFF groff)
add_test(NAME cli.install COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
  -DPREFIX=${PROJECT_BINARY_DIR}/probe-install -DGROFF=${GROFF}
  -DMAN_PAGE=${PROJECT_SOURCE_DIR}/docs/tavrel-probe.1 -P ${CLI_TEST_DIR}/ProbeInstall.cmake)
set_tests_properties(cli.install PROPERTIES TIMEOUT 60 LABELS cli)
