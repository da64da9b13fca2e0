#pragma once
// The command bodies the table points at. An inline body answers on the delivering thread; a task
// body runs on the shared runtime. Each decodes its own arguments through Args.
#include "commands/args.hpp"

namespace commands {

using InlineBody = Answer (*)(const App& app, const Args& args);
using TaskBody = core::executor::Task<Answer> (*)(App app, Args args);

namespace shell {
Answer config(const App& app, const Args& args);
Answer reveal_path(const App& app, const Args& args);
Answer validate_trusted_host(const App& app, const Args& args);
Answer open_log_folder(const App& app, const Args& args);
Answer get_transfers(const App& app, const Args& args);
// Runs the exit routine (on the blocking pool: it waits for every component to stop).
core::executor::Task<void> run_exit_routine(App app, bool reset);
core::executor::Task<Answer> reset_app_data(App app, Args args);
}  // namespace shell

namespace issues {
core::executor::Task<Answer> window_ready(App app, Args args);
core::executor::Task<Answer> dismiss_app_issues(App app, Args args);
}  // namespace issues

namespace update {
core::executor::Task<Answer> check_update(App app, Args args);
core::executor::Task<Answer> install_update(App app, Args args);
}  // namespace update

namespace help {
core::executor::Task<Answer> load_help_center(App app, Args args);
core::executor::Task<Answer> search_help_center(App app, Args args);
core::executor::Task<Answer> get_help_center_content(App app, Args args);
core::executor::Task<Answer> submit_help_center_feedback(App app, Args args);
}  // namespace help

namespace transfer {
core::executor::Task<Answer> queue_transfer(App app, Args args);
core::executor::Task<Answer> start_transfer(App app, Args args);
core::executor::Task<Answer> stop_transfer(App app, Args args);
core::executor::Task<Answer> remove_transfer(App app, Args args);
core::executor::Task<Answer> resume_transfer(App app, Args args);
core::executor::Task<Answer> modify_transfer(App app, Args args);
}  // namespace transfer

namespace files_list {
core::executor::Task<Answer> get_files_list(App app, Args args);
}  // namespace files_list

namespace settings {
core::executor::Task<Answer> save(App app, Args args);
core::executor::Task<Answer> save_secret(App app, Args args);
core::executor::Task<Answer> remove_secret(App app, Args args);
core::executor::Task<Answer> check_saved_secret(App app, Args args);
}  // namespace settings

namespace account_commands {
core::executor::Task<Answer> create_account(App app, Args args);
core::executor::Task<Answer> update_account(App app, Args args);
core::executor::Task<Answer> get_accounts(App app, Args args);
core::executor::Task<Answer> remove_account(App app, Args args);
core::executor::Task<Answer> test_connection(App app, Args args);
core::executor::Task<Answer> get_account_user(App app, Args args);
core::executor::Task<Answer> test_account_server(App app, Args args);
core::executor::Task<Answer> account_action(App app, Args args);
core::executor::Task<Answer> refresh_token(App app, Args args);
}  // namespace account_commands

namespace linkor {
core::executor::Task<Answer> import_from_linkor(App app, Args args);
}  // namespace linkor

namespace packages {
core::executor::Task<Answer> check_packages(App app, Args args);
core::executor::Task<Answer> start_package_transfer(App app, Args args);
}  // namespace packages

namespace log {
core::executor::Task<Answer> log(App app, Args args);
}  // namespace log

namespace troubleshoot {
core::executor::Task<Answer> save_logs(App app, Args args);
core::executor::Task<Answer> restart(App app, Args args);
core::executor::Task<Answer> open_devtools(App app, Args args);
}  // namespace troubleshoot

namespace path {
core::executor::Task<Answer> open_path(App app, Args args);
core::executor::Task<Answer> exists(App app, Args args);
}  // namespace path

namespace info {
core::executor::Task<Answer> get_info(App app, Args args);
}  // namespace info

namespace ssh {
core::executor::Task<Answer> create_ssh_key(App app, Args args);
}  // namespace ssh

namespace dialog {
core::executor::Task<Answer> show_file_dialog(App app, Args args);
core::executor::Task<Answer> show_folder_dialog(App app, Args args);
}  // namespace dialog

namespace sync {
core::executor::Task<Answer> start_sync_session(App app, Args args);
core::executor::Task<Answer> stop_sync_session(App app, Args args);
}  // namespace sync

namespace decrypt {
core::executor::Task<Answer> decrypt_files(App app, Args args);
core::executor::Task<Answer> load_encrypted_files(App app, Args args);
}  // namespace decrypt

}  // namespace commands
