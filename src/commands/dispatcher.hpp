#pragma once
// The UI command dispatcher: the one entry for the commands the front-end calls by name. A call
// carries a name, a payload of arguments (a JSON object, keys in camel case) and a reply channel,
// and gets exactly one answer. Five commands are answered on the delivering thread; every other
// one runs as a task on the shared runtime. A name that is not a built command is reported as not
// handled; the bridge then rejects the call with "Command {} not found".
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/executor.hpp"

namespace core {
class AppState;
}

namespace commands {

using App = std::shared_ptr<core::AppState>;

// A payload of raw bytes: possible in the IPC, accepted by no command.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<nlohmann::json, RawBytes>;

// One answer: `json` is the JSON text of the value (a result on success; the error object or a
// JSON string on failure).
struct Answer {
    bool ok = true;
    std::string json;
    bool unanswered = false;  // the call gets no answer at all (the process ends)
    bool operator==(const Answer&) const = default;
};
using Reply = std::function<void(Answer)>;

struct Call {
    std::string name;
    Payload payload;
    Reply reply;
};

enum class Runs { Inline, Task };
enum class FailureAnswer { Object, Text };

// One row of the UI command interface.
struct CommandInfo {
    std::string_view name;
    Runs runs;
    FailureAnswer failure;
    bool built;  // false: the command's subsystem is not there yet, so it is not handled
};

// Every command of the interface, in the interface's order.
std::span<const CommandInfo> command_table();

// The dispatcher. True when the call was taken (answered already for an inline command, or handed
// to a task); false when the name is not a built command, in which case the call is released
// without an answer. Called on the delivering thread, inside the runtime's context.
bool invoke_handler(const App& app, Call call);

// What the IPC bridge does with a call: dispatch it and reject it with "Command {} not found" when
// it was not handled.
void invoke(const App& app, Call call);

// The answer of one call, awaited (headless front-ends and tests).
core::executor::Task<Answer> call(App app, std::string name, Payload payload);

}  // namespace commands
