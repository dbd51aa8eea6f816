# Stand-ins for libssl that the binding tests load instead of the real one: one lacks a single
# entry point, one has them all but fails to initialise.
add_library(tavrel_fake_ssl_lacking SHARED ${CMAKE_CURRENT_LIST_DIR}/fake/FakeSsl.c)
target_compile_definitions(tavrel_fake_ssl_lacking PRIVATE FAKE_LACKS_CERT_STORE)
add_library(tavrel_fake_ssl_initfail SHARED ${CMAKE_CURRENT_LIST_DIR}/fake/FakeSsl.c)
foreach(fake tavrel_fake_ssl_lacking tavrel_fake_ssl_initfail)
  # Warnings of the stand-ins' empty bodies are not ours to keep.
  target_compile_options(${fake} PRIVATE -w)
endforeach()

if(TARGET tavrel_ssl_tests)
  add_dependencies(tavrel_ssl_tests tavrel_fake_ssl_lacking tavrel_fake_ssl_initfail)
  target_compile_definitions(tavrel_ssl_tests PRIVATE
    FAKE_SSL_LACKING="$<TARGET_FILE:tavrel_fake_ssl_lacking>"
    FAKE_SSL_INITFAIL="$<TARGET_FILE:tavrel_fake_ssl_initfail>")
  # The tests trust the fixture's CA in the shared context's store, and run TLS servers of their
  # own (the engine's peer, the scripted endings): both need the test's own OpenSSL link. It is
  # the same libssl.so.3 the library under test loads at run time, so objects pass between them.
  find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
  target_link_libraries(tavrel_ssl_tests PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
