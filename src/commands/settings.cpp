// The settings screens' commands: the user settings as a whole, and the two secret fields that the
// screens never show in clear (the transfer proxy's password, an account's decryption password).
// No command hands a stored secret back: the front-end only learns whether one is stored.
#include <string.h>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "core/app_state.hpp"
#include "foundation/json.hpp"
#include "foundation/uuid.hpp"
#include "secrets/entries.hpp"
#include "telemetry/telemetry.hpp"
#include "user_settings/json.hpp"
#include "user_settings/user_settings_store.hpp"

namespace commands {

namespace {
// Why settings submitted for saving cannot be kept: a download folder that is not absolute (it would
// be resolved against whatever folder the program runs in; an absolute folder that does not exist yet
// is fine), or a path holding NUL.
std::optional<std::string> refuse_submitted_paths(const user_settings::UserSettings& settings) {
    namespace input = foundation::path_input;
    if (input::holds_nul(settings.download_dir.native())) return "download_dir: " + std::string(input::kHoldsNul);
    if (!settings.download_dir.is_absolute()) return std::string("download_dir: the download folder must be an absolute path");
    if (settings.orvane_conf_path && input::holds_nul(settings.orvane_conf_path->native()))
        return "orvane_conf_path: " + std::string(input::kHoldsNul);
    return std::nullopt;
}
}  // namespace

// The record a form's edits were made from: the settings as the window read them, taken as they are
// (the program gave them; the checks of submitted paths are for what the person typed).
struct SettingsBase {
    user_settings::UserSettings record;
};
template <>
struct ArgDecoder<SettingsBase> {
    static std::expected<SettingsBase, std::string> decode(const nlohmann::json& v) {
        auto r = user_settings::from_json_value(v);
        if (!r) return std::unexpected(r.error().display());
        return SettingsBase{std::move(*r)};
    }
};

// The settings reader of the settings subsystem, with its own messages.
template <>
struct ArgDecoder<user_settings::UserSettings> {
    static std::expected<user_settings::UserSettings, std::string> decode(const nlohmann::json& v) {
        auto r = user_settings::from_json_value(v);
        if (!r) return std::unexpected(r.error().display());
        if (auto refused = refuse_submitted_paths(*r)) return std::unexpected(std::move(*refused));
        return std::move(*r);
    }
};
}  // namespace commands

namespace commands::settings {

namespace {

using core::executor::Task;
using rpc_api::RpcError;

constexpr std::string_view kDecryptPasswordField = "account.decrypt.password";

RpcError unknown_field(std::string_view field_type) {
    return RpcError::internal(fmt::format("Unknown field: {}", field_type));
}

// Overwrites every byte the text may occupy before it is released.
void wipe(std::string& text) noexcept {
    ::explicit_bzero(text.data(), text.capacity());
    text.clear();
}

}  // namespace

Task<Answer> save(App app, Args args) {
    auto preferences = args.required<user_settings::UserSettings>("preferences");
    if (!preferences) co_return fail_text(preferences.error());
    auto base = args.optional<SettingsBase>("base");
    if (!base) co_return fail_text(base.error());
    // Cut like other outside text: pages' themes can make the record megabytes long, and a few such
    // lines would rotate every earlier line out of the log files.
    OV_INFO(kSettingsTarget, "New preferences: " + foundation::json::cut_text(preferences->debug(), telemetry::kMaxTextInLine));
    auto store = user_settings::UserSettingsStore::global(*app);
    std::expected<void, user_settings::UserSettingsError> updated;
    if (*base) {
        // The window's form sends the record it was opened with: what the person changed from it is
        // made on the settings as held when the save is applied, so a site a page was allowed
        // meanwhile stays, a site the person withdrew goes and every untouched member keeps its
        // current value.
        auto edits = user_settings::edits_between((*base)->record, *preferences);
        if (edits) {
            auto task = store->update(std::move(*edits));
            updated = co_await std::move(task);
        } else {
            updated = std::unexpected(user_settings::UserSettingsError(user_settings::UserSettingsError::Kind::EditsNotApplied)
                                          .with("reason", edits.error().display()));
        }
    } else {
        user_settings::UserSettings copy = *preferences;
        // The window has no control that edits themes: the ones it sends are what it last read, while
        // the pages may have saved others since.
        auto task = store->update(std::move(copy), user_settings::UserSettingsStore::Keep::Branding);
        updated = co_await std::move(task);
    }
    if (!updated) {
        auto error = RpcError::internal(updated.error().to_error().context("Failed to save preferences."));
        OV_ERROR(kSettingsTarget, "", telemetry::Field{"error", telemetry::Display{error_debug(error)}});
        co_return fail_rpc(std::move(error));
    }
    // What was submitted, not what the store holds now.
    auto text = user_settings::to_json_text(*preferences);
    if (!text) co_return fail_text(text.error().display());
    co_return ok_json(std::move(*text));
}

Task<Answer> save_secret(App app, Args args) {
    auto field_type = args.required<std::string>("fieldType");
    if (!field_type) co_return fail_text(field_type.error());
    auto account_id = args.optional<foundation::Uuid>("accountId");
    if (!account_id) co_return fail_text(account_id.error());
    auto value = args.required<std::string>("value");
    if (!value) co_return fail_text(value.error());

    std::string id;
    if (*field_type == secrets::PROXY_PASSWORD_ID) {
        id = std::string(secrets::PROXY_PASSWORD_ID);
    } else if (*field_type == kDecryptPasswordField) {
        if (!*account_id) {
            wipe(*value);
            co_return fail_rpc(RpcError::internal("Missing account id for decryption password"));
        }
        id = secrets::account_decrypt_password_id((*account_id)->to_string());
    } else {
        wipe(*value);
        co_return fail_rpc(unknown_field(*field_type));
    }
    // The store wipes its copy of the value once written.
    auto stored = co_await secrets::set_secret(secrets::secret_store(*app), id, std::move(*value));
    wipe(*value);
    if (stored) co_return ok_null();
    if (id == secrets::PROXY_PASSWORD_ID) {
        OV_ERROR(kSettingsTarget, fmt::format("Failed to save proxy password: {}", stored.error().display()));
        co_return fail_rpc(RpcError::internal("Failed to save field."));
    }
    co_return fail_rpc(RpcError::internal(stored.error().display()));
}

Task<Answer> remove_secret(App app, Args args) {
    auto field_type = args.required<std::string>("fieldType");
    if (!field_type) co_return fail_text(field_type.error());
    if (*field_type != secrets::PROXY_PASSWORD_ID) co_return fail_rpc(unknown_field(*field_type));
    auto removed = co_await secrets::remove_secret(secrets::secret_store(*app), std::string(secrets::PROXY_PASSWORD_ID));
    if (removed) co_return ok_null();
    OV_ERROR(kSettingsTarget, fmt::format("Failed to remove {}: {}", *field_type, removed.error().display()));
    co_return fail_rpc(RpcError::internal("Failed to remove field."));
}

Task<Answer> check_saved_secret(App app, Args args) {
    auto field_type = args.required<std::string>("fieldType");
    if (!field_type) co_return fail_text(field_type.error());
    if (*field_type != secrets::PROXY_PASSWORD_ID) co_return fail_rpc(unknown_field(*field_type));
    auto read = co_await secrets::get_secret(secrets::secret_store(*app), std::string(secrets::PROXY_PASSWORD_ID));
    if (!read) {
        OV_ERROR(kSettingsTarget, fmt::format("Failed to validate {}: {}", *field_type, read.error().display()));
        co_return fail_rpc(RpcError::internal("Failed to check saved secret."));
    }
    // Only whether there is one; the value itself goes at once.
    const bool present = read->has_value();
    if (present) wipe(**read);
    co_return ok_json(present ? "true" : "false");
}

}  // namespace commands::settings
