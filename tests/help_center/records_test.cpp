#include <gtest/gtest.h>

#include "help_center/records.hpp"

namespace {

using namespace help_center;
namespace fjson = foundation::json;

TEST(HelpRecords, TableOfContentsRequiresTocTopicsAndHref) {
    auto ok = fjson::read<TableOfContentsResponse>(
        R"( {"toc":{"topics":[{"topicId":"a","label":"A","href":"a.htm","topics":null,"x":1},
             {"topicId":"b","label":"B","href":"b.htm","topics":[]}]}} )");
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_FALSE(ok->toc.topics[0].topics.has_value());
    ASSERT_TRUE(ok->toc.topics[1].topics.has_value());
    EXPECT_TRUE(ok->toc.topics[1].topics->empty());
    EXPECT_TRUE(fjson::read<TableOfContentsResponse>(R"({"toc":{"topics":[]}})").has_value());
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"toc":{}})", "missing field `topics`"},
        {R"({})", "missing field `toc`"},
        {R"({"toc":{"topics":[{"topicId":"a","label":"A"}]}})", "missing field `href`"},
        {R"({"toc":{"topics":[]}} x)", nullptr},
    };
    for (const auto& c : cases) {
        auto r = fjson::read<TableOfContentsResponse>(c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        if (c.error) { EXPECT_EQ(r.error().message(), c.error) << c.body; }
    }
}

TEST(HelpRecords, SearchHitsAreLenientButValidated) {
    for (const char* none : {"{}", R"({"topics":null})"}) {
        auto r = fjson::read<SearchResponse>(none);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->topics.has_value());
    }
    auto r = fjson::read<SearchResponse>(
        R"({"topics":[{"fullurl":"https://d/x?topic=a","readTime":255,"title":"T","product":{"key":"k","label":"l"},"tags":["x"],"extra":{}}]})");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ((*r->topics)[0].url, "https://d/x?topic=a");
    for (const char* bad : {R"({"topics":[{"readTime":256}]})", R"({"topics":[{"readTime":-1}]})",
                            R"({"topics":[{"url":"a","fullurl":"b"}]})", R"({"topics":[{"product":{"key":"k"}}]})"})
        EXPECT_FALSE(fjson::read<SearchResponse>(bad).has_value()) << bad;
    auto dup = fjson::read<SearchResponse>(R"({"topics":[{"url":"a","fullurl":"b"}]})");
    EXPECT_NE(dup.error().message().find("duplicate field `url`"), std::string::npos) << dup.error().message();
}

TEST(HelpRecords, FeedbackAndTopicsAreWrittenWithEveryMember) {
    auto fb = fjson::from_value<HelpCenterFeedbackRequest>(nlohmann::json::parse(R"({"message":"m","helpful":true,"topicId":"t"})"));
    ASSERT_TRUE(fb.has_value());
    EXPECT_EQ(fjson::write(*fb),
              R"({"message":"m","helpful":true,"topicId":"t","key":null,"href":null,"lang":null,"email":null,"title":null})");
    EXPECT_FALSE(fjson::from_value<HelpCenterFeedbackRequest>(nlohmann::json::parse(R"({"message":"m","topicId":"t"})")).has_value());

    EXPECT_EQ(fjson::write(HelpTopic::not_found("abc")),
              R"({"topicId":"not_found_article","label":"Article not found","href":null,"topics":null,"data":null,)"
              R"("originalIdNotFound":"abc","image":null,"icon":null})");
    TopicData leaf{"l", "Leaf", "l.htm", std::nullopt};
    TopicData node{"n", "Node", "n.htm", std::vector<TopicData>{}};
    EXPECT_EQ(fjson::write(HelpTopic::from_topic_data(leaf)),
              R"({"topicId":"l","label":"Leaf","href":"l.htm","topics":null,"data":null,"originalIdNotFound":null,"image":null,"icon":null})");
    EXPECT_EQ(fjson::write(HelpTopic::from_topic_data(node)),
              R"({"topicId":"n","label":"Node","href":"n.htm","topics":[],"data":null,"originalIdNotFound":null,"image":null,"icon":null})");
}

}  // namespace
