# cmake -DIN=<header> -DOUT=<staged header> -P StageHeader.cmake
# Copies a public header to its installed place, its includes of the library's own headers put
# under the one prefix: "socket/SocketDefs.h" becomes "tavrel/socket/SocketDefs.h".
file(READ "${IN}" text)
string(REGEX REPLACE "#include \"(platform|socket|proxy|ssl)/" "#include \"tavrel/\\1/" text "${text}")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
