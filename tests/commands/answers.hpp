#pragma once
// Answers the command tests expect: a failure that carries a code-and-message object, or only a text.

#include <nlohmann/json.hpp>

#include <string>

#include "commands/dispatcher.hpp"

namespace commandtest {

inline commands::Answer object(int code, const std::string& message) {
    return {false, nlohmann::json{{"code", code}, {"message", message}}.dump()};
}

inline commands::Answer text_failure(const std::string& text) { return {false, nlohmann::json(text).dump()}; }

}  // namespace commandtest
