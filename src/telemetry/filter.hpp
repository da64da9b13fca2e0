#pragma once
// The ORVANE_LOG directive filter: which events and spans pass, by level, target prefix and span.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/telemetry.hpp"

namespace telemetry {

// A span as the filter sees it: its name and its fields rendered as text (strings unquoted).
struct SpanInfo {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
};

struct Directive {
    std::string target;                // empty: every target
    std::optional<std::string> span;   // span name; empty name with fields matches any span name
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;  // value absent: field present
    std::uint8_t level = 0;            // 0 off, 1 error … 5 trace
    bool has_span_part() const { return span.has_value(); }
};

class Filter {
public:
    Filter() = default;  // no directives: nothing passes

    // Parses a whole ORVANE_LOG value; nullopt when any piece fails to parse.
    static std::optional<Filter> parse(std::string_view text);
    // The filter for an environment value: unset -> default ("info" when absent),
    // empty -> nothing, invalid -> default.
    static Filter from_env_value(const std::optional<std::string>& value,
                                 const std::optional<std::string>& default_filter);

    // `spans`: the enclosing spans, outermost first.
    bool enabled(Level level, std::string_view target, const std::vector<const SpanInfo*>& spans) const;
    bool has_span_directives() const noexcept { return has_span_directives_; }
    // The most verbose level any directive enables (0: nothing).
    std::uint8_t max_level() const noexcept { return max_level_; }
    const std::vector<Directive>& directives() const noexcept { return directives_; }

private:
    std::vector<Directive> directives_;  // most specific first
    std::uint8_t max_level_ = 0;
    bool has_span_directives_ = false;
};

// "off"/"error"/…/"trace" in any case, or "0".."5".
std::optional<std::uint8_t> parse_filter_level(std::string_view text);

}  // namespace telemetry
