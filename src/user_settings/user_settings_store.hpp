#pragma once
// The one current UserSettings of the process. Everyone reads copies through it and changes the
// settings only through it; each change is written to the settings file and announced.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/executor.hpp"
#include "foundation/error.hpp"
#include "foundation/kind_error.hpp"
#include "settings/settings_store.hpp"
#include "user_settings/admin.hpp"
#include "user_settings/edits.hpp"
#include "user_settings/types.hpp"

namespace core {
class AppState;
}

namespace user_settings {

struct UserSettingsErrorKinds {
    enum class Kind { WriteFailed, EditsNotApplied };
    static constexpr std::string_view type_name = "UserSettingsError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {Kind::WriteFailed, "WriteFailed", "settings write failed: {reason}"},
        {Kind::EditsNotApplied, "EditsNotApplied", "the changes could not be applied: {reason}"},
    };
};
using UserSettingsError = foundation::KindError<UserSettingsErrorKinds>;

// What the store needs of the application: wired to AppState and the platform at start-up.
struct UserSettingsHooks {
    // Makes the language the one of the native texts (language::set_language).
    std::function<void(Language)> set_language;
    // Rebuilds the tray icon and the application menu (Platform setup_tray_and_menus).
    std::function<void()> setup_tray_and_menus;
    // Emits "zelmora-orvane://settings-updated" with the record.
    std::function<void(const UserSettings&)> emit_settings_updated;
    // Calls the listeners subscribed under the store's type, in order, on this task.
    std::function<void()> publish;
};

// Lives in its own namespace so that its registry name reads
// "user_settings::user_settings_store::UserSettingsStore".
namespace user_settings_store {

class UserSettingsStore {
public:
    static constexpr std::string_view kTypeName = "user_settings::user_settings_store::UserSettingsStore";
    static constexpr std::string_view kSettingsUpdatedEvent = "zelmora-orvane://settings-updated";

    // `enforcement` is what the load found in the administrator file; it is re-applied to every
    // change so that a save cannot override enforced values or their lock flags.
    UserSettingsStore(UserSettings initial, std::shared_ptr<settings::SettingsStore> file_store,
                      UserSettingsHooks hooks, Enforcement enforcement = {});

    // Hooks that reach the application: language tables, the platform's tray, the settings-updated
    // event and the listeners subscribed under this store's type. Holds the application weakly.
    static UserSettingsHooks hooks_for(const std::shared_ptr<core::AppState>& app);
    // Creates the store over the registered settings file store and registers it.
    static std::shared_ptr<UserSettingsStore> install(const std::shared_ptr<core::AppState>& app, UserSettings initial,
                                                      Enforcement enforcement);
    // Start-up: loads the settings in their layers from the platform's two paths (falling back to the
    // built-in record with "Failed to load user settings: {}"), sets the language and installs the store.
    static std::shared_ptr<UserSettingsStore> start(const std::shared_ptr<core::AppState>& app);
    // The registered store; a missing or mistyped one stops the program.
    static std::shared_ptr<UserSettingsStore> global(const core::AppState& app);
    // A copy of the current record of the registered store.
    static UserSettings current(const core::AppState& app);

    UserSettings get() const;
    Language language() const;
    BrandingSettings branding() const;
    AutoUpdateSettings auto_update() const;
    BandwidthSettings bandwidth() const;
    std::uint16_t max_concurrent_transfers() const;

    // What a whole-record change leaves as it is held: the window's save leaves the themes (and the
    // active one) to the pages, which change them through their own calls.
    enum class Keep { Nothing, Branding };
    // Language (and tray) first, then replace, emit, publish to listeners, and write the file. The
    // kept members are taken from the record held when the change is applied, under the same lock,
    // so a change made by someone else after the caller read the record is not undone.
    core::executor::Task<std::expected<void, UserSettingsError>> update(UserSettings settings, Keep keep = Keep::Nothing);
    // The same for the window's save of a form read earlier: the person's edits are made on the
    // record held when the change is applied, under the lock, so a site a page was allowed or a theme
    // it saved since the form's read stays. Fails, changing nothing, only when the edits cannot be read.
    core::executor::Task<std::expected<void, UserSettingsError>> update(SettingsEdits edits);
    // Writes the current record; fails when the settings file store reports no completion.
    core::executor::Task<std::expected<void, UserSettingsError>> save();

    bool is_trusted_host(std::string_view host) const;
    // Adds the entry unless an existing one covers it, writes, and emits on success. No listener runs.
    core::executor::Task<std::expected<void, UserSettingsError>> add_trusted_host(TrustedHost entry);
    // Replaces the theme with the same id (or appends it), makes it active when none is, writes, emits.
    core::executor::Task<std::expected<void, UserSettingsError>> set_branding_theme(Branding theme);

private:
    // Makes the next record from the held one, under the lock (it may take members from it when it
    // succeeds); `language` is the next record's, switched first when it differs.
    using NextRecord = std::function<std::expected<UserSettings, UserSettingsError>(UserSettings& held)>;
    core::executor::Task<std::expected<void, UserSettingsError>> replace(std::optional<Language> language, NextRecord next);
    // Emits "zelmora-orvane://settings-updated" with the record, on the blocking pool.
    core::executor::Task<void> emit(UserSettings record);
    // Saves; on success emits a fresh copy unless an event sent after a write already carried the
    // change numbered `change`.
    core::executor::Task<std::expected<void, UserSettingsError>> save_and_emit(std::uint64_t change);

    // The record and its lock, shared with the writes in the settings file store's queue, which copy
    // the record when they run.
    struct Held {
        explicit Held(UserSettings initial) : current(std::move(initial)) {}
        mutable std::mutex m;
        UserSettings current;
        std::uint64_t changes = 0;    // counts the changes of `current`
        std::uint64_t announced = 0;  // the changes an event sent after a write carried
    };
    std::shared_ptr<Held> held_;
    std::shared_ptr<settings::SettingsStore> file_store_;
    UserSettingsHooks hooks_;
    Enforcement enforcement_;
};

}  // namespace user_settings_store

using user_settings_store::UserSettingsStore;

}  // namespace user_settings
