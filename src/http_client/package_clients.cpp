/*
 * Builds requests to a cloud service and to a package server, sends them through a shared
 * HttpClient and turns the JSON answers into typed results. A fetch checks the token, then the
 * URL, then that there is a client, and sends nothing if one of these fails; the answer's status
 * is judged before its body is decoded. Package server lists come in pages: a loop asks for the
 * next offset and hands each page to one ListProgress, which merges the pages, drops repeats and
 * decides whether going on is worthwhile. Failures detected here travel as the error side of
 * ServiceResult, so a caller has to test the result before using it.
 */
#include "http_client/package_clients.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "foundation/form.hpp"
#include "transfer_exports/json_records.hpp"

namespace http_client {

namespace {

using core::executor::Task;

foundation::Error header_value_error() { return foundation::Error("failed to parse header value"); }

std::string bool_text(bool b) { return b ? "true" : "false"; }

// The separator depends on what is already in the string, so the first pair gets none and the
// caller supplies the question mark. Starting from an empty string, limit 50 and offset 100 give
// "limit=50&offset=100".
void add_pair(std::string& out, std::string_view key, std::string_view value) {
    if (!out.empty()) out += '&';
    out += foundation::form::encode(key);
    out += '=';
    out += foundation::form::encode(value);
}

// The request URL must parse as an absolute URI before anything is sent.
std::optional<foundation::Error> unbuildable(const std::string& url) {
    auto why = unsendable_url(url);
    if (!why) return std::nullopt;
    // The reason is nested as the cause under the outer message, and the URL goes through
    // url_for_display before it is put in the text.
    return foundation::Error(fmt::format("builder error for url ({})", url_for_display(url)), foundation::Error(std::move(*why)));
}

template <class T>
ServiceResult<T> decode_body(const Response& response) {
    auto value = foundation::json::read<T>(response.body);
    if (!value) return std::unexpected(foundation::Error("error decoding response body", value.error().to_error()));
    return std::move(*value);
}

}  // namespace

// The status comes first: an error answer whose body is not a user record would otherwise be
// reported as a decoding failure and hide the real cause.
ServiceResult<ServiceUser> user_of(const Response& response) {
    if (auto e = status_error(response)) return std::unexpected(std::move(*e));
    return decode_body<ServiceUser>(response);
}

namespace {

// The GET of a service's user record with the token in `token_header`, checked before anything is sent.
ServiceResult<Request> user_request(std::string url, std::string token_header, std::string token) {
    if (!valid_header_value(token)) return std::unexpected(header_value_error());
    if (auto e = unbuildable(url)) return std::unexpected(std::move(*e));
    Request request;
    request.method = "GET";
    // The moves come after both checks, which still need to read the URL and the token.
    request.uri = std::move(url);
    request.headers = {{std::move(token_header), std::move(token), true}, {"Accept", "application/json", false}};
    return request;
}

// Sends a user record's request. Everything by value: the task may outlive the client that made it.
Task<ServiceResult<ServiceUser>> get_user(std::shared_ptr<HttpClient> http, ServiceResult<Request> request) {
    using R = ServiceResult<ServiceUser>;
    // The request arrives as a result, so a failure to build it comes out when the task is
    // awaited, by the same route as a failure to send it.
    if (!request) co_return R(std::unexpected(std::move(request.error())));
    if (!http) co_return R(std::unexpected(foundation::Error("No HTTP client")));
    auto response = co_await http->execute(std::move(*request));
    if (!response) co_return R(std::unexpected(std::move(response.error())));
    co_return user_of(*response);
}

// The way of one package server list to its end, by the rule of ServiceLimits: the packages it holds
// (a package whose identifier it holds already is dropped, a page of such brings nothing new), what
// they cost, and its pace of new packages over the recent past.
class ListProgress {
public:
    using Clock = std::chrono::steady_clock;

    // The running time counts from construction, so the object has to be made just before the
    // first page is asked for. The limits are copied and stay fixed for the whole list.
    explicit ListProgress(const ServiceLimits& limits) : limits_(limits), started_(Clock::now()) {}

    // Keeps the page's new packages, or fails when they would pass what one list holds.
    std::optional<foundation::Error> take(std::vector<EnterprisePackage> page, std::size_t body_bytes,
                                          std::uint64_t total, Clock::time_point asked) {
        // Counts the page with its repeats; it is the divisor for the cost below, and an empty
        // page is given cost 0 instead of dividing by zero.
        const std::uint64_t received = page.size();
        std::vector<EnterprisePackage> fresh;
        // A package without an identifier cannot be compared, so it counts as new each time.
        // Identifiers are recorded before the limits are tested, so after an error from here ids_
        // no longer matches all_ and the object must not be used further.
        for (auto& p : page)
            if (!p.id || ids_.insert(*p.id).second) fresh.push_back(std::move(p));
        // A package's cost is its share of the page's text.
        const std::uint64_t bytes = received == 0 ? 0 : body_bytes * fresh.size() / received;
        // A body of 1000 bytes with 10 packages, 4 of them new, costs 1000 * 4 / 10 = 400 bytes.
        // Reaching a limit exactly is allowed, passing it is not. Nothing has been added to all_
        // yet, so the message counts the packages held before this page.
        if (all_.size() + fresh.size() > limits_.package_list_most || bytes_ + bytes > limits_.package_list_bytes)
            return foundation::Error(fmt::format(
                "The package list is longer than a check reads: its next page would make it hold more than {} packages "
                "or {} MiB of their text; {} different packages received of the {} the server counts",
                limits_.package_list_most, limits_.package_list_bytes >> 20, all_.size(), total));
        bytes_ += bytes;
        // The total is the server's word, so it is used as a hint and capped: a claim of 50000
        // reserves room for 1000, and the vector grows from there if the packages really come.
        if (all_.empty()) all_.reserve(std::min<std::uint64_t>(total, 1000));
        for (auto& p : fresh) all_.push_back(std::move(p));
        // Pages close together share one slot: the window keeps a handful of entries however fast they come.
        const auto slot = std::max<Clock::duration>(limits_.package_list_pace / 16, Clock::duration(1));
        // The distance is measured from the slot's first page, so a steady stream cannot stretch
        // one slot forever. With a pace window of 16 s a slot is 1 s: pages asked for at 0 s and
        // 0.4 s share an entry, one at 1.2 s opens another. Pages without new packages are entered
        // too, with 0, so that stalling shows.
        if (!recent_.empty() && asked - recent_.back().first < slot) recent_.back().second += fresh.size();
        else recent_.emplace_back(asked, fresh.size());
        return std::nullopt;
    }

    // Not the end yet, `reached` of the `total` the server counts: fails a list that has run past the
    // time its progress counts and that could bring the rest in time neither at its pace of the recent
    // past nor at its pace since it began. The second is the first's floor: a page that alone spans the
    // window (one slow page among steady ones) is then weighed with the pages before it.
    std::optional<foundation::Error> judge(std::uint64_t reached, std::uint64_t total) {
        // Needs at least one earlier take, because the oldest entry of recent_ is read below and
        // take is what fills it.
        const auto now = Clock::now();
        const auto ran = now - started_;
        // Up to this age a list is not judged at all, however slow it is.
        if (ran <= limits_.package_list_time) return std::nullopt;
        // The pages asked for within the pace window, and always the latest, however long it took.
        while (recent_.size() > 1 && now - recent_.front().first > limits_.package_list_pace) recent_.pop_front();
        // The loop above leaves at least one entry, so there is a start time to measure from even
        // when the latest page took longer than the window.
        std::uint64_t fresh = 0;
        for (const auto& r : recent_) fresh += r.second;
        // Runs from the moment the oldest kept page was asked for until now, so the wait for the
        // latest answer is part of the pace.
        const double span = std::chrono::duration<double>(now - recent_.front().first).count();
        const double ran_s = std::chrono::duration<double>(ran).count();
        // Both counts are unsigned; without the test a total that has shrunk below the offset
        // would wrap round to a huge remainder.
        const std::uint64_t rest = total > reached ? total - reached : 0;
        const double bound = std::chrono::duration<double>(limits_.package_list_bound).count();
        // The time `count` new packages in `seconds` would take for the rest.
        const auto needed = [&](std::uint64_t count, double seconds) {
            // With 3000 packages to come and 500 brought in 20 s this gives 3000 * 20 / 500 = 120
            // s. The count must not be zero, which each caller tests first.
            return static_cast<double>(rest) * seconds / static_cast<double>(count);
        };
        const std::uint64_t held = all_.size();
        // The time already spent counts towards the bound: after 100 s, a need of 120 s more
        // passes a bound of 300 s but fails one of 200 s.
        if (fresh > 0 && ran_s + needed(fresh, span) <= bound) return std::nullopt;
        if (held > 0 && ran_s + needed(held, ran_s) <= bound) return std::nullopt;
        const std::string tail =
            fmt::format("; {} different packages received of the {} the server counts", held, total);
        // Past this branch fresh is above zero, and held is at least as large, so the division for
        // the last message has a divisor.
        if (fresh == 0)
            return foundation::Error(fmt::format(
                "The package list made too little progress: its pages of the last {} brought no new package{}",
                seconds_text(span), tail));
        // Told at the faster of the two paces, which still falls short.
        const bool whole = static_cast<double>(held) * span > static_cast<double>(fresh) * ran_s;
        // The paces were compared by cross multiplication, which needs no division. With 1000 held
        // after 100 s and 50 new in the last 10 s, 1000 * 10 is more than 50 * 100, so the message
        // tells the pace since the start, 10 a second against 5.
        const double over = whole ? ran_s : span;
        const std::uint64_t brought = whole ? held : fresh;
        return foundation::Error(fmt::format(
            "The package list made too little progress: at its pace of the last {} ({} new packages), the {} packages "
            "still to come would take about {} more, past the {} a list may run{}",
            seconds_text(over), brought, rest, seconds_text(needed(brought, over)), limit_text(limits_.package_list_bound),
            tail));
    }

    // Empties the object by moving the list out, so it is called once, after the last page.
    std::vector<EnterprisePackage> release() { return std::move(all_); }

private:
    // Short spans keep one decimal, so 0.4 s does not turn into 0 s; 42.7 becomes 43 s.
    static std::string seconds_text(double s) { return s < 10 ? fmt::format("{:.1f} s", s) : fmt::format("{:.0f} s", s); }

    ServiceLimits limits_;
    Clock::time_point started_;
    std::vector<EnterprisePackage> all_;
    // Holds copies of the identifiers, since the packages themselves are moved on into all_.
    std::unordered_set<std::string> ids_;
    // Sums the shares of response text charged for the packages kept, not the memory they take.
    std::uint64_t bytes_ = 0;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> recent_;  // page asked at, new packages it brought
};

}  // namespace

bool valid_header_value(std::string_view value) noexcept {
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // fall under the 0x20 test. Tab and an empty value pass; carriage return and line feed, which
    // would end the header line, do not.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Keeps the text within one path segment: "a/b" becomes "a%2Fb". Dots stay as they are inside
// longer text such as "a.b", but are encoded when the whole text is "." or "..", which a path
// would read as a step.
std::string encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const bool dots = text == "." || text == "..";
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                                c == '_' || c == '~' || (c == '.' && !dots);
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits give the first digit and the low four the second, so 0x2F becomes
            // "2F". Text beyond ASCII is encoded byte by byte.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Statuses outside 400 to 599, redirects included, count as no error here, and the callers go on
// to decode the body.
std::optional<foundation::Error> status_error(const Response& response) {
    if (response.status >= 400 && response.status <= 499)
        return foundation::Error(
            fmt::format("HTTP status client error ({}) for url ({})", response.status, url_for_display(response.url)));
    if (response.status >= 500 && response.status <= 599)
        return foundation::Error(
            fmt::format("HTTP status server error ({}) for url ({})", response.status, url_for_display(response.url)));
    return std::nullopt;
}

// ------------------------------------------------------------------ cloud service

std::string NmxPackagesQuery::encode() const {
    // An unset field is left out, while a flag set to false is sent as "false", so the server can
    // tell the two apart. With nothing set the result is empty.
    std::string out;
    if (workspace_id) add_pair(out, "workspace_id", *workspace_id);
    if (dropbox_id) add_pair(out, "dropbox_id", *dropbox_id);
    if (q) add_pair(out, "q", *q);
    if (include_draft) add_pair(out, "include_draft", bool_text(*include_draft));
    if (archived) add_pair(out, "archived", bool_text(*archived));
    if (received) add_pair(out, "received", bool_text(*received));
    if (has_content) add_pair(out, "has_content", bool_text(*has_content));
    if (exclude_dropbox_packages) add_pair(out, "exclude_dropbox_packages", bool_text(*exclude_dropbox_packages));
    return out;
}

// The body reads the token, the base URL and http_ through this, so the client must stay alive
// while the task runs; get_user avoids that by holding its own copies.
Task<ServiceResult<std::vector<OrvanePackage>>> NmxClient::get_packages(NmxPackagesQuery query) const {
    using R = ServiceResult<std::vector<OrvanePackage>>;
    const std::string url = fmt::format("{}/api/v1/bulk/core_all/packages?{}", base_url_, query.encode());
    if (!valid_header_value(access_token_)) co_return R(std::unexpected(header_value_error()));
    if (auto e = unbuildable(url)) co_return R(std::unexpected(std::move(*e).context("Failed to build packages request")));
    if (!http_) co_return R(std::unexpected(foundation::Error("No HTTP client")));
    Request request;
    request.method = "GET";
    // A copy, because the error path after the request still names the URL.
    request.uri = url;
    request.headers = {{"orvane-public-token", access_token_, true}, {"Accept", "application/json", false}};
    auto response = co_await http_->execute(std::move(request));
    if (!response) co_return R(std::unexpected(std::move(response.error()).context(url_for_display(url))));
    if (auto e = status_error(*response)) co_return R(std::unexpected(std::move(*e).context("NMX returned an error")));
    // Reads the JSON directly instead of through decode_body, so that the error carries its own
    // context.
    auto packages = foundation::json::read<std::vector<OrvanePackage>>(response->body);
    if (!packages)
        co_return R(std::unexpected(packages.error().to_error().context("Deserializing packages response failed")));
    co_return R(std::move(*packages));
}

Task<ServiceResult<std::vector<transfer_exports::TransferSpec>>> NmxClient::get_transfer_specs(
    std::vector<PackageTransferRequest> requests) const {
    using R = ServiceResult<std::vector<transfer_exports::TransferSpec>>;
    const std::string url = fmt::format("{}/api/v1/node/transfer_specs", base_url_);
    if (!valid_header_value(access_token_)) co_return R(std::unexpected(header_value_error()));
    if (auto e = unbuildable(url)) co_return R(std::unexpected(std::move(*e)));
    if (!http_) co_return R(std::unexpected(foundation::Error("No HTTP client")));
    // The outer object is written by hand around the serialised list. An empty list of requests is
    // not a special case and is still sent.
    std::string body = "{\"transfers\":";
    auto written = foundation::json::try_write_to(body, requests);
    if (!written) co_return R(std::unexpected(written.error().to_error()));
    body += '}';
    Request request;
    request.method = "POST";
    request.uri = url;
    request.headers = {{"orvane-public-token", access_token_, true},
                       {"Content-Type", "application/json", false},
                       {"Accept", "application/json", false}};
    request.body = std::move(body);
    auto response = co_await http_->execute(std::move(request));
    if (!response) co_return R(std::unexpected(std::move(response.error())));
    if (auto e = status_error(*response)) co_return R(std::unexpected(std::move(*e)));
    co_return decode_body<std::vector<transfer_exports::TransferSpec>>(*response);
}

// Needs no HTTP client, so the request can be built and its errors seen without sending anything.
ServiceResult<Request> NmxClient::current_user_request() const {
    return user_request(fmt::format("{}/api/v1/users/me", base_url_), "orvane-public-token", access_token_);
}

// The request is built during this call, before the task exists, so the task holds nothing of this
// client but the shared pointer.
Task<ServiceResult<ServiceUser>> NmxClient::get_current_user() const { return get_user(http_, current_user_request()); }

// ------------------------------------------------------------------ package server

std::string_view mailbox_segment(Mailbox m) noexcept {
    switch (m) {
        case Mailbox::InboxAll: return "inbox_all";
        case Mailbox::Outbox: return "outbox";
        case Mailbox::InboxAllHistory: return "inbox_all_history";
    }
    // Reached for a value that none of the cases names, which an enum converted from an integer
    // can hold.
    return "inbox_all";
}

std::string PackagesQuery::encode() const {
    std::string out;
    if (upload_completion_time) add_pair(out, "upload_completion_time", *upload_completion_time);
    if (limit) add_pair(out, "limit", std::to_string(*limit));
    if (offset) add_pair(out, "offset", std::to_string(*offset));
    return out;
}

Task<ServiceResult<std::vector<EnterprisePackage>>> EnterpriseClient::get_packages(PackagesQuery filter,
                                                                                 InboxSelector selector) const {
    using R = ServiceResult<std::vector<EnterprisePackage>>;
    // An inbox identifier is free text and has to be encoded, while the mailbox names are fixed
    // words that can go into the path as they are.
    std::string list_path;
    if (const auto* shared = std::get_if<SharedInbox>(&selector))
        list_path = "/shared_inboxes/" + encode_path_segment(shared->id) + "/packages?";
    else list_path = "/" + std::string(mailbox_segment(std::get<Mailbox>(selector))) + "/packages?";

    ListProgress progress(limits_);
    std::uint64_t offset = 0;
    for (;;) {
        // Of the caller's filter just upload_completion_time is used; its limit and offset are
        // replaced, since the loop does the paging itself.
        PackagesQuery page{filter.upload_completion_time, kPageSize, offset};
        const std::string url = base_url_ + list_path + page.encode();
        if (!valid_header_value(authorization_)) co_return R(std::unexpected(header_value_error()));
        if (auto e = unbuildable(url)) co_return R(std::unexpected(std::move(*e).context("Failed to build packages request")));
        if (!http_) co_return R(std::unexpected(foundation::Error("No HTTP client")));
        Request request;
        request.method = "GET";
        request.uri = url;
        request.headers = {{"Authorization", authorization_, true}, {"Accept", "application/json", false}};
        // Taken before sending, so that the time spent waiting for the answer counts against the
        // list's pace.
        const auto asked = std::chrono::steady_clock::now();
        auto response = co_await http_->execute(std::move(request));
        if (!response) co_return R(std::unexpected(std::move(response.error())));
        if (auto e = status_error(*response)) co_return R(std::unexpected(std::move(*e)));
        auto decoded = decode_body<PackagesResponse>(*response);
        if (!decoded) co_return R(std::unexpected(std::move(decoded.error())));
        // Read before the packages are moved into take. It includes repeats, because the offset
        // follows the server's positions and not the number of packages kept.
        const std::uint64_t received = decoded->packages.size();
        if (auto e = progress.take(std::move(decoded->packages), response->body.size(), decoded->total_count, asked))
            co_return R(std::unexpected(std::move(*e)));
        // The next page starts after the packages received: a server that sends fewer than asked
        // for would otherwise have some skipped.
        if (received == 0 || offset + received >= decoded->total_count) break;
        // With a total of 250 and full pages of 100 the offsets are 0, 100 and 200, and the third
        // page ends the loop as 200 + 50 reaches 250. The total is taken afresh from each page,
        // and an empty page ends the list successfully even below it.
        offset += received;
        // Comes after the end test, so a list that has just been completed is not failed for
        // having been slow.
        if (auto e = progress.judge(offset, decoded->total_count)) co_return R(std::unexpected(std::move(*e)));
    }
    co_return R(progress.release());
}

// The package is taken by reference, so the caller must keep it alive, along with the client,
// until the task has finished.
Task<ServiceResult<transfer_exports::TransferSpec>> EnterpriseClient::get_transfer_spec(
    const EnterprisePackage& package) const {
    using R = ServiceResult<transfer_exports::TransferSpec>;
    std::string recipient;
    if (package.storage_locations.empty()) {
        recipient = "recipient_workgroup_id=0";
    } else {
        // The first storage location alone decides the recipient, and external users are addressed
        // like users. The value is encoded here because the finished pair is put into the URL
        // unchanged.
        const auto& first = package.storage_locations.front();
        const bool user = first.recipient_type == RecipientType::User || first.recipient_type == RecipientType::ExternalUser;
        recipient = std::string(user ? "recipient_user_id=" : "recipient_workgroup_id=") + foundation::form::encode(first.id);
    }
    const std::string url = fmt::format("{}/packages/{}/transfer_spec/download?transfer_type=linkor&type=received&{}",
                                        base_url_, encode_path_segment(package.id.value_or("")), recipient);
    if (!valid_header_value(authorization_)) co_return R(std::unexpected(header_value_error()));
    if (auto e = unbuildable(url)) co_return R(std::unexpected(std::move(*e)));
    if (!http_) co_return R(std::unexpected(foundation::Error("No HTTP client")));
    Request request;
    // The parameters travel in the query string; no body is set for this POST.
    request.method = "POST";
    request.uri = url;
    request.headers = {{"Authorization", authorization_, true},
                       {"Content-Type", "application/json", false},
                       {"Accept", "application/json", false}};
    auto response = co_await http_->execute(std::move(request));
    if (!response) co_return R(std::unexpected(std::move(response.error())));
    if (auto e = status_error(*response)) co_return R(std::unexpected(std::move(*e)));
    co_return decode_body<transfer_exports::TransferSpec>(*response);
}

// Differs from the cloud client's version in the path and in the header that carries the token;
// checks and decoding are shared.
ServiceResult<Request> EnterpriseClient::current_user_request() const {
    return user_request(base_url_ + "/users/me", "Authorization", authorization_);
}

Task<ServiceResult<ServiceUser>> EnterpriseClient::get_current_user() const { return get_user(http_, current_user_request()); }

}  // namespace http_client
