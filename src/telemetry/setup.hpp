#pragma once
// Building the logging pipeline once at start-up, and stopping its writer at exit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "telemetry/telemetry.hpp"

namespace telemetry {

// Where the lines go and how spans are reported; built from the environment at start-up.
struct TelemetryConfig {
    std::optional<Level> span_level;                // ORVANE_SPAN_LEVEL; kept, not used by the filter
    std::optional<std::filesystem::path> log_file;  // absent: standard output (see stdout_wants_colour)
    std::optional<std::string> default_filter;      // used when ORVANE_LOG gives none; "info" when absent

    // Reads ORVANE_LOG_STDOUT, ORVANE_LOG_FILE and ORVANE_SPAN_LEVEL (in this order).
    // Fails with "Cannot parse ORVANE_SPAN_LEVEL" (the parse error as cause) for a value that is no level.
    static std::expected<TelemetryConfig, foundation::Error> from_env(const std::filesystem::path& default_log_file);
};

// Whether lines written to standard output carry colours: only when it is a terminal and NO_COLOR
// is not set. A file or pipe (ORVANE_LOG_STDOUT=1 >file) gets plain text.
bool stdout_wants_colour();

// Parses a span level: "1".."5" (a leading "+" allowed) or a level name in any case.
std::expected<Level, foundation::Error> parse_span_level(std::string_view text);

// Owns the writer thread. Dropping it writes out the queue, flushes and stops the writer.
class WriterGuard {
public:
    struct Impl;
    explicit WriterGuard(std::unique_ptr<Impl> impl);
    WriterGuard(WriterGuard&&) noexcept;
    WriterGuard& operator=(WriterGuard&&) noexcept;
    ~WriterGuard();
private:
    std::unique_ptr<Impl> impl_;
};

struct TelemetryHandle {
    TelemetryConfig config;
    std::mutex guard_mutex;
    std::optional<WriterGuard> writer_guard;

    // Takes the guard out under the lock and drops it (the exit path).
    void stop_writer();
};

// Builds the pipeline from the config and ORVANE_LOG and installs it process-wide.
// Fails when the log file cannot be opened or the writer thread cannot start.
std::expected<std::shared_ptr<TelemetryHandle>, foundation::Error> init(const TelemetryConfig& config);

// The log file the installed pipeline writes (ORVANE_LOG_FILE or the default file) and its older files
// beside it that exist, newest first; empty when the log goes to standard output.
std::vector<std::filesystem::path> log_files();

// Lines dropped because the writer's queue was full (since start).
std::uint64_t dropped_lines() noexcept;

}  // namespace telemetry
