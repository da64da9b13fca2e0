#pragma once
// Argument decoding, the same rule for every command: the member named by its key, required unless
// optional (absent or null then yields none), decoded into its type; every failure answers
// "invalid args `{key}` for command `{name}`: {message}".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "foundation/json.hpp"
#include "foundation/path_input.hpp"

namespace commands {

// Turns one JSON value into an argument type; the default is the JSON toolkit's value reader.
template <typename T>
struct ArgDecoder {
    static std::expected<T, std::string> decode(const nlohmann::json& v) {
        auto r = foundation::json::from_value<T>(v);
        if (!r) return std::unexpected(r.error().display());
        return std::move(*r);
    }
};
template <>
struct ArgDecoder<nlohmann::json> {
    static std::expected<nlohmann::json, std::string> decode(const nlohmann::json& v) { return v; }
};

// The local paths an argument of type T names, for the types that name some (a specialisation with
// `static std::vector<std::string_view> of(const T&)`); a path holding NUL is refused like an argument
// that does not decode.
template <typename T>
struct LocalPaths;

class Args {
public:
    Args(std::string_view command, Payload payload) : command_(command), payload_(std::move(payload)) {}

    std::string_view command() const noexcept { return command_; }

    template <typename T>
    std::expected<T, std::string> required(std::string_view key) const {
        const auto* json = std::get_if<nlohmann::json>(&payload_);
        if (json == nullptr)
            return std::unexpected(invalid(
                key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
        const nlohmann::json* member = find(*json, key);
        if (member == nullptr)
            return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
        auto v = ArgDecoder<T>::decode(*member);
        if (!v) return std::unexpected(invalid(key, v.error()));
        if (auto refused = refuse_paths(key, *v)) return std::unexpected(std::move(*refused));
        return std::move(*v);
    }

    // A text argument that is a local path.
    std::expected<std::string, std::string> path(std::string_view key) const {
        auto v = required<std::string>(key);
        if (v && foundation::path_input::holds_nul(*v)) return std::unexpected(invalid(key, foundation::path_input::kHoldsNul));
        return v;
    }

    template <typename T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
        const auto* json = std::get_if<nlohmann::json>(&payload_);
        const nlohmann::json* member = json == nullptr ? nullptr : find(*json, key);
        if (member == nullptr || member->is_null()) return std::optional<T>{};
        auto v = ArgDecoder<T>::decode(*member);
        if (!v) return std::unexpected(invalid(key, v.error()));
        if (auto refused = refuse_paths(key, *v)) return std::unexpected(std::move(*refused));
        return std::optional<T>(std::move(*v));
    }

private:
    template <typename T>
    std::optional<std::string> refuse_paths(std::string_view key, const T& value) const {
        if constexpr (requires { LocalPaths<T>::of(value); }) {
            for (std::string_view p : LocalPaths<T>::of(value))
                if (foundation::path_input::holds_nul(p)) return invalid(key, foundation::path_input::kHoldsNul);
        }
        return std::nullopt;
    }

    static const nlohmann::json* find(const nlohmann::json& j, std::string_view key) {
        if (!j.is_object()) return nullptr;
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }
    std::string invalid(std::string_view key, std::string_view message) const {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
    }

    std::string_view command_;
    Payload payload_;
};

// Answers.
Answer ok_json(std::string json);
Answer ok_null();
Answer no_answer();  // a body whose call is never answered
Answer fail_text(std::string_view message);                    // the text as a JSON string
Answer fail_object(std::int64_t code, std::string_view message);  // {"code": …, "message": …}
// {"code": …, "message": …, "data": {"field": …}}: a refusal that names the form field it concerns.
Answer fail_field(std::int64_t code, std::string_view message, std::string_view field);

// The code of a general error in the error object.
inline constexpr std::int64_t kGeneralErrorCode = -32603;

}  // namespace commands
