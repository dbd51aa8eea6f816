# The public headers: the only ones installed, all under include/tavrel/ so that a program writes
# #include <tavrel/Connection.h> or #include <tavrel/socket/LayeredSocket.h>. They are staged
# into ${TAVREL_PUBLIC_INCLUDE_DIR} in the installed layout at build time; the examples and the
# header test compile against that copy alone. Internal headers (OpenSSL's types, the
# process-wide lists, the entry's helpers) stay out.
set(TAVREL_PUBLIC_HEADERS
  platform/wintypes.h platform/winsock.h platform/user32.h platform/kernel32.h
  socket/SocketDefs.h socket/SocketLayer.h socket/LayeredSocket.h
  proxy/ProxyReplies.h proxy/ProxyLayer.h proxy/Base64Encoder.h
  ssl/SslDefs.h ssl/CertificateData.h ssl/SslLayer.h
  tavrel/Error.h tavrel/Chain.h tavrel/Connection.h tavrel/RunLoop.h tavrel/StatusText.h)
# Needs Qt: installed, but only the Tavrel::qt users include it.
set(TAVREL_QT_HEADERS tavrel/QtQueue.h)

set(TAVREL_PUBLIC_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/tavrel/Version.h.in
  ${TAVREL_PUBLIC_INCLUDE_DIR}/tavrel/Version.h @ONLY)

set(staged)
foreach(header ${TAVREL_PUBLIC_HEADERS} ${TAVREL_QT_HEADERS})
  if(header MATCHES "^tavrel/")
    set(out ${TAVREL_PUBLIC_INCLUDE_DIR}/${header})
  else()
    set(out ${TAVREL_PUBLIC_INCLUDE_DIR}/tavrel/${header})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${header} -DOUT=${out}
      -P ${PROJECT_SOURCE_DIR}/cmake/StageHeader.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${header} ${PROJECT_SOURCE_DIR}/cmake/StageHeader.cmake
    COMMENT "Staging public header ${header}" VERBATIM)
  list(APPEND staged ${out})
endforeach()
add_custom_target(tavrel_public_headers DEPENDS ${staged})
