# The entry's tests beyond its own suite: the examples run against the test peers, the public
# headers compiled one by one, and programs built against installed trees (static and shared,
# with CMake and with pkg-config) run against the test peers.
set(ENTRY_DIR ${CMAKE_CURRENT_LIST_DIR})

if(TARGET tavrel_entry_tests AND TAVREL_BUILD_EXAMPLES)
  add_dependencies(tavrel_entry_tests tls_client socks5_tls layered_socket)
  target_compile_definitions(tavrel_entry_tests PRIVATE
    EXAMPLE_TLS_CLIENT="$<TARGET_FILE:tls_client>"
    EXAMPLE_SOCKS5_TLS="$<TARGET_FILE:socks5_tls>"
    EXAMPLE_LAYERED_SOCKET="$<TARGET_FILE:layered_socket>")
endif()

# The Qt helper in Qt's own loop.
if(TARGET tavrel_qt)
  add_executable(tavrel_entry_qt_tests ${ENTRY_DIR}/qt/QtQueueTest.cpp)
  target_link_libraries(tavrel_entry_qt_tests PRIVATE tavrel_qt tavrel_testsupport GTest::gtest)
  gtest_discover_tests(tavrel_entry_qt_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 60 LABELS entry)
endif()

# The header test: every public header in a file of its own, alone, and after and before each
# system socket header, compiled against the staged public headers only. The files are made
# here; `entry.headers` builds them (only what changed is compiled again).
set(header_check_dir ${PROJECT_BINARY_DIR}/header-check)
set(header_check_sources)
set(system_headers sys/socket.h netinet/in.h arpa/inet.h netdb.h unistd.h sys/ioctl.h)
foreach(header ${TAVREL_PUBLIC_HEADERS} tavrel/Version.h)
  set(installed ${header})
  if(NOT header MATCHES "^tavrel/")
    set(installed tavrel/${header})
  endif()
  string(MAKE_C_IDENTIFIER "${installed}" id)
  set(variants "alone|")
  foreach(system ${system_headers})
    list(APPEND variants "after|${system}" "before|${system}")
  endforeach()
  foreach(variant ${variants})
    string(REPLACE "|" ";" parts "${variant}")
    list(GET parts 0 order)
    list(LENGTH parts n)
    set(system "")
    if(n GREATER 1)
      list(GET parts 1 system)
    endif()
    string(MAKE_C_IDENTIFIER "${order}_${system}" vid)
    if(order STREQUAL "alone")
      set(text "#include <${installed}>\n")
    elseif(order STREQUAL "after")
      set(text "#include <${system}>\n#include <${installed}>\n")
    else()
      set(text "#include <${installed}>\n#include <${system}>\n")
    endif()
    set(source ${header_check_dir}/${id}_${vid}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "${text}" @ONLY)
    list(APPEND header_check_sources ${source})
  endforeach()
endforeach()
add_library(tavrel_header_check OBJECT EXCLUDE_FROM_ALL ${header_check_sources})
add_dependencies(tavrel_header_check tavrel_public_headers)
target_include_directories(tavrel_header_check PRIVATE ${TAVREL_PUBLIC_INCLUDE_DIR})
target_compile_options(tavrel_header_check PRIVATE -Werror -O0 -g0)
target_compile_features(tavrel_header_check PRIVATE cxx_std_20)
if(TARGET tavrel_qt)
  # The Qt helper alone, with Qt's headers as its users have them.
  file(CONFIGURE OUTPUT ${header_check_dir}/tavrel_QtQueue_h_alone.cpp
    CONTENT "#include <tavrel/QtQueue.h>\n" @ONLY)
  add_library(tavrel_header_check_qt OBJECT EXCLUDE_FROM_ALL
    ${header_check_dir}/tavrel_QtQueue_h_alone.cpp)
  add_dependencies(tavrel_header_check_qt tavrel_public_headers)
  target_include_directories(tavrel_header_check_qt PRIVATE ${TAVREL_PUBLIC_INCLUDE_DIR})
  target_compile_options(tavrel_header_check_qt PRIVATE -Werror -O0 -g0)
  target_link_libraries(tavrel_header_check_qt PRIVATE Qt6::Core)
  set(header_check_targets tavrel_header_check tavrel_header_check_qt)
else()
  set(header_check_targets tavrel_header_check)
endif()
add_test(NAME entry.headers
  COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target ${header_check_targets})
set_tests_properties(entry.headers PROPERTIES TIMEOUT 600 LABELS entry)

# Consumers of installed trees. Sanitized builds skip them: a plain consumer cannot link an
# instrumented archive.
if(TAVREL_SANITIZE OR NOT TAVREL_BUILD_EXAMPLES)
  return()
endif()
set(consumer_root ${PROJECT_BINARY_DIR}/consumers)
if(BUILD_SHARED_LIBS)
  set(main_kind shared)
  set(other_kind static)
  set(other_shared OFF)
else()
  set(main_kind static)
  set(other_kind shared)
  set(other_shared ON)
endif()
set(consumer_args -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBUILD_DIR=${PROJECT_BINARY_DIR}
  -DCXX=${CMAKE_CXX_COMPILER} -DGENERATOR=${CMAKE_GENERATOR} -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
  -DVERSION=${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
  -DCONSUMER_SOURCE=${PROJECT_SOURCE_DIR}/examples/socks5_tls.cpp)
add_test(NAME entry.install.${main_kind} COMMAND ${CMAKE_COMMAND} ${consumer_args}
  -DMODE=install_main -DPREFIX=${consumer_root}/${main_kind} -P ${ENTRY_DIR}/ConsumerBuild.cmake)
add_test(NAME entry.install.${other_kind} COMMAND ${CMAKE_COMMAND} ${consumer_args}
  -DMODE=install_other -DOTHER_SHARED=${other_shared} -DPREFIX=${consumer_root}/${other_kind}
  -DWORK=${consumer_root}/${other_kind}-build -P ${ENTRY_DIR}/ConsumerBuild.cmake)
set_tests_properties(entry.install.static PROPERTIES FIXTURES_SETUP tavrel_install_static)
set_tests_properties(entry.install.shared PROPERTIES FIXTURES_SETUP tavrel_install_shared)
set_tests_properties(entry.install.static entry.install.shared PROPERTIES TIMEOUT 600 LABELS entry)
add_test(NAME entry.install.shared_symbols COMMAND ${CMAKE_COMMAND} ${consumer_args}
  -DMODE=symbols -DPREFIX=${consumer_root}/shared -P ${ENTRY_DIR}/ConsumerBuild.cmake)
set_tests_properties(entry.install.shared_symbols PROPERTIES
  FIXTURES_REQUIRED tavrel_install_shared TIMEOUT 60 LABELS entry)
foreach(kind static shared)
  foreach(tool cmake pkgconfig)
    set(name entry.consumer.${tool}_${kind})
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} ${consumer_args} -DMODE=${tool}
      -DPREFIX=${consumer_root}/${kind} -DWORK=${consumer_root}/${tool}_${kind}-build
      -DOUT=${consumer_root}/consumer_${tool}_${kind} -P ${ENTRY_DIR}/ConsumerBuild.cmake)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED tavrel_install_${kind}
      FIXTURES_SETUP tavrel_consumers TIMEOUT 300 LABELS entry)
  endforeach()
endforeach()

# The four consumers, run against dante and `openssl s_server` by a test program of their own.
add_executable(tavrel_entry_consumer_tests ${ENTRY_DIR}/consumer/ConsumerRunTest.cpp)
target_link_libraries(tavrel_entry_consumer_tests PRIVATE tavrel_testsupport GTest::gtest_main)
target_compile_definitions(tavrel_entry_consumer_tests PRIVATE
  CONSUMER_DIR="${consumer_root}")
gtest_discover_tests(tavrel_entry_consumer_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 LABELS entry FIXTURES_REQUIRED tavrel_consumers)
