# A program that exits while a look-up is under way; the look-up tests run it and read its output.
add_executable(tavrel_lookup_at_exit ${CMAKE_CURRENT_LIST_DIR}/probes/LookupAtExit.cpp)
target_link_libraries(tavrel_lookup_at_exit PRIVATE tavrel)

if(TARGET tavrel_platform_tests)
  add_dependencies(tavrel_platform_tests tavrel_lookup_at_exit)
  target_compile_definitions(tavrel_platform_tests PRIVATE
    LOOKUP_AT_EXIT="$<TARGET_FILE:tavrel_lookup_at_exit>")
endif()

# The platform's public headers compile alone, after each of the system's socket headers and
# before them, and leave the system's macros meaning what they meant: one small translation unit
# per case, generated here and built with optimisation (glibc makes htons and friends macros only
# then). A clash fails the build of the platform tests.
set(platform_public_headers
  platform/wintypes.h platform/winsock.h platform/ws2tcpip.h platform/user32.h
  platform/kernel32.h)
set(system_socket_headers sys/socket.h netinet/in.h arpa/inet.h sys/ioctl.h unistd.h netdb.h)
set(check_dir ${CMAKE_CURRENT_BINARY_DIR}/platform_header_checks)
set(check_sources)
set(all_platform "")
foreach(h ${platform_public_headers})
  string(APPEND all_platform "#include \"${h}\"\n")
  get_filename_component(name ${h} NAME_WE)
  file(CONFIGURE OUTPUT ${check_dir}/alone_${name}.cpp CONTENT "#include \"${h}\"\n")
  list(APPEND check_sources ${check_dir}/alone_${name}.cpp)
endforeach()
set(probes tests/platform/probes)
set(every_system "")
foreach(s ${system_socket_headers})
  string(APPEND every_system "#include <${s}>\n")
  string(MAKE_C_IDENTIFIER ${s} name)
  file(CONFIGURE OUTPUT ${check_dir}/after_${name}.cpp CONTENT
    "#include <${s}>\n${all_platform}#include \"${probes}/SystemMacrosIntact.h\"\n")
  file(CONFIGURE OUTPUT ${check_dir}/before_${name}.cpp CONTENT
    "${all_platform}#include \"${probes}/StandInNames.h\"\n#include <${s}>\n#include \"${probes}/SystemMacrosIntact.h\"\n")
  list(APPEND check_sources ${check_dir}/after_${name}.cpp ${check_dir}/before_${name}.cpp)
endforeach()
file(CONFIGURE OUTPUT ${check_dir}/after_all.cpp CONTENT
  "${every_system}${all_platform}#include \"${probes}/SystemMacrosIntact.h\"\n")
file(CONFIGURE OUTPUT ${check_dir}/before_all.cpp CONTENT
  "${all_platform}#include \"${probes}/StandInNames.h\"\n${every_system}#include \"${probes}/SystemMacrosIntact.h\"\n")
list(APPEND check_sources ${check_dir}/after_all.cpp ${check_dir}/before_all.cpp)
add_library(tavrel_platform_header_checks OBJECT ${check_sources})
target_include_directories(tavrel_platform_header_checks PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(tavrel_platform_header_checks PRIVATE -O2)
if(TARGET tavrel_platform_tests)
  add_dependencies(tavrel_platform_tests tavrel_platform_header_checks)
endif()
