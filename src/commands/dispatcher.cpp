/*
 * Maps a command name to its body and carries the body's answer back to the caller. A call enters
 * through invoke, or through call when the caller wants to await the result, and both end in
 * invoke_handler, which looks the name up in a constant table. An inline body replies before
 * invoke_handler returns, while a task body is spawned and replies through run_task later. The
 * answer builders at the end produce the JSON text that bodies hand back.
 */
#include "commands/dispatcher.hpp"

#include <unordered_map>

#include "commands/bodies.hpp"
#include "core/app_state.hpp"
#include "core/channel.hpp"

namespace commands {

namespace {

// A built row holds one of the two bodies and leaves the other null; invoke_handler picks the path
// by testing inline_body, not info's Runs value, so the two must agree. The helpers below keep
// them so.
struct Row {
    CommandInfo info;
    InlineBody inline_body = nullptr;
    TaskBody task_body = nullptr;
};

// The last member of info, built, comes from the body pointer: inline_row("config", Text,
// shell::config) is built, and the same call without a body gives a row that is listed but cannot
// be invoked.
constexpr Row inline_row(std::string_view name, FailureAnswer failure, InlineBody body = nullptr) {
    return {{name, Runs::Inline, failure, body != nullptr}, body, nullptr};
}
constexpr Row task_row(std::string_view name, FailureAnswer failure, TaskBody body = nullptr) {
    return {{name, Runs::Task, failure, body != nullptr}, nullptr, body};
}

// The failure kind is only recorded in a row's info. Nothing here converts an answer to it: the
// body chooses by calling fail_text, fail_object or fail_field.
constexpr auto Object = FailureAnswer::Object;
constexpr auto Text = FailureAnswer::Text;

// The UI command interface: every command of the front-end with its body. A row without a body would
// leave its name unhandled, like a name missing from the table ("Command {} not found").
const Row kTable[] = {
    task_row("get_info", Object, info::get_info),
    task_row("log", Text, log::log),
    task_row("restart", Text, troubleshoot::restart),
    task_row("reset_app_data", Text, shell::reset_app_data),
    task_row("open_devtools", Text, troubleshoot::open_devtools),
    task_row("window_ready", Text, issues::window_ready),
    task_row("dismiss_app_issues", Text, issues::dismiss_app_issues),
    task_row("save_logs", Object, troubleshoot::save_logs),
    inline_row("open_log_folder", Text, shell::open_log_folder),
    task_row("exists", Text, path::exists),
    task_row("open_path", Object, path::open_path),
    inline_row("reveal_path", Text, shell::reveal_path),
    inline_row("config", Text, shell::config),
    task_row("save", Object, settings::save),
    inline_row("validate_trusted_host", Object, shell::validate_trusted_host),
    task_row("save_secret", Object, settings::save_secret),
    task_row("check_saved_secret", Object, settings::check_saved_secret),
    task_row("remove_secret", Object, settings::remove_secret),
    task_row("import_from_linkor", Object, linkor::import_from_linkor),
    task_row("get_accounts", Text, account_commands::get_accounts),
    task_row("create_account", Object, account_commands::create_account),
    task_row("update_account", Object, account_commands::update_account),
    task_row("remove_account", Text, account_commands::remove_account),
    task_row("refresh_token", Text, account_commands::refresh_token),
    task_row("test_connection", Object, account_commands::test_connection),
    task_row("get_account_user", Object, account_commands::get_account_user),
    task_row("test_account_server", Object, account_commands::test_account_server),
    task_row("account_action", Text, account_commands::account_action),
    task_row("check_packages", Text, packages::check_packages),
    task_row("create_ssh_key", Text, ssh::create_ssh_key),
    inline_row("get_transfers", Text, shell::get_transfers),
    task_row("queue_transfer", Object, transfer::queue_transfer),
    task_row("start_transfer", Object, transfer::start_transfer),
    task_row("stop_transfer", Object, transfer::stop_transfer),
    task_row("resume_transfer", Object, transfer::resume_transfer),
    task_row("modify_transfer", Object, transfer::modify_transfer),
    task_row("remove_transfer", Object, transfer::remove_transfer),
    task_row("get_files_list", Object, files_list::get_files_list),
    task_row("start_package_transfer", Object, packages::start_package_transfer),
    task_row("start_sync_session", Object, sync::start_sync_session),
    task_row("stop_sync_session", Object, sync::stop_sync_session),
    task_row("show_file_dialog", Object, dialog::show_file_dialog),
    task_row("show_folder_dialog", Object, dialog::show_folder_dialog),
    task_row("load_help_center", Text, help::load_help_center),
    task_row("search_help_center", Text, help::search_help_center),
    task_row("get_help_center_content", Text, help::get_help_center_content),
    task_row("submit_help_center_feedback", Text, help::submit_help_center_feedback),
    task_row("check_update", Object, update::check_update),
    task_row("install_update", Text, update::install_update),
    task_row("load_encrypted_files", Object, decrypt::load_encrypted_files),
    task_row("decrypt_files", Object, decrypt::decrypt_files),
};

// Filled once, on first use, in table order, and includes rows that have no body. The static
// vector lives until exit, which keeps the span from command_table() valid.
const std::vector<CommandInfo>& infos() {
    static const std::vector<CommandInfo> v = [] {
        std::vector<CommandInfo> out;
        for (const auto& r : kTable) out.push_back(r.info);
        return out;
    }();
    return v;
}

// Exact, case-sensitive, whole-name lookup of the built commands.
const Row* find_built(std::string_view name) {
    // Keys and values point into kTable, which never changes, so nothing is copied. If a name were
    // listed twice, emplace would keep the first row and ignore the later one.
    static const std::unordered_map<std::string_view, const Row*> built = [] {
        std::unordered_map<std::string_view, const Row*> m;
        for (const auto& r : kTable)
            if (r.info.built) m.emplace(r.info.name, &r);
        return m;
    }();
    auto it = built.find(name);
    return it == built.end() ? nullptr : it->second;
}

core::executor::Task<void> run_task(App app, TaskBody body, Args args, Reply reply) {
    Answer answer = co_await body(std::move(app), std::move(args));
    // Ending without a reply releases this coroutine's Reply. When the call came through call(),
    // dropping the last copy closes the channel and wakes the waiting side.
    if (answer.unanswered) co_return;
    reply(std::move(answer));
}

}  // namespace

std::span<const CommandInfo> command_table() { return infos(); }

// False means that no built command has this name and that the reply was not used, so the caller
// still has to answer. True means the command was accepted; a task body may not have finished, or
// even started.
bool invoke_handler(const App& app, Call call) {
    const Row* row = find_built(call.name);
    if (row == nullptr) return false;
    // The table's name outlives the call; the arguments keep pointing at it.
    Args args(row->info.name, std::move(call.payload));
    if (row->inline_body != nullptr) {
        // The unanswered flag is not looked at on this path; only run_task honours it.
        call.reply(row->inline_body(app, args));
        return true;
    }
    // Nobody waits for the task: its handle is dropped.
    app->spawn([body = row->task_body, &args, &call](App a) {
        return run_task(std::move(a), body, std::move(args), std::move(call.reply));
    });
    return true;
}

void invoke(const App& app, Call call) {
    // Both copies are taken first because the call is moved into invoke_handler, and an unknown
    // name still needs them for its failure text. Replies must therefore be copyable, and copies
    // must lead to the same receiver.
    auto reply = call.reply;
    std::string name = call.name;
    if (!invoke_handler(app, std::move(call))) reply(fail_text(fmt::format("Command {} not found", name)));
}

// Turns the callback style of invoke into an awaitable answer. An unknown command arrives the same
// way, as a failed Answer sent through the channel.
core::executor::Task<Answer> call(App app, std::string name, Payload payload) {
    auto [tx, rx] = core::channel::oneshot::channel<Answer>();
    // The reply alone holds the sender: a call released unanswered closes the channel.
    Reply reply = [sender = std::make_shared<core::channel::oneshot::Sender<Answer>>(std::move(tx))](Answer a) {
        sender->send(std::move(a));
    };
    // The reply has to be moved in: a copy kept in this coroutine would hold the sender open
    // during the await below, and a call that is never answered would wait forever.
    invoke(app, Call{std::move(name), std::move(payload), std::move(reply)});
    auto answer = co_await rx.recv();
    // Reached when the last sender went away unused, for example after a body returned
    // no_answer().
    if (!answer) co_return fail_text("the command ended without an answer");
    co_return std::move(*answer);
}

// Takes text that is already JSON and does not check it; a plain string must be dumped first, as
// quotes and escapes are not added here.
Answer ok_json(std::string json) { return {true, std::move(json)}; }
Answer ok_null() { return {true, "null"}; }
Answer no_answer() { return {true, "", true}; }
// Invalid UTF-8 in a message (a path, say) is replaced rather than failing the answer.
Answer fail_text(std::string_view message) {
    // Compact output with non-ASCII left as it is. The replace handler matters because the default
    // one throws on invalid UTF-8. The text a"b becomes "a\"b", quotes included.
    return {false, nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}
Answer fail_object(std::int64_t code, std::string_view message) {
    // An ordered object keeps insertion order, so code is written before message:
    // {"code":-32603,"message":"Failed to start decryption."}.
    nlohmann::ordered_json o;
    o["code"] = code;
    o["message"] = std::string(message);
    return {false, o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}
Answer fail_field(std::int64_t code, std::string_view message, std::string_view field) {
    nlohmann::ordered_json o;
    o["code"] = code;
    o["message"] = std::string(message);
    // The double braces make an object with one member, {"field":"url"}; single braces would give
    // the array ["field","url"].
    o["data"] = {{"field", std::string(field)}};
    return {false, o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace commands
