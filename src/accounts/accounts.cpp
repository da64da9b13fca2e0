/*
 * Carries out the account commands as coroutines over the registered AccountProvider, and holds no
 * state of its own. A front-end record is converted into an Account first, and only a converted
 * account reaches the provider or the connection check; failures come back as typed errors, which
 * most commands also log. Work that waits on the network goes through run_blocking with the plain
 * functions run_check and run_action. A file action is parsed by from_value, run against the
 * account's remote client, and its failure translated by action_error.
 */
#include "accounts/accounts.hpp"

#include <fmt/format.h>

#include "accounts/account_provider.hpp"
#include "core/app_state.hpp"
#include "remote/remote.hpp"
#include "telemetry/telemetry.hpp"

namespace accounts {

namespace {

constexpr std::string_view kAccountsTarget = "accounts";

// Shape of "options" for ls, mkdir, properties and rm; from_value moves the string into
// AccountAction.
struct PathOptions {
    std::string path;
};
// Shape of "options" for cp and mv.
struct MoveOptions {
    std::string source;
    std::string destination;
};

}  // namespace
}  // namespace accounts

// The reader finds this table by specialisation, so it has to stand before from_value<Kind> is
// first used below. That is why the namespace is closed here and opened again afterwards.
template <>
struct foundation::json::Enum<accounts::AccountAction::Kind> {
    using E = accounts::AccountAction::Kind;
    static constexpr std::string_view name = "AccountAction";
    static constexpr auto variants = std::array{
        json::variant("ls", E::Ls, "Ls"),       json::variant("cp", E::Cp, "Cp"),
        json::variant("mkdir", E::Mkdir, "Mkdir"), json::variant("mv", E::Mv, "Mv"),
        json::variant("properties", E::Properties, "Properties"), json::variant("rm", E::Rm, "Rm"),
    };
};
// PathOptions sits in an unnamed namespace but can still be named as accounts::PathOptions within
// this source.
template <>
struct foundation::json::Record<accounts::PathOptions> {
    static constexpr std::string_view name = "PathOptions";
    static constexpr auto members = std::tuple{json::member("path", &accounts::PathOptions::path)};
};
template <>
struct foundation::json::Record<accounts::MoveOptions> {
    static constexpr std::string_view name = "MoveOptions";
    static constexpr auto members = std::tuple{json::member("source", &accounts::MoveOptions::source),
                                               json::member("destination", &accounts::MoveOptions::destination)};
};

namespace accounts {

namespace {

// Dereferences the app, so the caller must pass a non-null one. The result needs no null check,
// because global stops the program when no provider is registered.
std::shared_ptr<AccountProvider> provider_of(const App& app) { return AccountProvider::global(*app); }

// Members of the automation settings whose stored value wins over the front-end's in
// update_account.
constexpr std::string_view kCarriedOver[] = {"last_package_download_date", "packages_error_data"};

// Takes the account by value, so the blocking task works on its own copy rather than on a
// coroutine's local.
std::expected<ConnectionCheckResult, AccountError> run_check(Account account) { return check_connection(account); }

// Runs on the blocking pool. The shared pointer keeps the client alive for the whole command, even
// if the account is removed from the provider meanwhile. The ordered object keeps "action" ahead
// of "result".
std::expected<nlohmann::ordered_json, remote::RemoteHostError> run_action(std::shared_ptr<remote::RemoteHost> host,
                                                                          AccountAction action) {
    using K = AccountAction::Kind;
    nlohmann::ordered_json out;
    out["action"] = std::string(action.name());
    switch (action.kind) {
        case K::Ls: {
            auto entries = host->ls(action.path);
            if (!entries) return std::unexpected(entries.error());
            // Starts as an array, so an empty directory answers [] and not null.
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& e : *entries) {
                nlohmann::ordered_json o;
                o["file_type"] = e.file_type;
                o["name"] = e.name;
                o["size"] = e.size;
                // The key is present for every entry; an entry without a path carries null.
                o["path"] = e.path ? nlohmann::ordered_json(*e.path) : nlohmann::ordered_json(nullptr);
                o["mode"] = e.mode;
                o["modified_time"] = e.modified_time;
                list.push_back(std::move(o));
            }
            out["result"] = std::move(list);
            return out;
        }
        // Answered by the host's du: total size with the file and directory counts.
        case K::Properties: {
            auto p = host->du(action.path);
            if (!p) return std::unexpected(p.error());
            nlohmann::ordered_json o;
            o["size"] = p->size;
            o["file_count"] = p->file_count;
            o["dir_count"] = p->dir_count;
            out["result"] = std::move(o);
            return out;
        }
        case K::Cp:
        case K::Mv:
        case K::Mkdir:
        case K::Rm: {
            // These four yield no data, so they share one error check. The default value of r
            // means success, and exactly one branch overwrites it.
            std::expected<void, remote::RemoteHostError> r;
            if (action.kind == K::Cp) r = host->cp(action.source, action.destination);
            else if (action.kind == K::Mv) r = host->mv(action.source, action.destination);
            else if (action.kind == K::Mkdir) r = host->mkdir(action.path);
            else r = host->rm(action.path);
            if (!r) return std::unexpected(r.error());
            // An explicit null keeps the {"action", "result"} shape the same as for ls and
            // properties.
            out["result"] = nullptr;
            return out;
        }
    }
    return out;
}

// Translates a remote failure into the kind the front-end tells apart, passing the original along
// as the cause. Two kinds carry an extra field: "addr" for a refused connection, "reply" for an
// error response.
AccountActionError action_error(const remote::RemoteHostError& e) {
    using K = remote::RemoteHostError::Kind;
    using A = AccountActionErrorKinds::Kind;
    switch (e.kind()) {
        case K::AuthenticationFailed:
            // The host key cases arrive as authentication failures too, so they are picked out
            // before the general answer. The pointer is tested first because not every such
            // failure has a dirq error.
            if (const auto* d = e.dirq_error(); d && d->host_key_declined()) return AccountActionError(A::HostKeyDeclined, e.to_error());
            if (const auto* d = e.dirq_error(); d && d->host_key_not_asked()) return AccountActionError(A::HostKeyNotAsked, e.to_error());
            return AccountActionError(A::AuthenticationFailed, e.to_error());
        case K::ConnectionRefused: return AccountActionError(A::ConnectionFailed, e.to_error()).with("addr", e.addr());
        case K::Disconnected: return AccountActionError(A::Disconnected, e.to_error());
        case K::ErrorResponse: return AccountActionError(A::ActionFailed, e.to_error()).with("reply", e.display());
        // Leaves the switch for the general answer, Other.
        case K::UnexpectedError: break;
    }
    return AccountActionError(A::Other, e.to_error());
}

}  // namespace

// Looks at the outermost kind only. A provider failure has already been wrapped as InsertAccount
// by then, so it does not count even if one of these kinds lies inside it.
bool tells_the_person(const AccountError& e) {
    return e.kind() == AccountErrorKind::PasswordInUrl || e.kind() == AccountErrorKind::PasswordInTokenUrl ||
           e.kind() == AccountErrorKind::AmbiguousUrl || e.kind() == AccountErrorKind::LookAlikeInUrl;
}

namespace {
// A record the form must change is refused in its own words; any other fault is a parse failure.
AccountError refusal_of(AccountError e) {
    if (tells_the_person(e)) return e;
    return AccountError(AccountErrorKind::ParseAccountInfo, e.to_error());
}
}  // namespace

// Converts, then inserts; a record that fails conversion never reaches the provider. Both outcomes
// meet in one result, so there is a single place that logs. The span is entered after the last
// co_await, which keeps its guard from being held across a suspension.
core::executor::Task<std::expected<foundation::Uuid, AccountError>> insert_account(App app, FfiAccount record) {
    telemetry::Span span(telemetry::Level::Info, kAccountsTarget, "Insert account");
    std::expected<foundation::Uuid, AccountError> result;
    auto account = Account::from_ffi(std::move(record));
    if (!account) {
        result = std::unexpected(refusal_of(std::move(account.error())));
    } else {
        // Copied now because the account is moved from on the next line.
        const foundation::Uuid id = account->id;
        auto inserted = co_await provider_of(app)->insert_account(std::move(*account));
        if (inserted) result = id;
        else result = std::unexpected(AccountError(AccountErrorKind::InsertAccount, inserted.error().to_error()));
    }
    auto entered = span.enter();
    // Success logs the identifier alone, not the record, which may hold secrets.
    if (result) OV_INFO(kAccountsTarget, "", telemetry::field("return", result->to_string()));
    else OV_ERROR(kAccountsTarget, "", telemetry::field("error", result.error().long_form()));
    co_return result;
}

// Works as an insert under an existing id, after the inbox's members are copied from the stored
// account. An unknown id is not refused here: there is nothing to carry over, and the provider
// treats it as a new account.
core::executor::Task<std::expected<void, AccountError>> update_account(App app, FfiAccount record) {
    if (!record.id) co_return std::unexpected(AccountError(AccountErrorKind::NoAccountId));
    auto provider = provider_of(app);
    // The carry-over needs settings on both sides. The stored account is a copy that lives until
    // the end of this if, so the reference into it stays valid in the loop.
    if (auto stored = provider->get_account(*record.id);
        stored && stored->automation_settings && record.automation_settings) {
        // The packages inbox owns these two members: the front-end's copy may be stale.
        const auto& from = *stored->automation_settings;
        auto& to = *record.automation_settings;
        for (auto key : kCarriedOver) {
            // A member the store lacks leaves the record's own value alone. With stored
            // {"last_package_download_date": "A"} and a record holding "B" there plus some
            // "packages_error_data", the date becomes "A" and the error data stays as sent.
            if (!from.is_object() || !from.contains(key)) continue;
            // Indexing by key throws on an array or a plain value, so such settings are refused
            // first. This is reached only when there is something to carry over.
            if (!to.is_object()) co_return std::unexpected(AccountError(AccountErrorKind::AutomationSettings));
            to[std::string(key)] = from.at(std::string(key));
        }
    }
    // The conversion must follow the carry-over, since it consumes the record.
    auto account = Account::from_ffi(std::move(record));
    if (!account) co_return std::unexpected(refusal_of(std::move(account.error())));
    auto inserted = co_await provider->insert_account(std::move(*account));
    if (!inserted) co_return std::unexpected(AccountError(AccountErrorKind::InsertAccount, inserted.error().to_error()));
    co_return std::expected<void, AccountError>{};
}

// Nothing suspends here, so the span can stay entered throughout. The loop runs over the
// provider's returned vector, and later changes to the map do not disturb it.
std::vector<FfiAccount> get_accounts(const App& app) {
    telemetry::Span span(telemetry::Level::Info, kAccountsTarget, "Get accounts");
    auto entered = span.enter();
    std::vector<FfiAccount> out;
    for (const auto& a : provider_of(app)->all_accounts()) out.push_back(a.to_ffi());
    return out;
}

core::executor::Task<bool> remove_account(App app, foundation::Uuid id) {
    telemetry::Span span(telemetry::Level::Info, kAccountsTarget, "Remove account", {telemetry::field("id", id.to_string())});
    // The temporary provider pointer lives until the full expression ends, so it keeps the
    // provider alive while this coroutine is suspended.
    co_return co_await provider_of(app)->remove_account(id);
}

// The app is unused: the check works from the record alone and the provider is not consulted, so
// an account can be tried before it is stored.
core::executor::Task<std::expected<ConnectionCheckResult, AccountError>> test_connection(App, FfiAccount record) {
    telemetry::Span span(telemetry::Level::Info, kAccountsTarget, "Test connection");
    std::expected<ConnectionCheckResult, AccountError> result;
    auto account = Account::from_ffi(std::move(record));
    if (!account) {
        result = std::unexpected(refusal_of(std::move(account.error())));
    } else {
        // The pool's thread does the waiting while this coroutine is suspended; the account is
        // moved over, as it is not needed here again.
        result = co_await core::executor::run_blocking(run_check, std::move(*account));
    }
    auto entered = span.enter();
    if (result) OV_INFO(kAccountsTarget, "", telemetry::field("return", result->debug()));
    else OV_ERROR(kAccountsTarget, "", telemetry::field("error", result.error().long_form()));
    co_return result;
}

// Must spell the names as the JSON table above does, so that the answer's "action" repeats the one
// requested.
std::string_view AccountAction::name() const noexcept {
    switch (kind) {
        case Kind::Ls: return "ls";
        case Kind::Cp: return "cp";
        case Kind::Mkdir: return "mkdir";
        case Kind::Mv: return "mv";
        case Kind::Properties: return "properties";
        case Kind::Rm: return "rm";
    }
    // Reached only by a value outside the enumeration.
    return "ls";
}

// Doubled braces print as single ones, and {:?} quotes and escapes the text, so a line break in a
// path shows as \n and the output stays on one line.
std::string AccountAction::debug() const {
    switch (kind) {
        case Kind::Cp: return fmt::format("Cp {{ source: {:?}, destination: {:?} }}", source, destination);
        case Kind::Mv: return fmt::format("Mv {{ source: {:?}, destination: {:?} }}", source, destination);
        case Kind::Ls: return fmt::format("Ls {{ path: {:?} }}", path);
        case Kind::Mkdir: return fmt::format("Mkdir {{ path: {:?} }}", path);
        case Kind::Properties: return fmt::format("Properties {{ path: {:?} }}", path);
        case Kind::Rm: return fmt::format("Rm {{ path: {:?} }}", path);
    }
    return {};
}

// Accepts an object or a two-element array and returns the first fault found. {"action": "mv",
// "options": {"source": "a", "destination": "b"}} gives kind Mv with source "a" and destination
// "b", and path stays empty. Further members of the outer object are ignored.
std::expected<AccountAction, std::string> AccountAction::from_value(const nlohmann::json& v) {
    // Both point into v, so the two accepted forms share the code below without copying.
    const nlohmann::json* action = nullptr;
    const nlohmann::json* options = nullptr;
    if (v.is_object()) {
        auto a = v.find("action");
        auto o = v.find("options");
        if (a == v.end()) return std::unexpected("missing field `action`");
        if (o == v.end()) return std::unexpected("missing field `options`");
        action = &*a;
        options = &*o;
    } else if (v.is_array()) {
        // The length is checked before indexing; three elements give "invalid length 3, expected
        // …".
        if (v.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected struct AccountAction with 2 elements", v.size()));
        action = &v[0];
        options = &v[1];
    } else {
        return std::unexpected(foundation::json::msg::invalid_type(foundation::json::msg::found_value(v), "struct AccountAction"));
    }
    // Read first, because the kind decides which shape the options must have.
    auto kind = foundation::json::from_value<Kind>(*action);
    if (!kind) return std::unexpected(kind.error().display());
    AccountAction out;
    out.kind = *kind;
    if (out.kind == Kind::Cp || out.kind == Kind::Mv) {
        auto o = foundation::json::from_value<MoveOptions>(*options);
        if (!o) return std::unexpected(o.error().display());
        out.source = std::move(o->source);
        out.destination = std::move(o->destination);
    } else {
        auto o = foundation::json::from_value<PathOptions>(*options);
        if (!o) return std::unexpected(o.error().display());
        out.path = std::move(o->path);
    }
    return out;
}

// Looks the account up, runs the action on its client and translates any failure. Unlike
// insert_account, it writes a log line only on failure.
core::executor::Task<std::expected<nlohmann::ordered_json, AccountActionError>> account_action(App app, foundation::Uuid id,
                                                                                              AccountAction action) {
    telemetry::Span span(telemetry::Level::Info, kAccountsTarget, "Account action",
                         {telemetry::field("id", id.to_string()), telemetry::field("action", action.debug())});
    std::expected<nlohmann::ordered_json, AccountActionError> result;
    // A copy, whose client pointer is shared; no provider lock is held during the remote command.
    auto account = provider_of(app)->get_account(id);
    if (!account) {
        result = std::unexpected(AccountActionError(
            AccountActionErrorKinds::Kind::Other,
            foundation::Error(fmt::format("Failed to find the specified account: {}", id.to_string()))));
    } else if (!account->remote_client) {
        // Having a remote client is the test for support, not the account's type.
        result = std::unexpected(AccountActionError(AccountActionErrorKinds::Kind::Other,
                                                    foundation::Error("Operation not supported for the specified account.")));
    } else {
        // The account's client runs one command at a time; its SSH round trip blocks.
        auto r = co_await core::executor::run_blocking(run_action, account->remote_client, action);
        if (r) result = std::move(*r);
        else result = std::unexpected(action_error(r.error()));
    }
    if (!result) {
        auto entered = span.enter();
        OV_ERROR(kAccountsTarget, "", telemetry::field("error", result.error().to_error().long_form_tabbed()));
    }
    co_return result;
}

}  // namespace accounts
