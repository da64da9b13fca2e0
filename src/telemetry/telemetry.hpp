#pragma once
// Structured logging: events with a level, a target (module path), a message and named fields,
// plus RAII spans. A disabled event costs one comparison and formats nothing.
// Setting the pipeline up: "telemetry/setup.hpp"; capturing lines in tests: "telemetry/capture.hpp".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace telemetry {

// Outside text written into a log line (a service's answer, a list it gave) keeps at most this many
// bytes and then says its whole length: one answer never fills a log file.
inline constexpr std::size_t kMaxTextInLine = std::size_t{64} << 10;

// Most severe first; numeric values match the digits of the filter syntax ("1" error … "5" trace).
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Text values print quoted with escapes; Display values print as they are.
struct Display { std::string text; };
using FieldValue = std::variant<std::string, Display, std::int64_t, std::uint64_t, double, bool>;

struct Field {
    std::string_view name;
    FieldValue value;
};

// field("name", value): strings quoted, numbers and booleans bare.
template <typename T>
Field field(std::string_view name, const T& v) {
    if constexpr (std::is_same_v<T, bool>) return {name, FieldValue{v}};
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return {name, FieldValue{static_cast<std::int64_t>(v)}};
    else if constexpr (std::is_integral_v<T>) return {name, FieldValue{static_cast<std::uint64_t>(v)}};
    else if constexpr (std::is_floating_point_v<T>) return {name, FieldValue{static_cast<double>(v)}};
    else return {name, FieldValue{std::string(v)}};
}
// display("name", value): the value as it formats with fmt's "{}", unquoted.
template <typename T>
Field display(std::string_view name, const T& v) {
    return {name, FieldValue{Display{fmt::format("{}", v)}}};
}

namespace detail {
// The most verbose level any directive enables (0 = nothing passes). Published by init.
extern std::atomic<std::uint8_t> g_max_level;
bool target_enabled(Level level, std::string_view target) noexcept;
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
    return detail::target_enabled(level, target);
}

// Formats and queues one event (call through the OV_* macros so disabled events cost nothing).
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// A traced operation. While entered (on this thread), events carry its name and fields as a prefix.
class Span {
public:
    Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    Span(Span&& other) noexcept;
    Span& operator=(Span&&) = delete;

    struct State;

    // While alive, events logged on this thread carry the span. Span context follows the thread:
    // an Entered kept across a co_await that resumes elsewhere is dropped safely, not carried over.
    class Entered {
    public:
        explicit Entered(Span* span);
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
    private:
        std::shared_ptr<State> state_;
    };
    [[nodiscard]] Entered enter() { return Entered(this); }

private:
    std::shared_ptr<State> state_;  // null when the span is disabled
};

}  // namespace telemetry

#define OV_LOG(level, target, message, ...)                                            \
    do {                                                                               \
        if (::telemetry::enabled((level), (target)))                                   \
            ::telemetry::emit((level), (target), (message) __VA_OPT__(, {__VA_ARGS__})); \
    } while (0)
#define OV_ERROR(target, message, ...) OV_LOG(::telemetry::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OV_WARN(target, message, ...) OV_LOG(::telemetry::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OV_INFO(target, message, ...) OV_LOG(::telemetry::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OV_DEBUG(target, message, ...) OV_LOG(::telemetry::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OV_TRACE(target, message, ...) OV_LOG(::telemetry::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
