# cmake -DBUILD_DIR=<build> -DPREFIX=<prefix> [-DGROFF=<groff>] -DMAN_PAGE=<source> -P ProbeInstall.cmake
# The probe as a package installs it: its component into a fresh prefix, the program runs from
# there, the man page lands where man looks and renders without a warning.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component probe
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install failed: ${output}")
endif()
execute_process(COMMAND ${PREFIX}/bin/tavrel-probe --version
  RESULT_VARIABLE result OUTPUT_VARIABLE version ERROR_VARIABLE version)
if(NOT result EQUAL 0 OR NOT version MATCHES "^tavrel-probe ")
  message(FATAL_ERROR "the installed program does not run: ${result} ${version}")
endif()
if(NOT EXISTS ${PREFIX}/share/man/man1/tavrel-probe.1)
  message(FATAL_ERROR "the man page is not installed under share/man/man1")
endif()
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${MAN_PAGE}
    RESULT_VARIABLE result OUTPUT_VARIABLE warnings ERROR_VARIABLE warnings)
  if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "the man page does not render cleanly:\n${warnings}")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX})
