# A program that exits while a look-up is under way; the look-up tests run it and read its output.
add_executable(tavrel_lookup_at_exit ${CMAKE_CURRENT_LIST_DIR}/probes/LookupAtExit.cpp)
target_link_libraries(tavrel_lookup_at_exit PRIVATE tavrel)

if(TARGET tavrel_platform_tests)
  add_dependencies(tavrel_platform_tests tavrel_lookup_at_exit)
  target_compile_definitions(tavrel_platform_tests PRIVATE
    LOOKUP_AT_EXIT="$<TARGET_FILE:tavrel_lookup_at_exit>")
endif()
