# The secret-wipe check replaces the global allocation functions to look into every block given
# back, so it runs in a binary of its own.
add_executable(tavrel_proxy_wipe_tests ${CMAKE_CURRENT_LIST_DIR}/wipe/SecretWipeTest.cpp)
target_link_libraries(tavrel_proxy_wipe_tests PRIVATE tavrel_testsupport GTest::gtest_main)
# Its operator new and delete are malloc and free by design; GCC sees the pairing through inlining
# and would call it a mismatch.
target_compile_options(tavrel_proxy_wipe_tests PRIVATE -Wno-mismatched-new-delete)
gtest_discover_tests(tavrel_proxy_wipe_tests
  DISCOVERY_TIMEOUT 60
  NO_PRETTY_VALUES
  PROPERTIES TIMEOUT 120 LABELS proxy)
