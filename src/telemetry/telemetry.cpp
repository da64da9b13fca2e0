// Minimal pipeline until the full writer lands: events at INFO and above go to standard error.
#include "telemetry/telemetry.hpp"

#include <cstdio>
#include <mutex>

namespace telemetry {
namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};
bool target_enabled(Level, std::string_view) noexcept { return true; }
}  // namespace detail

namespace {
std::string_view level_text(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?????";
}
}  // namespace

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    std::string line = fmt::format("{} {}: {}", level_text(level), target, message);
    for (const auto& f : fields) {
        line += ' ';
        line += f.name;
        line += '=';
        std::visit([&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) line += fmt::format("\"{}\"", v);
            else if constexpr (std::is_same_v<V, Display>) line += v.text;
            else line += fmt::format("{}", v);
        }, f.value);
    }
    line += '\n';
    static std::mutex m;
    std::lock_guard lock(m);
    std::fputs(line.c_str(), stderr);
}

struct Span::State {};
Span::Span(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
Span::~Span() = default;
Span::Span(Span&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
Span::Entered::Entered(Span* span) : span_(span) {}
Span::Entered::~Entered() = default;

}  // namespace telemetry
