# Installing the library: the archive or shared object, the public headers under
# include/tavrel/, a CMake package with a version file (find_package(Tavrel 0.1)), and a
# pkg-config file. Both describe the install wherever it is moved to.
include(CMakePackageConfigHelpers)
set(TAVREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavrel)

install(TARGETS ${TAVREL_INSTALLED_LIBRARY} EXPORT TavrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT library
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
# The staged headers by name: a header that left the public set is not installed from an old
# staging.
foreach(staged ${TAVREL_STAGED_HEADERS} ${TAVREL_PUBLIC_INCLUDE_DIR}/tavrel/Version.h)
  file(RELATIVE_PATH relative ${TAVREL_PUBLIC_INCLUDE_DIR} ${staged})
  get_filename_component(dir ${relative} DIRECTORY)
  install(FILES ${staged} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir} COMPONENT library)
endforeach()
install(EXPORT TavrelTargets NAMESPACE Tavrel:: DESTINATION ${TAVREL_CMAKE_DIR} COMPONENT library)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TavrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TavrelConfig.cmake INSTALL_DESTINATION ${TAVREL_CMAKE_DIR})
# 0.x: a new minor version may change the interface, so only the same minor version matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavrelConfig.cmake ${PROJECT_BINARY_DIR}/TavrelConfigVersion.cmake
  DESTINATION ${TAVREL_CMAKE_DIR} COMPONENT library)

# pkg-config: the prefix is found from the file's own place, so a moved install still works.
set(TAVREL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TAVREL_PC_TO_PREFIX /prefix/${TAVREL_PC_DIR} /prefix)
set(TAVREL_PC_SYSTEM_LIBS "-pthread")
if(CMAKE_DL_LIBS)
  string(APPEND TAVREL_PC_SYSTEM_LIBS " -l${CMAKE_DL_LIBS}")
endif()
if(BUILD_SHARED_LIBS)
  set(TAVREL_PC_LIBS "")
  set(TAVREL_PC_LIBS_PRIVATE "${TAVREL_PC_SYSTEM_LIBS}")
else()
  set(TAVREL_PC_LIBS "${TAVREL_PC_SYSTEM_LIBS}")
  set(TAVREL_PC_LIBS_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrel.pc.in ${PROJECT_BINARY_DIR}/tavrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrel.pc DESTINATION ${TAVREL_PC_DIR} COMPONENT library)
