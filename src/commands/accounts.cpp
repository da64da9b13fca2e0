// The account commands: create, update, list, remove, connection test and remote file actions.
#include <fmt/format.h>

#include "accounts/account_provider.hpp"
#include "accounts/accounts.hpp"
#include "accounts/token_refresher.hpp"
#include "core/app_state.hpp"
#include "commands/bodies.hpp"
#include "foundation/json.hpp"
#include "packages/backends.hpp"
#include "sync/manager.hpp"
#include "telemetry/telemetry.hpp"

namespace commands {

template <>
struct ArgDecoder<accounts::AccountAction> {
    static std::expected<accounts::AccountAction, std::string> decode(const nlohmann::json& v) {
        return accounts::AccountAction::from_value(v);
    }
};

namespace account_commands {

// A record the person must change in the form (an address holding a password): the refusal in its
// own words, naming the field, so the window shows it there.
Answer refused(const accounts::AccountError& e) { return fail_field(kGeneralErrorCode, e.display(), "url"); }

core::executor::Task<Answer> create_account(App app, Args args) {
    auto record = args.required<accounts::FfiAccount>("account");
    if (!record) co_return fail_text(record.error());
    auto id = co_await accounts::insert_account(std::move(app), std::move(*record));
    if (!id && accounts::tells_the_person(id.error())) co_return refused(id.error());
    if (!id) co_return fail_object(kGeneralErrorCode, "Failed to create new account.");
    co_return ok_json(nlohmann::json(id->to_string()).dump());
}

core::executor::Task<Answer> update_account(App app, Args args) {
    auto record = args.required<accounts::FfiAccount>("account");
    if (!record) co_return fail_text(record.error());
    auto r = co_await accounts::update_account(std::move(app), std::move(*record));
    if (!r && accounts::tells_the_person(r.error())) co_return refused(r.error());
    if (!r) co_return fail_object(kGeneralErrorCode, "Failed to update account.");
    co_return ok_null();
}

core::executor::Task<Answer> get_accounts(App app, Args) {
    // Passwords and tokens go to the window, which needs them; nothing here logs the list.
    std::string out = "[";
    for (const auto& record : accounts::get_accounts(app)) {
        auto text = foundation::json::try_write(record);
        if (!text) continue;
        if (out.size() > 1) out += ',';
        out += *text;
    }
    out += ']';
    co_return ok_json(std::move(out));
}

core::executor::Task<Answer> remove_account(App app, Args args) {
    auto id = args.required<foundation::Uuid>("id");
    if (!id) co_return fail_text(id.error());
    const bool removed = co_await accounts::remove_account(app, *id);
    // Sessions of a removed account would go on syncing with nothing in the window to stop them; a
    // stop that fails is raised as the session's issue, and the answer stays null. A removal that
    // found no account (a second one, an unknown id) touches no session; ended sessions stay as they ended.
    if (!removed) co_return ok_null();
    if (auto manager = app->global<ov::sync::SyncManager>())
        co_await (*manager)->stop_session(*id, ov::sync::SyncManager::StopScope::Active);
    co_return ok_null();
}

core::executor::Task<Answer> test_connection(App app, Args args) {
    auto record = args.required<accounts::FfiAccount>("account");
    if (!record) co_return fail_text(record.error());
    auto r = co_await accounts::test_connection(std::move(app), std::move(*record));
    if (!r && accounts::tells_the_person(r.error())) co_return refused(r.error());
    if (!r) co_return fail_object(kGeneralErrorCode, "Failed to perform check.");
    co_return ok_json(foundation::json::write(*r));
}

// The signed-in user of the account the form holds (stored or not), from its service's user record:
// the automation page fills the members it keeps from this. The failure's text says why; it holds
// no secret (the token travels in a header only).
core::executor::Task<Answer> get_account_user(App app, Args args) {
    auto record = args.required<accounts::FfiAccount>("account");
    if (!record) co_return fail_text(record.error());
    auto account = accounts::Account::from_ffi(std::move(*record));
    if (!account && accounts::tells_the_person(account.error())) co_return refused(account.error());
    if (!account) co_return fail_object(kGeneralErrorCode, account.error().display());
    auto user = co_await ::packages::signed_in_user(app, std::move(*account));
    if (!user) {
        OV_WARN("accounts", user.error().alternate());
        co_return fail_object(kGeneralErrorCode, user.error().alternate());
    }
    co_return ok_json(foundation::json::write(*user));
}

// The window's test of a server it does not reach over SSH, made here (the page reaches no network):
// what the request saw, {"outcome": "unreached"|"refused"|"accepted"|"answered", "reason", "detail",
// "status"}. The token goes in its header only, no password goes at all; neither reaches the log.
core::executor::Task<Answer> test_account_server(App app, Args args) {
    auto record = args.required<accounts::FfiAccount>("account");
    if (!record) co_return fail_text(record.error());
    auto account = accounts::Account::from_ffi(std::move(*record));
    if (!account && accounts::tells_the_person(account.error())) co_return refused(account.error());
    if (!account) co_return fail_object(kGeneralErrorCode, account.error().display());
    const std::string kind(accounts::display_name(account->type));
    auto seen = co_await ::packages::test_account_server(app, std::move(*account));
    if (!seen) {
        OV_WARN("accounts", fmt::format("Failed to test the server of an account of kind {}: {}", kind, seen.error().alternate()));
        co_return fail_object(kGeneralErrorCode, seen.error().alternate());
    }
    using O = ::packages::ServerTest::Outcome;
    nlohmann::ordered_json out;
    switch (seen->outcome) {
        case O::Unreached: out["outcome"] = "unreached"; break;
        case O::Refused: out["outcome"] = "refused"; break;
        case O::Accepted: out["outcome"] = "accepted"; break;
        case O::Answered: out["outcome"] = "answered"; break;
    }
    if (!seen->reason.empty()) out["reason"] = seen->reason;
    if (!seen->detail.empty()) out["detail"] = seen->detail;
    if (seen->status != 0) out["status"] = seen->status;
    std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    OV_INFO("accounts", fmt::format("Tested the server of an account of kind {}: {}", kind, text));
    co_return ok_json(std::move(text));
}

core::executor::Task<Answer> account_action(App app, Args args) {
    auto id = args.required<foundation::Uuid>("accountId");
    if (!id) co_return fail_text(id.error());
    auto action = args.required<accounts::AccountAction>("options");
    if (!action) co_return fail_text(action.error());
    auto r = co_await accounts::account_action(std::move(app), *id, std::move(*action));
    if (!r) co_return fail_text(r.error().display());
    co_return ok_json(r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

core::executor::Task<Answer> refresh_token(App app, Args args) {
    auto id = args.required<foundation::Uuid>("id");
    if (!id) co_return fail_text(id.error());
    auto account = accounts::AccountProvider::global(*app)->get_account(*id);
    if (!account) co_return ok_null();
    auto clients = accounts::TokenRefresher::clients_of(*app);
    auto client = accounts::TokenRefresher::shared_client(*app);
    auto token = co_await accounts::TokenRefresher::refresh_account(std::move(client), app, std::move(*account),
                                                                    std::move(clients));
    if (!token) co_return ok_null();
    co_return ok_json(nlohmann::json(*token).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace account_commands
}  // namespace commands
