#include "user_settings/user_settings_store.hpp"

#include "telemetry/telemetry.hpp"
#include "user_settings/json.hpp"
#include "user_settings/text.hpp"

namespace user_settings {

UserSettingsStore::UserSettingsStore(UserSettings initial, std::shared_ptr<settings::SettingsStore> file_store,
                                     UserSettingsHooks hooks, Enforcement enforcement)
    : current_(std::move(initial)),
      file_store_(std::move(file_store)),
      hooks_(std::move(hooks)),
      enforcement_(std::move(enforcement)) {}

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

executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::update(UserSettings settings) {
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

executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::save() {
    UserSettings copy = get();
    auto value = to_json_value(copy);
    if (!value) co_return std::unexpected(UserSettingsError(UserSettingsError::Kind::Serialize, value.error()));
    settings::Completion done = file_store_->update("settings", std::move(*value));
    if (!co_await done.wait())
        co_return std::unexpected(
            UserSettingsError(UserSettingsError::Kind::WriteFailed, foundation::Error("settings write failed: channel closed")));
    co_return std::expected<void, UserSettingsError>{};
}

executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::save_and_emit() {
    auto r = co_await save();
    if (r && hooks_.emit_settings_updated) hooks_.emit_settings_updated(get());
    co_return r;
}

bool UserSettingsStore::is_trusted_host(std::string_view host) const {
    std::string lowered = text::to_lower(host);
    std::lock_guard lock(m_);
    return current_.allowlist.matches(lowered);
}

executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::add_trusted_host(TrustedHost entry) {
    {
        std::lock_guard lock(m_);
        current_.allowlist.add(std::move(entry));
    }
    co_return co_await save_and_emit();
}

executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::set_branding_theme(Branding theme) {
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
