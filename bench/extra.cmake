# The TLS benchmark's reference and in-process server use OpenSSL directly; the library under
# test still loads it only at run time.
if(TARGET bench_ssl)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(bench_ssl PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
