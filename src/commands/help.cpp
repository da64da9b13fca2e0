// The help window's commands: its landing content from what the help centre holds, and the search,
// article and feedback requests made through it.
#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "core/app_state.hpp"
#include "help_center/help_center.hpp"

namespace commands::help {

namespace {

// Pairs a topic with the icon put on it here; the views point at string literals, so they stay
// valid for the whole run.
struct Featured {
    std::string_view topic_id;
    std::string_view icon;
};
// The order of the rows is the order of "popularTopics" in the answer.
constexpr Featured kPopular[] = {
    {"preferences-change-your-default-download-directory", "DocumentDownload"},
    {"preferences-limit-bandwidth-usage", "Network_3"},
    {"preferences-enable-multi-session-transfers", "AppConnectivity"},
    {"cloud-adding-nmx-account", "NetworkEnterprise"},
    {"vsrv-adding-high-speed-transfer-server-account", "DataCenter"},
};
constexpr std::string_view kWhatsNew = "started-what-is-new-in-orvane-desktop";
// The picture of the what's-new topic (a small JPEG).
constexpr std::string_view kWhatsNewImage =
    "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAoHBwgHBgoICAgLCgoLDhgQDg0NDh0VFhEYIx8lJCIfIiEmKzcvJik0KSEiMEEx"
    "NDk7Pj4+JS5ESUM8SDc9Pjv/2wBDAQoLCw4NDhwQEBw7KCIoOzs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozv/"
    "wAARCAAJABADASIAAhEBAxEB/8QAFgABAQEAAAAAAAAAAAAAAAAAAAQG/8QAFhABAQEAAAAAAAAAAAAAAAAAABVi/8QAFAEBAAAAAAAAAAAAAAAAAAAABv/"
    "EABcRAQADAAAAAAAAAAAAAAAAAAACERP/2gAMAwEAAhEDEQA/AIo+SPlogw1kP2//2Q==";

// Returns a copy, so callers can set the icon or image without changing what the help centre
// holds. Topics that are not loaded and an unknown id both give the not-found topic.
help_center::HelpTopic lookup(const help_center::HelpCenter& center, std::string_view id) {
    if (center.topics())
        if (auto it = center.topics()->find(std::string(id)); it != center.topics()->end()) return it->second;
    return help_center::HelpTopic::not_found(std::string(id));
}

}  // namespace

core::executor::Task<Answer> load_help_center(App app, Args) {
    auto center = help_center::HelpCenter::global(*app);
    std::vector<help_center::HelpTopic> popular;
    for (const auto& f : kPopular) {
        auto t = lookup(*center, f.topic_id);
        // A not-found topic gets no icon but is still added, so the list keeps one entry per row
        // of kPopular.
        if (t.topic_id != "not_found_article") t.icon = std::string(f.icon);
        popular.push_back(std::move(t));
    }
    auto whats_new = lookup(*center, kWhatsNew);
    if (whats_new.topic_id != "not_found_article") whats_new.image = std::string(kWhatsNewImage);
    // The object is put together as text, so each literal must carry its own comma and colon; the
    // members come out in the order written here.
    std::string out = "{\"popularTopics\":";
    foundation::json::write_to(out, popular);
    out += ",\"whatsNewTopics\":";
    // The front-end gets an array here too, with this single topic in it.
    foundation::json::write_to(out, std::vector<help_center::HelpTopic>{std::move(whats_new)});
    out += ",\"tableOfContents\":";
    // Without a table of contents the member is an empty array, not null.
    foundation::json::write_to(out, center->table_of_contents().value_or(std::vector<help_center::HelpTopic>{}));
    out += ",\"baseUrl\":";
    // Going through a JSON value quotes and escapes the address.
    out += nlohmann::json(center->base_url()).dump();
    out += "}";
    co_return ok_json(std::move(out));
}

core::executor::Task<Answer> search_help_center(App app, Args args) {
    auto query = args.required<std::string>("query");
    if (!query) co_return fail_text(query.error());
    auto center = help_center::HelpCenter::global(*app);
    // The query is moved into the search and must not be used afterwards.
    auto found = co_await center->search(std::move(*query));
    if (!found) co_return fail_text(found.error().display());
    co_return ok_json(foundation::json::write(*found));
}

core::executor::Task<Answer> get_help_center_content(App app, Args args) {
    auto href = args.required<std::string>("href");
    if (!href) co_return fail_text(href.error());
    auto center = help_center::HelpCenter::global(*app);
    auto text = co_await center->content(std::move(*href));
    if (!text) co_return fail_text(text.error().display());
    // With the default handler dump throws on text that is not valid UTF-8; replace puts U+FFFD in
    // place of the bad bytes, so the article is still answered.
    co_return ok_json(nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

core::executor::Task<Answer> submit_help_center_feedback(App app, Args args) {
    auto data = args.required<help_center::HelpCenterFeedbackRequest>("data");
    if (!data) co_return fail_text(data.error());
    auto center = help_center::HelpCenter::global(*app);
    // Awaited, so the answer comes after the submission has ended; the only failure answered here
    // is an argument that doesn't parse.
    co_await center->submit_feedback(std::move(*data));
    co_return ok_null();
}

}  // namespace commands::help
