# The JSON-RPC server: a cheap method over HTTP (wrk, 16 connections) against aria2's JSON-RPC in the
# same run, and activity notifications per second over WebSocket.
if(TARGET ov::rpc_api)
  ov_bench(rpc_api SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rpc_api_bench.cpp
    DEPS ov::rpc_api ov::core ov::desktop ov::settings ov::user_settings Boost::headers nlohmann_json::nlohmann_json)
  target_include_directories(bench_rpc_api PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
