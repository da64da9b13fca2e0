/*
 * Declares the plain structs for help data and, below them, the tables that tie their fields to
 * JSON keys. foundation::json reads service replies into TableOfContentsResponse and
 * SearchResponse, from which the help centre builds HelpTopic and HelpSearchResults for the
 * front-end; HelpCenterFeedbackRequest goes the other way, out to the service. Each struct has a
 * matching Record specialisation, so a new field needs both a struct member and an entry in that
 * tuple.
 */
#pragma once
// The records the help centre exchanges with the documentation service and the front-end. Records
// read from the service skip unknown members; records written for the front-end carry every member.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"

namespace help_center {

// One node of the documentation tree. It can contain itself because std::vector accepts an element
// type that is still incomplete and keeps the children on the heap.
struct TopicData {
    std::string topic_id;
    std::string label;
    std::string href;
    std::optional<std::vector<TopicData>> topics;  // absent and empty are distinct
};
// Exists to mirror the nesting of the reply, {"toc": {"topics": [...]}}; load unwraps both levels
// and keeps just the list.
struct TableOfContentsData {
    std::vector<TopicData> topics;
};
struct TableOfContentsResponse {
    TableOfContentsData toc;
};

struct ProductResponse {
    std::string key;
    std::string label;
};
// A search hit as the service sends it. Every field is optional, and search uses only url and
// title, replacing an absent one with empty text.
struct SearchTopicResponse {
    std::optional<std::string> url;  // also read from "fullurl"
    // Holds 0 to 255.
    std::optional<std::uint8_t> read_time;
    std::optional<std::string> title;
    std::optional<std::string> url_key;
    std::optional<std::string> date;
    std::optional<std::string> product_breadcrumb;
    std::optional<ProductResponse> product;
    std::optional<std::string> href;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> snippet;
};
// search treats an absent list like an empty one.
struct SearchResponse {
    std::optional<std::vector<SearchTopicResponse>> topics;
};

// The first three fields always carry a value; the optional ones go out as null when unset.
struct HelpCenterFeedbackRequest {
    std::string message;
    bool helpful = false;
    std::string topic_id;
    std::optional<std::string> key;
    std::optional<std::string> href;
    std::optional<std::string> lang;
    std::optional<std::string> email;
    std::optional<std::string> title;
};

// A topic as the front-end receives it: always all eight members, null where empty.
struct HelpTopic {
    std::string topic_id;
    std::string label;
    // Optional here although TopicData has a plain string, because the placeholder from not_found
    // has no href.
    std::optional<std::string> href;
    std::optional<std::vector<HelpTopic>> topics;
    // Neither factory below sets data, image or icon, so topics built by them carry null there.
    std::optional<std::string> data;
    // Set by not_found alone, so a value here marks a placeholder rather than a real topic.
    std::optional<std::string> original_id_not_found;
    std::optional<std::string> image;
    std::optional<std::string> icon;

    static HelpTopic from_topic_data(const TopicData& node);
    static HelpTopic not_found(std::string topic_id);
};

// A hit reduced to what the front-end gets: path is "/help/" followed by the topic taken from the
// hit's URL.
struct HelpSearchResult {
    std::string path;
    std::string title;
};
// Wraps the list so that the JSON is an object with a "topics" key instead of a bare array.
struct HelpSearchResults {
    std::vector<HelpSearchResult> topics;
};

}  // namespace help_center

namespace foundation::json {

// Pairs each JSON key with a pointer to its field. The keys are camel case where the fields use
// underscores, so "topicId" maps to topic_id; a tuple is needed because the pointers differ in
// type.
template <>
struct Record<help_center::TopicData> {
    using R = help_center::TopicData;
    static constexpr std::string_view name = "TopicData";
    static constexpr auto members = std::tuple{member("topicId", &R::topic_id), member("label", &R::label),
                                               member("href", &R::href), member("topics", &R::topics)};
};
template <>
struct Record<help_center::TableOfContentsData> {
    static constexpr std::string_view name = "TableOfContentsData";
    static constexpr auto members = std::tuple{member("topics", &help_center::TableOfContentsData::topics)};
};
template <>
struct Record<help_center::TableOfContentsResponse> {
    static constexpr std::string_view name = "TableOfContentsResponse";
    static constexpr auto members = std::tuple{member("toc", &help_center::TableOfContentsResponse::toc)};
};
template <>
struct Record<help_center::ProductResponse> {
    static constexpr std::string_view name = "ProductResponse";
    static constexpr auto members = std::tuple{member("key", &help_center::ProductResponse::key),
                                               member("label", &help_center::ProductResponse::label)};
};
// The keys must match the service's spelling; the alias lets url be filled from either of two
// keys.
template <>
struct Record<help_center::SearchTopicResponse> {
    using R = help_center::SearchTopicResponse;
    static constexpr std::string_view name = "SearchTopicResponse";
    static constexpr auto members = std::tuple{
        member("url", &R::url).alias("fullurl"), member("readTime", &R::read_time), member("title", &R::title),
        member("urlKey", &R::url_key), member("date", &R::date), member("productBreadcrumb", &R::product_breadcrumb),
        member("product", &R::product), member("href", &R::href), member("tags", &R::tags), member("snippet", &R::snippet)};
};
template <>
struct Record<help_center::SearchResponse> {
    static constexpr std::string_view name = "SearchResponse";
    static constexpr auto members = std::tuple{member("topics", &help_center::SearchResponse::topics)};
};
template <>
struct Record<help_center::HelpCenterFeedbackRequest> {
    using R = help_center::HelpCenterFeedbackRequest;
    static constexpr std::string_view name = "HelpCenterFeedbackRequest";
    // With nulls written, a request that sets only message, helpful and topic_id still has all
    // eight keys.
    static constexpr RecordOptions options{.write_nulls = true};
    static constexpr auto members =
        std::tuple{member("message", &R::message), member("helpful", &R::helpful), member("topicId", &R::topic_id),
                   member("key", &R::key),         member("href", &R::href),       member("lang", &R::lang),
                   member("email", &R::email),     member("title", &R::title)};
};
template <>
struct Record<help_center::HelpTopic> {
    using R = help_center::HelpTopic;
    static constexpr std::string_view name = "HelpTopic";
    // Holds for nested topics as well: a node without a child list is written with "topics": null,
    // one with an empty list with "topics": [].
    static constexpr RecordOptions options{.write_nulls = true};
    static constexpr auto members = std::tuple{
        member("topicId", &R::topic_id), member("label", &R::label), member("href", &R::href), member("topics", &R::topics),
        member("data", &R::data), member("originalIdNotFound", &R::original_id_not_found), member("image", &R::image),
        member("icon", &R::icon)};
};
// Needs no null option, since both fields are plain strings and always have a value.
template <>
struct Record<help_center::HelpSearchResult> {
    static constexpr std::string_view name = "HelpSearchResult";
    static constexpr auto members = std::tuple{member("path", &help_center::HelpSearchResult::path),
                                               member("title", &help_center::HelpSearchResult::title)};
};
template <>
struct Record<help_center::HelpSearchResults> {
    static constexpr std::string_view name = "HelpSearchResults";
    static constexpr auto members = std::tuple{member("topics", &help_center::HelpSearchResults::topics)};
};

}  // namespace foundation::json
