#pragma once
// The stand-in daemon's journal ("journal.jsonl", one JSON object a line per request received), read
// while the daemon may be writing it: only whole lines count, a line still being written waits for
// the next read.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testutil {

inline std::vector<nlohmann::json> journal_entries(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<nlohmann::json> out;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    return out;
}

}  // namespace testutil
