#include "user_settings/user_settings_store.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/lock_app.hpp"
#include "language/language.hpp"
#include "telemetry/telemetry.hpp"
#include "user_settings/json.hpp"
#include "foundation/text.hpp"

namespace user_settings {

UserSettingsStore::UserSettingsStore(UserSettings initial, std::shared_ptr<settings::SettingsStore> file_store,
                                     UserSettingsHooks hooks, Enforcement enforcement)
    : current_(std::move(initial)),
      file_store_(std::move(file_store)),
      hooks_(std::move(hooks)),
      enforcement_(std::move(enforcement)) {}

UserSettingsHooks UserSettingsStore::hooks_for(const std::shared_ptr<core::AppState>& app) {
    std::weak_ptr<core::AppState> weak = app;
    UserSettingsHooks hooks;
    hooks.set_language = [](Language l) { language::set_language(static_cast<language::Language>(l)); };
    hooks.setup_tray_and_menus = [weak] {
        // The tray keeps its previous menu.
        if (auto built = core::lock_app(weak)->platform()->setup_tray_and_menus(); !built)
            OV_ERROR("user_settings", fmt::format("Failed to set tray menu: {}", built.error().display()));
    };
    hooks.emit_settings_updated = [weak](const UserSettings& s) {
        auto app = core::lock_app(weak);
        auto value = to_json_value(s);
        if (!value) {
            OV_ERROR("ov_core::app", fmt::format("Failed to create event: {}", kSettingsUpdatedEvent));
            return;
        }
        app->emit_settings_updated(*value);
    };
    hooks.publish = [weak] { core::lock_app(weak)->publish<UserSettingsStore>(); };
    return hooks;
}

std::shared_ptr<UserSettingsStore> UserSettingsStore::install(const std::shared_ptr<core::AppState>& app,
                                                              UserSettings initial, Enforcement enforcement) {
    auto store = std::make_shared<UserSettingsStore>(std::move(initial), settings::SettingsStore::global(*app),
                                                     hooks_for(app), std::move(enforcement));
    app->insert_global<UserSettingsStore>(store);
    return store;
}

std::shared_ptr<UserSettingsStore> UserSettingsStore::start(const std::shared_ptr<core::AppState>& app) {
    const auto& platform = app->platform();
    auto loaded = load_settings(platform->settings_file_path(), platform->settings_overrides_path());
    LoadedSettings result;
    if (loaded) {
        result = std::move(*loaded);
    } else {
        // The whole chain: the outer context alone names neither the file nor the cause.
        OV_ERROR("user_settings", fmt::format("Failed to load user settings: {}", loaded.error().alternate()));
        result.settings = UserSettings::defaults();
    }
    language::set_language(static_cast<language::Language>(result.settings.language));
    return install(app, std::move(result.settings), std::move(result.enforcement));
}

std::shared_ptr<UserSettingsStore> UserSettingsStore::global(const core::AppState& app) {
    return app.require_global<UserSettingsStore>();
}

UserSettings UserSettingsStore::current(const core::AppState& app) { return global(app)->get(); }

UserSettings UserSettingsStore::get() const {
    std::lock_guard lock(m_);
    return current_;
}

Language UserSettingsStore::language() const {
    std::lock_guard lock(m_);
    return current_.language;
}

BrandingSettings UserSettingsStore::branding() const {
    std::lock_guard lock(m_);
    return current_.branding;
}

AutoUpdateSettings UserSettingsStore::auto_update() const {
    std::lock_guard lock(m_);
    return current_.auto_update;
}

BandwidthSettings UserSettingsStore::bandwidth() const {
    std::lock_guard lock(m_);
    return current_.bandwidth;
}

std::uint16_t UserSettingsStore::max_concurrent_transfers() const {
    std::lock_guard lock(m_);
    return current_.max_concurrent_transfers;
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::update(UserSettings settings) {
    // Enforced values and their lock flags hold for every change, not only at start-up.
    enforce(settings, enforcement_);

    Language previous = language();
    if (settings.language != previous) {
        if (hooks_.set_language) hooks_.set_language(settings.language);
        if (hooks_.setup_tray_and_menus) hooks_.setup_tray_and_menus();
    }
    {
        std::lock_guard lock(m_);
        current_ = std::move(settings);
    }
    if (hooks_.emit_settings_updated) hooks_.emit_settings_updated(get());
    if (hooks_.publish) hooks_.publish();
    co_return co_await save();
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::save() {
    std::optional<settings::Completion> done;
    {
        // The copy is queued under the same lock it is taken under: copies reach the writer in the
        // order they were taken, so an older one can never land after a newer one, and each caller's
        // change is in the write its completion waits for. Queuing only pushes onto the writer's queue.
        std::lock_guard lock(m_);
        auto value = to_json_value(current_);
        if (!value) {
            UserSettingsError e(UserSettingsError::Kind::Serialize);
            e.with("reason", value.error().display());
            if (const auto* cause = value.error().cause()) e.because(*cause);
            co_return std::unexpected(std::move(e));
        }
        done.emplace(file_store_->update("settings", std::move(*value)));
    }
    if (!co_await done->wait())
        co_return std::unexpected(
            UserSettingsError(UserSettingsError::Kind::WriteFailed).with("reason", "channel closed"));
    co_return std::expected<void, UserSettingsError>{};
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::save_and_emit() {
    auto r = co_await save();
    if (r && hooks_.emit_settings_updated) hooks_.emit_settings_updated(get());
    co_return r;
}

bool UserSettingsStore::is_trusted_host(std::string_view host) const {
    std::string lowered = foundation::text::to_lower(host);
    std::lock_guard lock(m_);
    return current_.allowlist.matches(lowered);
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::add_trusted_host(TrustedHost entry) {
    {
        std::lock_guard lock(m_);
        current_.allowlist.add(std::move(entry));
    }
    co_return co_await save_and_emit();
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::set_branding_theme(Branding theme) {
    {
        std::lock_guard lock(m_);
        auto& themes = current_.branding.themes;
        auto it = std::find_if(themes.begin(), themes.end(), [&](const Branding& b) { return b.id == theme.id; });
        if (!current_.branding.active) current_.branding.active = theme.id;
        if (it != themes.end()) *it = std::move(theme);
        else themes.push_back(std::move(theme));
        // An enforced theme list or active theme still wins.
        enforce(current_, enforcement_);
    }
    co_return co_await save_and_emit();
}

}  // namespace user_settings
