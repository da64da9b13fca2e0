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
    : held_(std::make_shared<Held>(std::move(initial))),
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
    std::lock_guard lock(held_->m);
    return held_->current;
}

Language UserSettingsStore::language() const {
    std::lock_guard lock(held_->m);
    return held_->current.language;
}

BrandingSettings UserSettingsStore::branding() const {
    std::lock_guard lock(held_->m);
    return held_->current.branding;
}

AutoUpdateSettings UserSettingsStore::auto_update() const {
    std::lock_guard lock(held_->m);
    return held_->current.auto_update;
}

BandwidthSettings UserSettingsStore::bandwidth() const {
    std::lock_guard lock(held_->m);
    return held_->current.bandwidth;
}

std::uint16_t UserSettingsStore::max_concurrent_transfers() const {
    std::lock_guard lock(held_->m);
    return held_->current.max_concurrent_transfers;
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::update(UserSettings settings, Keep keep) {
    const Language language = settings.language;
    NextRecord next = [settings = std::move(settings), keep](UserSettings& held) mutable -> std::expected<UserSettings, UserSettingsError> {
        if (keep == Keep::Branding) settings.branding = std::move(held.branding);
        return std::move(settings);
    };
    auto replaced = replace(language, std::move(next));
    co_return co_await std::move(replaced);
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::update(SettingsEdits edits) {
    const std::optional<Language> language = edits.language;
    NextRecord next = [edits = std::move(edits)](UserSettings& held) -> std::expected<UserSettings, UserSettingsError> {
        auto made = apply_edits(held, edits);
        if (!made) return std::unexpected(UserSettingsError(UserSettingsError::Kind::EditsNotApplied).with("reason", made.error().display()));
        return std::move(*made);
    };
    auto replaced = replace(language, std::move(next));
    co_return co_await std::move(replaced);
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::replace(std::optional<Language> language, NextRecord next) {
    Language previous = this->language();
    if (language && *language != previous) {
        if (hooks_.set_language) hooks_.set_language(*language);
        if (hooks_.setup_tray_and_menus) hooks_.setup_tray_and_menus();
    }
    {
        std::lock_guard lock(held_->m);
        auto made = next(held_->current);
        if (!made) co_return std::unexpected(std::move(made.error()));
        // Enforced values and their lock flags hold for every change, not only at start-up.
        enforce(*made, enforcement_);
        held_->current = std::move(*made);
        ++held_->changes;
    }
    if (hooks_.emit_settings_updated) co_await emit(get());
    if (hooks_.publish) hooks_.publish();
    co_return co_await save();
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::save() {
    // The write copies the record when the settings file store reaches it, so it holds this caller's
    // change and every earlier one; writes reach the file in queue order, and saves made while one
    // waits in the queue join it. The lock is held only for the copy: turning it into JSON (large
    // with many themes) happens outside, on the blocking pool, so readers such as the host filter
    // never wait for it.
    auto produce = [held = held_]() -> std::expected<nlohmann::json, settings::SettingsError> {
        const UserSettings copy = [&] {
            std::lock_guard lock(held->m);
            return held->current;
        }();
        auto value = to_json_value(copy);
        if (!value)
            return std::unexpected(
                settings::SettingsError(settings::SettingsError::Kind::Serialize).with("reason", value.error().display()));
        return std::move(*value);
    };
    auto done = file_store_->update_with("settings", std::move(produce));
    if (!co_await done.wait())
        co_return std::unexpected(
            UserSettingsError(UserSettingsError::Kind::WriteFailed).with("reason", "channel closed"));
    co_return std::expected<void, UserSettingsError>{};
}

core::executor::Task<void> UserSettingsStore::emit(UserSettings record) {
    // Turning a large record into the event's text takes long: never on a worker thread, where it
    // would hold up the JSON-RPC calls and commands waiting for one.
    auto job = [this, record = std::move(record)] { hooks_.emit_settings_updated(record); };
    co_await core::executor::run_blocking(std::move(job));
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::save_and_emit(std::uint64_t change) {
    auto r = co_await save();
    if (!r || !hooks_.emit_settings_updated) co_return r;
    std::optional<UserSettings> fresh;
    {
        // Saves answered by one write would each send the same (possibly large) record: an event
        // already sent after a write, with a copy taken after this change, carries it.
        std::lock_guard lock(held_->m);
        if (held_->announced < change) {
            fresh = held_->current;
            held_->announced = held_->changes;
        }
    }
    if (fresh) co_await emit(std::move(*fresh));
    co_return r;
}

bool UserSettingsStore::is_trusted_host(std::string_view host) const {
    std::string lowered = foundation::text::to_lower(host);
    std::lock_guard lock(held_->m);
    return held_->current.allowlist.matches(lowered);
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::add_trusted_host(TrustedHost entry) {
    std::uint64_t change = 0;
    {
        std::lock_guard lock(held_->m);
        held_->current.allowlist.add(std::move(entry));
        change = ++held_->changes;
    }
    co_return co_await save_and_emit(change);
}

core::executor::Task<std::expected<void, UserSettingsError>> UserSettingsStore::set_branding_theme(Branding theme) {
    std::uint64_t change = 0;
    {
        std::lock_guard lock(held_->m);
        auto& themes = held_->current.branding.themes;
        auto it = std::find_if(themes.begin(), themes.end(), [&](const Branding& b) { return b.id == theme.id; });
        if (!held_->current.branding.active) held_->current.branding.active = theme.id;
        if (it != themes.end()) *it = std::move(theme);
        else themes.push_back(std::move(theme));
        // An enforced theme list or active theme still wins.
        enforce(held_->current, enforcement_);
        change = ++held_->changes;
    }
    co_return co_await save_and_emit(change);
}

}  // namespace user_settings
