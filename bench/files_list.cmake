# One 1000-entry page of get_files_list from a transfer of 100,000 files against the same page from a
# transfer of 1,000 files (the page must not cost with the size of the transfer).
ov_bench(files_list SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_list_bench.cpp
  DEPS ov::commands ov::core ov::desktop ov::transfer_manager nlohmann_json::nlohmann_json)
