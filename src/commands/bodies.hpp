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

}  // namespace commands
