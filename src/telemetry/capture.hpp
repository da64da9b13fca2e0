#pragma once
// Capturing log lines in tests.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/telemetry.hpp"

namespace telemetry {

// Test helper: while alive, every line at `level` or more severe (whatever the filter says) is also
// appended here, formatted exactly as written, without colours.
class LogCapture {
public:
    explicit LogCapture(Level level = Level::Trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;  // any line containing the text
    void clear();
    void append(std::string line);
    Level level() const noexcept { return level_; }
private:
    Level level_;
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace telemetry
