/*
 * Checks inboxes for new packages and turns them into transfer specifications, once for the cloud
 * service and once for the package server, and also looks up an account's user and tests its
 * server. A check reads the account's automation settings, starts one search per configured inbox,
 * merges the results in order and then asks the same service for specifications. A failure in any
 * of these service calls ends the check with an error and no partial list, while absent or
 * unreadable settings give a default result. Nothing is stored between calls.
 */
#include "packages/backends.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string_view>

#include "core/app_state.hpp"
#include "core/join_all.hpp"
#include "http_client/package_clients.hpp"
#include "http_client/service_limits.hpp"
#include "packages/automation.hpp"
#include "packages/filters.hpp"
#include "telemetry/telemetry.hpp"

namespace packages {

namespace {

using core::executor::Task;
using http_client::ServiceResult;
using transfer_exports::TransferSpec;

// Keeps each package together with the operation whose search found it. Once the results of
// several inboxes are merged, nothing else tells where a package came from, and its workspace and
// inbox names are needed for the download folder.
template <class P>
struct InboxPackage {
    P package;
    AutomationPackageOperation operation;
};
template <class P>
using Found = std::vector<InboxPackage<P>>;

// "packages resp[{pretty list}]", the list cut at telemetry::kMaxTextInLine with its whole length said;
// built only when the line is logged, and never whole.
template <class P>
std::string packages_line(const std::vector<P>& list) {
    auto text = foundation::json::try_write_pretty_cut(list, telemetry::kMaxTextInLine);
    return fmt::format("packages resp[{}]", text ? *text : std::string());
}

// Returns nothing both for an account without settings and for settings that do not parse; only
// the second is logged, under the caller's target. The checks treat the two alike and finish
// without an error.
std::optional<AutomationSettings> read_settings(const accounts::Account& account, std::string_view target) {
    if (!account.automation_settings) return std::nullopt;
    auto settings = AutomationSettings::from_value(*account.automation_settings);
    if (!settings) {
        OV_ERROR(target, fmt::format("Failed to deserialize automation settings: {}", settings.error().display()));
        return std::nullopt;
    }
    return std::move(*settings);
}

// Runs the searches at once inside the check; results in the order of the searches. The first
// search to fail ends the wait and the others are cancelled.
template <class P>
Task<std::expected<Found<P>, foundation::Error>> run_searches(std::vector<Task<ServiceResult<Found<P>>>> searches) {
    using R = std::expected<Found<P>, foundation::Error>;
    auto each = co_await core::executor::all_or_first_error(std::move(searches));
    if (!each) co_return R(std::unexpected(std::move(each.error())));
    // The first non-empty result is taken over whole and later ones are appended, so searches
    // finding 0, 2 and 3 packages give 5 in search order. No duplicates are looked for.
    Found<P> all;
    for (auto& found : *each) {
        if (all.empty()) all = std::move(found);
        else for (auto& p : found) all.push_back(std::move(p));
    }
    co_return R(std::move(all));
}

// Built from redacted_text only, because the result goes into the log. An empty list gives [].
std::string spec_list_text(const std::vector<TransferSpec>& specs) {
    std::string out = "[";
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (i) out += ", ";
        out += specs[i].redacted_text();
    }
    return out + "]";
}

// A specification without a title of its own takes the package's.
void name_after_package(TransferSpec& spec, const std::optional<std::string>& package_title) {
    // An empty title counts as none on both sides: "" is replaced by the package's name, but an
    // empty package name leaves the specification as it was.
    if ((!spec.title || spec.title->empty()) && package_title && !package_title->empty()) spec.title = package_title;
}

// ------------------------------------------------------------------ cloud service

Task<ServiceResult<Found<http_client::OrvanePackage>>> search_nmx_inbox(http_client::NmxClient client,
                                                                      http_client::NmxPackagesQuery query,
                                                                      AutomationPackageOperation op,
                                                                      std::optional<std::string> user_id, bool skip_mine) {
    using R = ServiceResult<Found<http_client::OrvanePackage>>;
    // The coroutine owns its client, query and operation by value, so they outlive the loop that
    // created it while the request is suspended.
    auto packages = co_await client.get_packages(std::move(query));
    if (!packages)
        co_return R(std::unexpected(std::move(packages.error()).context("NMX API client failed to get packages")));
    OV_INFO(kNmxTarget, packages_line(*packages));
    Found<http_client::OrvanePackage> found;
    for (auto& p : filter_nmx_packages(std::move(*packages), skip_mine, user_id)) found.push_back({std::move(p), op});
    co_return R(std::move(found));
}

// Absent fields become empty strings or fixed texts, so the request is complete whatever the
// service left out. Package details come from p, workspace and inbox names from op and the user's
// identity from the stored settings.
http_client::PackageTransferRequest transfer_request(const http_client::OrvanePackage& p,
                                                     const AutomationPackageOperation& op, const AutomationSettings& s) {
    http_client::PackageTransferRequest r;
    r.transfer_name = fmt::format("Downloading {}", p.name.value_or("No title"));
    r.file_id = p.file_id.value_or("");
    r.node_id = p.node_id.value_or("");
    http_client::PackageData data;
    data.package_id = p.id.value_or("");
    data.package_name = p.name.value_or("");
    data.clean_name = clean_name(p.name);
    // Decided by the first recipient alone; the test for an empty list has to precede front.
    data.package_is_shared_inbox =
        !p.recipients.empty() && p.recipients.front().type == http_client::PackageRecipientType::Dropbox;
    data.package_watermarked = p.watermark == true;
    // Blind-copy recipients are consulted only when there is no ordinary one; with neither, the
    // default stays. The count below adds both lists, so 2 and 1 give 3.
    if (!p.recipients.empty()) data.first_recipient = p.recipients.front();
    else if (!p.bcc_recipients.empty()) data.first_recipient = p.bcc_recipients.front();
    data.recipient_count = p.recipients.size() + p.bcc_recipients.size();
    r.package_data = std::move(data);
    // Each name is cleaned on its own before joining, so the slashes added here are the separators
    // of workspace, inbox and package folder.
    const std::string destination =
        fmt::format("{}/{}/{}", clean_name(op.workspace_name), clean_name(op.inbox_name), clean_name(p.name));
    r.paths = {nlohmann::json{{"destination", destination}, {"source", p.contents_folder_name.value_or("contents")}}};
    r.transfer_data.access_id = s.user_id.value_or("");
    r.transfer_data.user_name = s.user_name.value_or("");
    r.transfer_data.user_email = s.user_email.value_or("");
    r.transfer_data.workspace_id = op.workspace_id.value_or("");
    r.transfer_data.workspace_name = op.workspace_name.value_or("");
    r.transfer_data.organization_id = s.org_id.value_or("");
    return r;
}

// ------------------------------------------------------------------ package server

Task<ServiceResult<Found<http_client::EnterprisePackage>>> search_enterprise_inbox(
    http_client::EnterpriseClient client, http_client::PackagesQuery query, AutomationPackageOperation op,
    std::optional<std::string> user_id, bool skip_mine) {
    using R = ServiceResult<Found<http_client::EnterprisePackage>>;
    // The id MY is a marker, not a shared inbox, and selects the InboxAll mailbox; any other id is
    // passed on as a shared inbox.
    http_client::InboxSelector selector = http_client::Mailbox::InboxAll;
    if (op.inbox_id != "MY") selector = http_client::SharedInbox{op.inbox_id};
    auto packages = co_await client.get_packages(std::move(query), std::move(selector));
    if (!packages)
        co_return R(std::unexpected(std::move(packages.error()).context("Enterprise API client failed to get packages")));
    OV_INFO(kEnterpriseTarget, packages_line(*packages));
    Found<http_client::EnterprisePackage> found;
    for (auto& p : filter_enterprise_packages(std::move(*packages), skip_mine, user_id)) found.push_back({std::move(p), op});
    co_return R(std::move(found));
}

}  // namespace

// There is no error for a missing token: a token that is not an object, or whose access_token is
// absent or not a string, gives an empty string.
std::string access_token_of(const accounts::Account& account) {
    nlohmann::json token = account.token_json();
    if (token.is_object()) {
        auto it = token.find("access_token");
        if (it != token.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// Gives the last named part of a path, splitting at both kinds of slash and ignoring empty and
// single-dot parts. /data/Alpha/ gives Alpha and C:\docs gives docs; an empty path, a lone slash
// or a path ending in .. gives the fallback content, so the result is never empty and never a step
// upward.
std::string last_component(std::string_view source) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= source.size()) {
        std::size_t end = source.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = source.size();
        std::string_view part = source.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    // A drive prefix ("C:") names no file.
    if (parts.size() == 1 && parts[0].size() == 2 && parts[0][1] == ':') parts.clear();
    if (parts.empty() || parts.back() == "..") return "content";
    return std::string(parts.back());
}

Task<CheckResult> NmxInboxBackend::check(std::shared_ptr<core::AppState> app, accounts::Account account) const {
    auto settings = read_settings(account, kNmxTarget);
    if (!settings) co_return CheckResult{};
    const std::string token = access_token_of(account);
    // Without a stored date nothing follows the greater-than sign. The enterprise check below
    // phrases its bound as gte instead.
    const std::string filter = fmt::format("completed_at:>{}", settings->last_package_download_date.value_or(""));
    auto http = http_client::HttpClient::of(*app);
    const http_client::ServiceLimits limits = http_client::ServiceLimits::of(*app);
    const bool skip_mine = settings->skip_my_packages == true;

    std::vector<Task<ServiceResult<Found<http_client::OrvanePackage>>>> searches;
    for (const auto& op : settings->package_operations) {
        OV_INFO(kNmxTarget, fmt::format("searching for nmx packages in workspace[{}] of id[{}] inbox[{}]",
                                        debug_text(op.workspace_name), debug_text(op.workspace_id), debug_text(op.inbox_name)));
        http_client::NmxPackagesQuery query;
        query.workspace_id = op.workspace_id;
        // Keeps the two kinds of search apart: MY sends no dropbox id and sets the exclusion of
        // dropbox packages further down, while any other id is sent and leaves that exclusion off.
        if (op.inbox_id != "MY") query.dropbox_id = op.inbox_id;
        query.q = filter;
        query.include_draft = true;
        query.archived = false;
        query.received = true;
        query.has_content = true;
        query.exclude_dropbox_packages = op.inbox_id == "MY";
        searches.push_back(search_nmx_inbox(http_client::NmxClient(account.url, token, http, limits), std::move(query), op,
                                            settings->user_id, skip_mine));
    }
    auto found = co_await run_searches<http_client::OrvanePackage>(std::move(searches));
    if (!found) co_return CheckResult(std::unexpected(std::move(found.error()).context("Failed to fetch packages from inbox")));
    // Leaves before the specification call, which would otherwise go out with an empty request
    // list.
    if (found->empty()) co_return CheckResult{};

    std::vector<http_client::PackageTransferRequest> requests;
    for (const auto& [p, op] : *found) {
        OV_INFO(kNmxTarget, fmt::format("queuing transfer for package[{}] of id[{}] completed-at[{}]", p.name.value_or("No title"),
                                        debug_text(p.id), debug_text(p.completed_at)));
        requests.push_back(transfer_request(p, op, *settings));
    }
    http_client::NmxClient client(account.url, token, http, limits);
    // The requests keep the order of found, since the answers are paired with the packages by
    // index below. When the counts differ the pairing is skipped and titles stay as received.
    auto specs = co_await client.get_transfer_specs(std::move(requests));
    if (!specs) co_return CheckResult(std::unexpected(std::move(specs.error()).context("Failed to get transfer spec for package")));
    OV_INFO(kNmxTarget,
            fmt::format("transfer_specs resp[{}]", foundation::json::cut_text(spec_list_text(*specs), telemetry::kMaxTextInLine)));
    // One specification per package, in the order asked: a download without a title of its own is
    // named after its package, so the window lists the package and not only its files.
    if (specs->size() == found->size())
        for (std::size_t i = 0; i < specs->size(); ++i) name_after_package((*specs)[i], (*found)[i].package.name);
    co_return CheckResult(std::move(*specs));
}

// Searches like the cloud check but fetches specifications one package at a time, in order. It
// also sets every destination itself, where the cloud request states it beforehand. An error on a
// later package discards those already fetched.
Task<CheckResult> EnterpriseInboxBackend::check(std::shared_ptr<core::AppState> app, accounts::Account account) const {
    auto settings = read_settings(account, kEnterpriseTarget);
    if (!settings) co_return CheckResult{};
    const std::string token = access_token_of(account);
    http_client::PackagesQuery query;
    query.upload_completion_time = "gte:" + settings->last_package_download_date.value_or("");
    auto http = http_client::HttpClient::of(*app);
    const std::string base_url = account.url + "/api/v5";
    const http_client::ServiceLimits limits = http_client::ServiceLimits::of(*app);
    const bool skip_mine = settings->skip_my_packages == true;

    std::vector<Task<ServiceResult<Found<http_client::EnterprisePackage>>>> searches;
    for (const auto& op : settings->package_operations) {
        OV_INFO(kEnterpriseTarget, fmt::format("searching for enterprise packages in workspace[{}] of id[{}] inbox[{}]",
                                               debug_text(op.workspace_name), debug_text(op.workspace_id),
                                               debug_text(op.inbox_name)));
        searches.push_back(search_enterprise_inbox(http_client::EnterpriseClient(base_url, token, http, limits), query, op,
                                                   settings->user_id, skip_mine));
    }
    auto found = co_await run_searches<http_client::EnterprisePackage>(std::move(searches));
    if (!found)
        co_return CheckResult(std::unexpected(std::move(found.error()).context("Failed to fetch packages from enterprise inbox")));

    http_client::EnterpriseClient client(base_url, token, http, limits);
    std::vector<TransferSpec> specs;
    for (const auto& [p, op] : *found) {
        auto spec = co_await client.get_transfer_spec(p);
        if (!spec)
            co_return CheckResult(
                std::unexpected(std::move(spec.error()).context("Failed to get transfer spec for enterprise package")));
        OV_INFO(kEnterpriseTarget,
                fmt::format("transfer_spec resp[{}]", foundation::json::cut_text(spec->redacted_text(), telemetry::kMaxTextInLine)));
        name_after_package(*spec, p.title);
        const std::string folder = clean_name(op.inbox_name);
        for (auto& path : spec->paths) {
            // Trims a view, leaving path.source itself unchanged. With a cleaned inbox name of
            // Inbox, /data/Alpha/ becomes Inbox/Alpha.
            std::string_view source = path.source;
            while (!source.empty() && source.back() == '/') source.remove_suffix(1);
            path.destination = folder + "/" + last_component(source);
        }
        specs.push_back(std::move(*spec));
    }
    co_return CheckResult(std::move(specs));
}

// ------------------------------------------------------------------ the signed-in user

Task<std::expected<accounts::AccountIdentity, foundation::Error>> signed_in_user(std::shared_ptr<core::AppState> app,
                                                                               accounts::Account account) {
    using R = std::expected<accounts::AccountIdentity, foundation::Error>;
    // Only bearer accounts can be asked about; refusing the others first means that below anything
    // other than Nmx can be taken for the package server.
    if (!accounts::is_bearer(account.type)) co_return R(std::unexpected(foundation::Error("The account has no signed-in user.")));
    auto http = http_client::HttpClient::of(*app);
    std::chrono::milliseconds limit = kSignedInUserLimit;
    // A limit registered on the application takes the place of the built-in one;
    // test_account_server has the same arrangement with a limit of its own.
    if (auto set = app->global<SignedInUserLimit>(); set) limit = (*set)->limit;
    const http_client::ServiceLimits request_limits = http_client::ServiceLimits::of(*app);
    Task<ServiceResult<http_client::ServiceUser>> lookup =
        account.type == accounts::AccountType::Nmx
            ? http_client::NmxClient(account.url, access_token_of(account), http, request_limits).get_current_user()
            : http_client::EnterpriseClient(account.url + "/api/v5", access_token_of(account), http, request_limits)
                  .get_current_user();
    // A service that trickles its answer would otherwise keep the question open for as long as it likes.
    auto answered = co_await core::executor::with_timeout(limit, std::move(lookup));
    if (!answered) {
        co_return R(std::unexpected(http_client::no_answer_within(limit).context("Failed to read the signed-in user")));
    }
    ServiceResult<http_client::ServiceUser> user = std::move(*answered);
    if (!user) co_return R(std::unexpected(std::move(user.error()).context("Failed to read the signed-in user")));
    // Without an identifier nobody's packages could be told apart.
    if (user->id.empty()) co_return R(std::unexpected(foundation::Error("The service's user record has no identifier.")));
    accounts::AccountIdentity identity;
    identity.user_id = std::move(user->id);
    identity.user_name = std::move(user->name);
    identity.user_email = std::move(user->email);
    // The organisation is the cloud service's notion.
    if (account.type == accounts::AccountType::Nmx) identity.org_id = std::move(user->organization_id);
    co_return R(std::move(identity));
}

// ------------------------------------------------------------------ a test of the server

namespace {

// What the test's request has received so far, written on the thread that sends it: an answer's head
// is an answer even when its body does not come in time.
struct Received {
    // Guards both fields, because the sending thread may still write after the waiting side has
    // given up.
    std::mutex lock;
    long status = 0;
    std::string body;
};

// A user record is small, and of another server's answer only its head counts: a larger body is not
// read further (the answer still counts as one). A small page is read to its end, so that the exchange
// ends as usual.
constexpr std::size_t kServerTestRecord = std::size_t{1} << 20;
constexpr std::size_t kServerTestPage = std::size_t{64} << 10;

}  // namespace

// Sends one request and judges the server by what came back. An outright error is returned only
// when no request could be made; a server that does not answer is a normal result with a reason
// and detail, and an answer gives a status and an outcome.
Task<std::expected<ServerTest, foundation::Error>> test_account_server(std::shared_ptr<core::AppState> app,
                                                                      accounts::Account account) {
    using R = std::expected<ServerTest, foundation::Error>;
    if (account.type == accounts::AccountType::VsrvSsh)
        co_return R(std::unexpected(foundation::Error("An SSH account's server is tested over SSH.")));
    auto http = http_client::HttpClient::of(*app);
    if (!http) co_return R(std::unexpected(foundation::Error("No HTTP client")));
    const bool bearer = accounts::is_bearer(account.type);
    http_client::ServiceResult<http_client::Request> request = std::unexpected(foundation::Error());
    if (account.type == accounts::AccountType::Nmx) {
        request = http_client::NmxClient(account.url, access_token_of(account), http).current_user_request();
    } else if (bearer) {
        request = http_client::EnterpriseClient(account.url + "/api/v5", access_token_of(account), http).current_user_request();
    } else {
        // No credentials: no user information, no header of its own.
        http_client::Request plain;
        plain.uri = http_client::url_for_display(account.url);
        request = std::move(plain);
    }
    if (!request) co_return R(std::unexpected(std::move(request.error())));
    // A redirect then counts as this server's own answer: 302 is reported as status 302 instead of
    // leading to another page.
    request->follow_redirects = false;
    std::chrono::milliseconds limit = kServerTestLimit;
    if (auto set = app->global<ServerTestLimit>(); set) limit = (*set)->limit;

    // Shared ownership by both callbacks keeps the buffer alive if the request still runs after
    // the timeout has ended the wait.
    auto received = std::make_shared<Received>();
    http_client::BodySink sink;
    sink.on_head = [received](const http_client::Response& head) {
        std::lock_guard held(received->lock);
        received->status = head.status;
    };
    sink.on_chunk = [received, cap = bearer ? kServerTestRecord : kServerTestPage](std::string_view chunk) {
        std::lock_guard held(received->lock);
        // The test precedes the append, so the buffer never exceeds the cap: 65000 bytes held and
        // a chunk of 1000 would make 66000, above the page limit of 65536, and nothing of that
        // chunk is kept.
        if (received->body.size() + chunk.size() > cap) return false;
        received->body.append(chunk);
        return true;
    };
    Task<http_client::Result> sent = http->execute(std::move(*request), std::move(sink));
    auto answered = co_await core::executor::with_timeout(limit, std::move(sent));
    http_client::Response response;
    bool whole = false;  // the answer came in full
    {
        // Copies instead of moving, since a late callback may still use the buffer; the lock is
        // held only for this block.
        std::lock_guard held(received->lock);
        response.status = received->status;
        response.body = received->body;
    }
    if (answered && *answered) {
        // Only a finished exchange counts as whole. After a timeout or an error the status still
        // comes from the recorded head, if there was one.
        response.status = (*answered)->status;
        whole = true;
    }
    ServerTest seen;
    if (response.status == 0) {
        // No answer's head came.
        if (!answered) {
            seen.reason = std::string(http_client::kUnreachedTimedOut);
            seen.detail = http_client::no_answer_within(limit).display();
        } else {
            const foundation::Error& e = answered->error();
            // The reason falls back to kUnreachedOther when the error carries none of the known
            // ones; detail keeps the error's own text.
            const std::string_view why = http_client::unreached_of(e);
            seen.reason = why.empty() ? std::string(http_client::kUnreachedOther) : std::string(why);
            seen.detail = e.alternate();
        }
        co_return R(std::move(seen));
    }
    seen.status = response.status;
    // Answered is the starting verdict for any status, even 500, and the branches below change it
    // only for bearer accounts. For other accounts a 401 stays Answered, because no credentials
    // were sent.
    seen.outcome = ServerTest::Outcome::Answered;
    if (bearer && (response.status == 401 || response.status == 403)) {
        seen.outcome = ServerTest::Outcome::Refused;
    } else if (bearer && whole && response.status >= 200 && response.status < 300) {
        // Taken only when the answer is the user's record: another page answering 200 proves nothing.
        auto user = http_client::user_of(response);
        // A 200 whose body is cut short, is not a user record or lacks an identifier stays
        // Answered.
        if (user && !user->id.empty()) seen.outcome = ServerTest::Outcome::Accepted;
    }
    co_return R(std::move(seen));
}

}  // namespace packages
