/*
 * Loads the documentation's table of contents at start, turns it into a tree for display and a
 * lookup by topic identifier, and later sends searches, article fetches and feedback through the
 * same HTTP client. init blocks on load and puts the resulting HelpCenter into the application
 * state, where global finds it. The constructor does the indexing, and the request coroutines are
 * const and only read the client and configuration. Replies pass through successful, so transport
 * failures and unwanted statuses share one error path that ends in a log entry.
 */
#include "help_center/help_center.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/until_stopped.hpp"
#include "foundation/form.hpp"
#include "http_client/http_client.hpp"
#include "telemetry/telemetry.hpp"

namespace help_center {

namespace {

constexpr std::string_view kTarget = HelpCenter::kTarget;

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes of 0x80 and above.
bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Two upper-case hex digits, zero-padded: byte 0xE9 gives "%E9" and a space gives "%20".
std::string percent(unsigned char c) { return fmt::format("%{:02X}", c); }

// The value of the first "topic" pair of the URL's query, or the empty text.
std::string topic_of(std::string_view url) {
    // This grammar needs a scheme and has no fragment, so a relative reference or a URL with "#"
    // fails to parse and yields the empty text.
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u || !u->has_query()) return {};
    for (auto& [name, value] : foundation::form::parse(u->encoded_query()))
        if (name == "topic") return value;
    return {};
}

// A response outside 200-299 counts as a failed request.
std::expected<http_client::Response, foundation::Error> successful(http_client::Result r) {
    // A transport error is passed on unchanged, so callers test a single result for both kinds of
    // failure.
    if (!r) return std::unexpected(r.error());
    if (r->status < 200 || r->status > 299)
        return std::unexpected(foundation::Error(fmt::format("HTTP status client error ({}) for url ({})", r->status, r->url)));
    return std::move(*r);
}

}  // namespace

// Works segment by segment and returns either the whole encoded path or a refusal, never a partial
// path. Empty segments and a trailing slash are kept: "a//b/" comes out as it went in.
std::expected<std::string, foundation::Error> content_path(std::string_view href) {
    const auto refuse = [&](std::string_view why) {
        return std::unexpected(foundation::Error(fmt::format("Refused article path \"{}\": {}", href, why)));
    };
    // A colon counts as a scheme only when no slash comes before it: "x:y" is refused because find
    // gives npos, which is greater than any position, while "a/x:y" passes.
    if (auto colon = href.find(':'); colon != std::string_view::npos && href.find('/') > colon) return refuse("it names a scheme");
    std::string out;
    std::string_view rest = href;
    while (true) {
        auto slash = rest.find('/');
        auto seg = rest.substr(0, slash);
        if (seg == "." || seg == "..") return refuse("it has a dot segment");
        // Bytes are read unsigned so that UTF-8 text passes the control check and is encoded byte
        // by byte: "é" becomes "%C3%A9". A percent sign is encoded too, so the input is taken as
        // unencoded text: "a%20b" becomes "a%2520b".
        for (unsigned char c : seg) {
            if (c < 0x20 || c == 0x7f) return refuse("it has a control character");
            if (c == '?' || c == '#' || c == '\\') return refuse("it has a query, fragment or backslash");
            out += unreserved(c) || c == '@' || c == ':' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                           c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '='
                       ? std::string(1, static_cast<char>(c))
                       : percent(c);
        }
        if (slash == std::string_view::npos) break;
        out += '/';
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// Copies the node and, by recursion, its whole subtree in the same order. The child list is
// created before it is filled, so an empty list stays empty and an absent one stays absent.
HelpTopic HelpTopic::from_topic_data(const TopicData& node) {
    HelpTopic t;
    t.topic_id = node.topic_id;
    t.label = node.label;
    t.href = node.href;
    if (node.topics) {
        t.topics.emplace();
        t.topics->reserve(node.topics->size());
        for (const auto& child : *node.topics) t.topics->push_back(from_topic_data(child));
    }
    return t;
}

// Builds a placeholder with a fixed identifier; the identifier that was asked for survives only in
// original_id_not_found.
HelpTopic HelpTopic::not_found(std::string topic_id) {
    HelpTopic t;
    t.topic_id = "not_found_article";
    t.label = "Article not found";
    t.original_id_not_found = std::move(topic_id);
    return t;
}

HelpCenter::HelpCenter(std::shared_ptr<http_client::HttpClient> client, HelpCenterConfig config,
                       const std::optional<std::vector<TopicData>>& contents)
    : client_(std::move(client)), config_(std::move(config)) {
    // Without contents both the tree and the lookup stay absent, which tells a failed load from a
    // table that loaded but was empty.
    if (contents) index(*contents);
}

// Fills the tree and the lookup from the same list. The tree is present even for an empty list,
// whereas the lookup appears only once a topic is stored. The filter below sees top-level entries
// only, as from_topic_data copies subtrees whole.
void HelpCenter::index(const std::vector<TopicData>& list) {
    table_of_contents_.emplace();
    for (const auto& t : list)
        if (t.topic_id != kLandingPageId) table_of_contents_->push_back(HelpTopic::from_topic_data(t));
    // Depth first, pre-order; a landing page is skipped with its subtree; the last of an identifier wins.
    auto walk = [this](auto& self, const std::vector<TopicData>& nodes) -> void {
        for (const auto& node : nodes) {
            if (node.topic_id == kLandingPageId) continue;
            if (!topics_) topics_.emplace();
            // Each entry owns a copy of its subtree: for A with child B, B is held inside A's
            // entry and again under its own key.
            topics_->insert_or_assign(node.topic_id, HelpTopic::from_topic_data(node));
            if (node.topics) self(self, *node.topics);
        }
    };
    walk(walk, list);
}

// Parameters are taken by value so that the coroutine frame owns them across the wait. A failure
// is logged, and a HelpCenter without contents is still returned.
core::executor::Task<std::shared_ptr<HelpCenter>> HelpCenter::load(std::shared_ptr<http_client::HttpClient> client,
                                                                   HelpCenterConfig config) {
    const std::string url = config.api_root + "/toc/" + config.product;
    std::expected<std::vector<TopicData>, foundation::Error> loaded = std::unexpected(foundation::Error("no HTTP client"));
    if (client) {
        auto r = successful(co_await client->get(url));
        if (!r) {
            loaded = std::unexpected(foundation::Error("Table of contents request failed: " + url, r.error()));
        } else if (auto toc = foundation::json::read<TableOfContentsResponse>(r->body); !toc) {
            loaded = std::unexpected(foundation::Error("Failed to deserialize response.", toc.error().to_error()));
        } else {
            loaded = std::move(toc->toc.topics);
        }
    }
    std::optional<std::vector<TopicData>> contents;
    if (loaded) contents = std::move(*loaded);
    else OV_ERROR(kTarget, "Failed to load help center table of contents: " + loaded.error().long_form());
    // client and config are moved only here, after their last use above.
    co_return std::make_shared<HelpCenter>(std::move(client), std::move(config), contents);
}

void HelpCenter::init(const std::shared_ptr<core::AppState>& app, HelpCenterConfig config, std::stop_token stop) {
    auto client = http_client::HttpClient::of(*app);
    const auto limit = config.startup_limit;
    // The outer result is empty on timeout; otherwise index 0 means load finished first and index
    // 1 means the stop request did. load gets copies of client and config because the fallbacks
    // below still need them.
    auto loaded = core::executor::block_on(
        core::executor::with_timeout(limit, core::executor::first_of(load(client, config), core::executor::until_stopped(stop))));
    std::shared_ptr<HelpCenter> center;
    if (loaded && loaded->index() == 0) {
        center = std::get<0>(*loaded);
    } else if (loaded) {
        OV_INFO(kTarget, "Help center table of contents not loaded: the start was stopped");
        center = std::make_shared<HelpCenter>(client, std::move(config), std::nullopt);
    } else {
        OV_ERROR(kTarget, fmt::format("Failed to load help center table of contents: no answer within {} seconds", limit.count()));
        center = std::make_shared<HelpCenter>(client, std::move(config), std::nullopt);
    }
    // Reached on all three outcomes, so global can find a help centre after init even when nothing
    // was loaded.
    app->insert_global(center);
}

std::shared_ptr<HelpCenter> HelpCenter::global(const core::AppState& app) { return app.require_global<HelpCenter>(); }

// The task reaches client_ and config_ through this, so the HelpCenter must outlive it; the query
// is held by value in the coroutine frame.
core::executor::Task<std::expected<HelpSearchResults, foundation::Error>> HelpCenter::search(std::string query) const {
    using R = std::expected<HelpSearchResults, foundation::Error>;
    const std::string url = config_.api_root + "/search?query=" + foundation::form::encode(query) + "&products=" + config_.product;
    R result = std::unexpected(foundation::Error("no HTTP client"));
    if (client_) {
        auto r = successful(co_await client_->get(url));
        if (!r) {
            result = std::unexpected(foundation::Error("Failed to get search results: " + url, r.error()));
        } else if (auto parsed = foundation::json::read<SearchResponse>(r->body); !parsed) {
            result = std::unexpected(foundation::Error("Failed to deserialize search response.", parsed.error().to_error()));
        } else {
            // A reply without a topic list is a success with no hits. A hit whose URL query is
            // "topic=abc&lang=en" gets the path "/help/abc"; one without a URL or topic gets
            // "/help/".
            HelpSearchResults out;
            if (parsed->topics)
                for (const auto& hit : *parsed->topics)
                    out.topics.push_back({"/help/" + topic_of(hit.url.value_or("")), hit.title.value_or("")});
            result = std::move(out);
        }
    }
    if (!result) OV_ERROR(kTarget, "Failed to search help center: " + result.error().long_form());
    co_return result;
}

core::executor::Task<std::expected<std::string, foundation::Error>> HelpCenter::content(std::string href) const {
    using R = std::expected<std::string, foundation::Error>;
    R result = std::unexpected(foundation::Error("no HTTP client"));
    auto path = content_path(href);
    // A refused href goes into this text only for the error message; the branch below returns that
    // error before any request is made.
    const std::string url = config_.api_root + "/content/" + (path ? *path : href);
    if (!path) {
        result = std::unexpected(foundation::Error("Failed to get help article content: " + url, path.error()));
    } else if (client_) {
        auto r = successful(co_await client_->get(url));
        if (!r) result = std::unexpected(foundation::Error("Failed to get help article content: " + url, r.error()));
        else result = r->text();
    }
    if (!result) OV_ERROR(kTarget, "Failed to get article content: " + result.error().long_form());
    co_return result;
}

// Returns nothing to the caller; without a client it ends with neither a request nor a log entry.
core::executor::Task<void> HelpCenter::submit_feedback(HelpCenterFeedbackRequest request) const {
    std::string body = foundation::json::write(request);
    if (!client_) co_return;
    auto r = successful(co_await client_->post_json(config_.api_root + "/feedback", std::move(body)));
    if (!r) OV_ERROR(kTarget, "Failed to submit help center feedback: " + r.error().long_form());
}

}  // namespace help_center
