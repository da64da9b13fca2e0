// The commands of the desktop shell itself: settings snapshot, reveal, host validation, logs folder,
// the reset of the application data with its restart.
#include "commands/bodies.hpp"
#include "core/app_state.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transfer_manager/view.hpp"
#include "user_settings/json.hpp"
#include "user_settings/trusted_host.hpp"
#include "user_settings/user_settings_store.hpp"

namespace commands::shell {

namespace {
constexpr std::string_view kPathTarget = "orvane_desktop::orvane_desktop::commands::path";
constexpr std::string_view kTroubleshootTarget = "orvane_desktop::orvane_desktop::commands::troubleshoot";
}  // namespace

Answer config(const App& app, const Args&) {
    auto settings = user_settings::UserSettingsStore::global(*app)->get();
    auto text = user_settings::to_json_text(settings);
    if (!text) return fail_text(text.error().display());
    return ok_json(std::move(*text));
}

Answer reveal_path(const App& app, const Args& args) {
    auto path = args.path("path");
    if (!path) return fail_text(path.error());
    telemetry::Span span(telemetry::Level::Info, kPathTarget, "Reveal path in Finder/Explorer",
                         {telemetry::field("path", *path)});
    auto entered = span.enter();
    app->platform()->reveal_in_file_manager(*path);
    OV_INFO(kPathTarget, "", telemetry::display("return", "()"));
    return ok_null();
}

Answer validate_trusted_host(const App&, const Args& args) {
    auto host = args.required<std::string>("host");
    if (!host) return fail_text(host.error());
    auto entry = user_settings::validate_trusted_host_entry(*host);
    if (!entry) return fail_object(kGeneralErrorCode, entry.error());
    return ok_null();
}

Answer open_log_folder(const App& app, const Args&) {
    telemetry::Span span(telemetry::Level::Info, kTroubleshootTarget, "Open log folder");
    auto entered = span.enter();
    app->platform()->reveal_in_file_manager(app->platform()->logs_dir().string());
    return ok_null();
}

Answer get_transfers(const App& app, const Args&) {
    // The shared records as they are now: none is copied (a copy of 10,000 costs more than their view).
    const auto transfers = transfer_manager::TransferManager::global(*app)->snapshot();
    std::string out;
    out.reserve(transfers.size() * 1024 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        if (i > 0) out.push_back(',');
        // A record that cannot be written discards the whole list.
        if (auto written = transfer_manager::serialize_transfer(out, *transfers[i]); !written)
            return fail_text(written.error().display());
    }
    out.push_back(']');
    return ok_json(std::move(out));
}

// The exit routine blocks until every component stopped: it runs on the blocking pool, never on a worker.
core::executor::Task<void> run_exit_routine(App app, bool reset) {
    auto job = [app = std::move(app), reset] { app->run_exit_handler(reset); };
    co_await core::executor::run_blocking(std::move(job));
}

core::executor::Task<Answer> reset_app_data(App app, Args) {
    app->platform()->show_main_window();
    // Named first: g++ 12 destroys aggregate temporaries inside a co_await expression twice.
    core::MessageButtons buttons{core::MessageButtons::Kind::YesNo, {}, {}};
    std::string title = "Reset app's data?";
    std::string message = "Are you sure you want to reset the app's data? The app will be restarted.";
    auto confirmed = co_await app->show_message_dialog(core::MessageKind::Warning, std::move(title), std::move(message),
                                                       std::move(buttons));
    // Declined, closed, or another dialog was open: nothing changes.
    if (!confirmed.value_or(false)) co_return ok_null();
    co_await run_exit_routine(app, true);
    app->platform()->restart_app();
    co_return ok_null();
}

}  // namespace commands::shell
