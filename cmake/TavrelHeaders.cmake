# The public headers: the only ones installed, all under include/tavrel/ so that a program writes
# #include <tavrel/Connection.h> or #include <tavrel/socket/LayeredSocket.h>. The set is the
# include closure of the roots below, so a header that a public one includes becomes public
# with it; internal headers (OpenSSL's types, the process-wide lists, the entry's helpers) must
# never be reached, and configuring fails if one is. The set is staged into
# ${TAVREL_PUBLIC_INCLUDE_DIR} in the installed layout at build time; the examples and the
# header test compile against that copy alone.
set(TAVREL_PUBLIC_ROOTS
  platform/winsock.h platform/ws2tcpip.h platform/user32.h platform/kernel32.h
  socket/LayeredSocket.h socket/SocketLayer.h
  proxy/ProxyLayer.h proxy/Base64Encoder.h
  ssl/SslLayer.h
  tavrel/Connection.h tavrel/RunLoop.h tavrel/StatusText.h tavrel/KnownCertificates.h)
set(TAVREL_PRIVATE_HEADERS
  platform/PlatformInternal.h platform/SocketRecord.h
  socket/SocketDispatchWindow.h socket/SystemSocket.h socket/SystemSocketState.h socket/ConnectClock.h
  ssl/TlsLibrary.h ssl/SslEngine.h ssl/ServerName.h ssl/TlsSessionCache.h ssl/TlsTrust.h
  tavrel/ChainSocket.h tavrel/EntryWindow.h)
# Needs Qt: installed, but only Tavrel::qt users include it.
set(TAVREL_QT_HEADERS tavrel/QtQueue.h)

function(tavrel_public_closure out)
  set(todo ${TAVREL_PUBLIC_ROOTS})
  set(seen)
  while(todo)
    list(POP_FRONT todo header)
    if(header IN_LIST seen)
      continue()
    endif()
    if(header IN_LIST TAVREL_PRIVATE_HEADERS)
      message(FATAL_ERROR "internal header ${header} is included by a public header")
    endif()
    list(APPEND seen ${header})
    set(path ${PROJECT_SOURCE_DIR}/${header})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(STRINGS ${path} lines REGEX "^#include [<\"]")
    foreach(line ${lines})
      if(line MATCHES "^#include <openssl/")
        message(FATAL_ERROR "public header ${header} includes OpenSSL's headers")
      endif()
      if(line MATCHES "^#include \"((platform|socket|proxy|ssl|tavrel)/[A-Za-z0-9_]+\\.h)\"")
        list(APPEND todo ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endwhile()
  list(SORT seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
tavrel_public_closure(TAVREL_PUBLIC_HEADERS)

set(TAVREL_PUBLIC_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/tavrel/Version.h.in
  ${TAVREL_PUBLIC_INCLUDE_DIR}/tavrel/Version.h @ONLY)

set(TAVREL_STAGED_HEADERS)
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
  list(APPEND TAVREL_STAGED_HEADERS ${out})
endforeach()
add_custom_target(tavrel_public_headers DEPENDS ${TAVREL_STAGED_HEADERS})
