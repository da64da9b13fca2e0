// The description of the running installation the front-end shows in its "about" and support pages.
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "core/app_state.hpp"
#include "core/build_info.hpp"
#include "db/database.hpp"
#include "db/kvp.hpp"
#include "foundation/utf8.hpp"
#include "foundation/uuid.hpp"

namespace commands::info {

namespace {

constexpr std::string_view kInstallationIdKey = "installation_id";

// Get-or-create of the installation identifier, one call at a time, so that first calls racing each
// other answer the same value instead of each writing its own.
std::mutex g_installation_id_mutex;

std::optional<std::string> installation_id_blocking(db::Pool& pool) {
    std::lock_guard lock(g_installation_id_mutex);
    const std::string key(kInstallationIdKey);
    auto stored = db::kvp::get_blocking(pool, key);
    if (!stored) return std::nullopt;
    if (*stored) return std::move(**stored);
    std::string created = foundation::Uuid::new_v4().to_string();
    if (!db::kvp::set_blocking(pool, key, created)) return std::nullopt;
    return created;
}

// The automatic updater's flag that hides automatic updates. It is read here once the updater is
// built; the updater is created with it false on this platform and nothing sets it.
bool should_hide_auto_updates(const App&) { return false; }

}  // namespace

core::executor::Task<Answer> get_info(App app, Args) {
    auto pool = db::Database::global(*app)->pool();
    auto job = [pool] { return installation_id_blocking(*pool); };
    std::optional<std::string> machine_id = co_await core::executor::run_blocking(std::move(job));

    const char* appimage = std::getenv("APPIMAGE");
    const auto channel = app->release_channel();
    nlohmann::ordered_json out;
    out["release_channel"] = std::string(core::release_channel_name(channel));
    out["version"] = app->version().text();
    out["os_name"] = app->os_name();
    if (const auto& v = app->os_version()) out["os_version"] = fmt::format("{}.{}.{}", v->major, v->minor, v->build);
    else out["os_version"] = nullptr;
    out["revision"] = app->commit();
    out["build"] = app->build();
    out["arch"] = std::string(core::build_info::architecture());
    if (machine_id) out["machine_id"] = std::move(*machine_id);
    else out["machine_id"] = nullptr;
    out["is_appimage"] = appimage != nullptr && foundation::valid_utf8(appimage);
    out["is_prod"] = channel == core::ReleaseChannel::Preview || channel == core::ReleaseChannel::Stable;
    out["should_hide_auto_updates"] = should_hide_auto_updates(app);
    co_return ok_json(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace commands::info
