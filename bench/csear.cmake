# Decrypting a cached 1 GiB envelope against `openssl enc -d -aes-128-cfb` and `openssl speed`.
ov_bench(csear SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/csear_bench.cpp
  DEPS ov::csear ov::core OpenSSL::Crypto fmt::fmt)
target_include_directories(bench_csear PRIVATE ${PROJECT_SOURCE_DIR}/tests)
