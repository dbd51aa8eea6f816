# The installed library as another project meets it, one step per MODE:
#   install_main    cmake --install of this build (its 'library' component) into PREFIX
#   install_other   a library-only build of the other kind (static or shared) into PREFIX
#   symbols         a shared libtavrel in PREFIX exports the public API and nothing internal
#   cmake           a consumer with find_package(Tavrel <major.minor> REQUIRED), to OUT; a
#                   version the install is not compatible with must be refused
#   pkgconfig       the same program built with the flags of `pkg-config tavrel`, to OUT
# Inputs: MODE PREFIX SOURCE_DIR BUILD_DIR WORK OUT CONSUMER_SOURCE CXX GENERATOR BUILD_TYPE
#         VERSION OTHER_SHARED
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(find_libdir out)
  file(GLOB_RECURSE pc ${PREFIX}/*/tavrel.pc)
  if(NOT pc)
    message(FATAL_ERROR "no tavrel.pc under ${PREFIX}")
  endif()
  list(GET pc 0 pc)
  get_filename_component(pcdir ${pc} DIRECTORY)
  get_filename_component(libdir ${pcdir} DIRECTORY)
  set(${out} ${libdir} PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "install_main")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component library)
elseif(MODE STREQUAL "install_other")
  file(REMOVE_RECURSE ${PREFIX} ${WORK})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CXX} -DBUILD_SHARED_LIBS=${OTHER_SHARED} -DTAVREL_LIBRARY_ONLY=ON)
  run(${CMAKE_COMMAND} --build ${WORK} -j 2)
  run(${CMAKE_COMMAND} --install ${WORK} --prefix ${PREFIX} --component library)
elseif(MODE STREQUAL "symbols")
  find_libdir(libdir)
  if(NOT EXISTS ${libdir}/libtavrel.so)
    message(STATUS "no shared library in ${PREFIX}: nothing to check")
    return()
  endif()
  run(nm -DC --defined-only ${libdir}/libtavrel.so)
  foreach(wanted "tavrel::Connection::Open" "tavrel::RunLoop::Run" "tavrel::winsock_category"
      "tavrel::CLayeredSocket::Create" "tavrel::CProxyLayer::ConfigureProxy"
      "tavrel::CSslLayer::StartClientSession" "win::WSAAsyncSelect" "win::PumpThreadMessages")
    string(FIND "${run_output}" "${wanted}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "libtavrel.so does not export ${wanted}")
    endif()
  endforeach()
  # Symbols whose own name is internal (a public one may take an internal type).
  foreach(hidden "tavrel::detail::" "win::detail::" "tavrel::g_" "tavrel::FindSslSession"
      "tavrel::CSocketDispatchWindow::")
    if(run_output MATCHES "\n[0-9a-f]+ [A-Za-z] (vtable for |typeinfo for )?${hidden}")
      message(FATAL_ERROR "libtavrel.so exports internal symbols (${hidden})")
    endif()
  endforeach()
elseif(MODE STREQUAL "cmake")
  file(REMOVE_RECURSE ${WORK})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/entry/consumer -B ${WORK} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${PREFIX}
    -DWANTED_VERSION=${VERSION} -DCONSUMER_SOURCE=${CONSUMER_SOURCE})
  run(${CMAKE_COMMAND} --build ${WORK})
  file(COPY_FILE ${WORK}/consumer ${OUT})
  # 0.x: another minor version is another interface.
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
  math(EXPR next_minor "${CMAKE_MATCH_2} + 1")
  set(wrong ${CMAKE_MATCH_1}.${next_minor})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/entry/consumer -B ${WORK}-wrong
      -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${PREFIX}
      -DWANTED_VERSION=${wrong} -DCONSUMER_SOURCE=${CONSUMER_SOURCE}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    message(FATAL_ERROR "find_package(Tavrel ${wrong}) accepted this install")
  endif()
elseif(MODE STREQUAL "pkgconfig")
  find_libdir(libdir)
  set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
  run(pkg-config --cflags --libs --static tavrel)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(pkg-config --modversion tavrel)
  string(STRIP "${run_output}" modversion)
  if(NOT modversion MATCHES "^${VERSION}\\.")
    message(FATAL_ERROR "pkg-config reports version ${modversion}, wanted ${VERSION}.x")
  endif()
  run(${CXX} -std=c++20 ${CONSUMER_SOURCE} -o ${OUT} ${flags} -Wl,-rpath,${libdir})
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
