ov_bench(secrets SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/secrets_bench.cpp DEPS ov::secrets ov::db)
