#include "vlinks/vlinks.hpp"

#include "foundation/utf8.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "telemetry/telemetry.hpp"
#include "user_settings/user_settings_store.hpp"
#include "foundation/text.hpp"

namespace vlinks {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vlinks";
constexpr std::string_view kFileName = "orvane.conf";
}  // namespace

OrvaneConfLocation OrvaneConfLocation::from_user_settings(const user_settings::UserSettings& settings,
                                                          const fs::path& app_config_dir) {
    if (settings.orvane_conf_path) return Custom{*settings.orvane_conf_path};
    if (settings.bandwidth.upload_limit_enabled || settings.bandwidth.download_limit_enabled)
        return AppConfig{app_config_dir / kFileName};
    return Bundled{};
}

std::optional<fs::path> OrvaneConfLocation::path() const {
    if (auto* c = std::get_if<Custom>(&value_)) return c->path;
    if (auto* a = std::get_if<AppConfig>(&value_)) return a->path;
    return std::nullopt;
}

std::string OrvaneConfLocation::to_text() const {
    // Paths are shown as stored, without normalisation; invalid UTF-8 shows as U+FFFD.
    if (auto* c = std::get_if<Custom>(&value_)) return "Custom: " + foundation::lossy_utf8(c->path.native());
    if (auto* a = std::get_if<AppConfig>(&value_)) return "AppConfig: " + foundation::lossy_utf8(a->path.native());
    return "Bundled";
}

std::optional<fs::path> OrvaneConfSetting::read() const {
    std::shared_lock lock(m_);
    return location_.path();
}

OrvaneConfLocation OrvaneConfSetting::location() const {
    std::shared_lock lock(m_);
    return location_;
}

void OrvaneConfSetting::replace(OrvaneConfLocation location) {
    std::unique_lock lock(m_);
    location_ = std::move(location);
}

std::string OrvaneConfSetting::to_text() const {
    std::shared_lock lock(m_);
    return location_.to_text();
}

Vlinks::Vlinks(OrvaneConfFile file, user_settings::BandwidthSettings applied, fs::path app_config_dir,
               SettingsSource current, std::shared_ptr<OrvaneConfSetting> setting)
    : file_(std::move(file)),
      applied_(applied_from(applied)),
      app_config_dir_(std::move(app_config_dir)),
      current_(std::move(current)),
      setting_(std::move(setting)) {}

Vlinks::Applied Vlinks::applied_from(const user_settings::BandwidthSettings& b) {
    return Applied{b.upload_limit, b.upload_limit_enabled, b.download_limit, b.download_limit_enabled};
}

void Vlinks::apply_bandwidth(OrvaneConf& conf, const user_settings::BandwidthSettings& bandwidth) {
    conf.set_vlink(1, bandwidth.upload_limit_enabled, bandwidth.upload_limit);
    if (!conf.transfer) conf.transfer.emplace();
    conf.transfer->out = TransferSettings{TransferBandwidth{1}};
    conf.set_vlink(2, bandwidth.download_limit_enabled, bandwidth.download_limit);
    conf.transfer->in = TransferSettings{TransferBandwidth{2}};
}

Vlinks::Started Vlinks::create(const fs::path& app_config_dir, SettingsSource current) {
    user_settings::UserSettings settings = current();
    OrvaneConfFile file{app_config_dir / kFileName, OrvaneConf::initial()};
    apply_bandwidth(file.conf, settings.bandwidth);
    if (auto r = file.save(); !r)
        OV_ERROR(kTarget, fmt::format("Failed to save orvane.conf to disk: {}", r.error().display()));
    auto setting = std::make_shared<OrvaneConfSetting>(OrvaneConfLocation::from_user_settings(settings, app_config_dir));
    auto vlinks = std::make_shared<Vlinks>(std::move(file), settings.bandwidth, app_config_dir, std::move(current), setting);
    return {std::move(vlinks), std::move(setting)};
}

Vlinks::Started Vlinks::start(const std::shared_ptr<core::AppState>& app) {
    auto store = user_settings::UserSettingsStore::global(*app);
    Started started = create(app->platform()->app_config_dir(), [store] { return store->get(); });
    app->insert_global<Vlinks>(started.vlinks);
    app->insert_global<OrvaneConfSetting>(started.setting);
    std::weak_ptr<Vlinks> weak = started.vlinks;
    auto subscription = app->subscribe<user_settings::UserSettingsStore>([weak](const std::shared_ptr<core::AppState>&) {
        if (auto links = weak.lock()) links->save();
        return true;
    });
    subscription.activate();  // never cancelled: the listener stays for the whole run
    return started;
}

std::shared_ptr<Vlinks> Vlinks::global(const core::AppState& app) { return app.require_global<Vlinks>(); }

void Vlinks::shutdown(const std::shared_ptr<core::AppState>& app, bool reset) {
    auto links = global(*app);
    if (reset) links->remove_conf_file();
}

OrvaneConfLocation Vlinks::conf_file_path(const core::AppState& app) {
    return OrvaneConfLocation::from_user_settings(user_settings::UserSettingsStore::current(app),
                                                  app.platform()->app_config_dir());
}

std::shared_ptr<OrvaneConfSetting> OrvaneConfSetting::global(const core::AppState& app) {
    return app.require_global<OrvaneConfSetting>();
}

bool Vlinks::save() {
    std::lock_guard lock(m_);
    // Read under the lock: the listener that runs last sees the newest record.
    user_settings::UserSettings settings = current_();
    Applied now = applied_from(settings.bandwidth);
    if (now != applied_) {
        applied_ = now;  // remembered even when the write fails: no retry until a value changes again
        apply_bandwidth(file_.conf, settings.bandwidth);
        if (auto r = file_.save(); !r)
            OV_ERROR(kTarget, fmt::format("Failed to save orvane.conf to disk: {}", r.error().display()));
    }
    setting_->replace(OrvaneConfLocation::from_user_settings(settings, app_config_dir_));
    return true;
}

void Vlinks::remove_conf_file() const {
    fs::path path = app_config_dir_ / kFileName;
    std::error_code ec;
    if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) OV_ERROR(kTarget, fmt::format("Failed to delete {}: {}", path.string(), ec.message()));
}

OrvaneConf Vlinks::document() const {
    std::lock_guard lock(m_);
    return file_.conf;
}

}  // namespace vlinks
