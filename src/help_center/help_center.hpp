#pragma once
// The desktop side of the help window: the documentation's table of contents loaded once at start
// with an index of every topic, and the search, article and feedback requests made for the front-end.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/executor.hpp"
#include "foundation/error.hpp"
#include "help_center/config.hpp"
#include "help_center/records.hpp"

namespace core {
class AppState;
}
namespace http_client {
class HttpClient;
}

namespace help_center {

inline constexpr std::string_view kLandingPageId = "dummy-landing-page-id";

class HelpCenter {
public:
    static constexpr std::string_view kTarget = "help_center";

    HelpCenter(std::shared_ptr<http_client::HttpClient> client, HelpCenterConfig config,
               const std::optional<std::vector<TopicData>>& contents);

    // Start-up: loads the table of contents (at most the start-up limit) and registers the help
    // centre, also when the load failed. Runs on a thread that may block. A stop request ends the
    // wait at once (the help centre is registered without contents).
    static void init(const std::shared_ptr<core::AppState>& app, HelpCenterConfig config, std::stop_token stop = {});
    // The same, awaited.
    static core::executor::Task<std::shared_ptr<HelpCenter>> load(std::shared_ptr<http_client::HttpClient> client,
                                                                  HelpCenterConfig config);
    static std::shared_ptr<HelpCenter> global(const core::AppState& app);

    const std::optional<std::vector<HelpTopic>>& table_of_contents() const noexcept { return table_of_contents_; }
    const std::optional<std::map<std::string, HelpTopic>>& topics() const noexcept { return topics_; }
    const std::string& base_url() const noexcept { return config_.api_root; }

    core::executor::Task<std::expected<HelpSearchResults, foundation::Error>> search(std::string query) const;
    core::executor::Task<std::expected<std::string, foundation::Error>> content(std::string href) const;
    // Failures are logged only.
    core::executor::Task<void> submit_feedback(HelpCenterFeedbackRequest request) const;

private:
    void index(const std::vector<TopicData>& list);

    std::shared_ptr<http_client::HttpClient> client_;
    HelpCenterConfig config_;
    std::optional<std::vector<HelpTopic>> table_of_contents_;
    std::optional<std::map<std::string, HelpTopic>> topics_;
};

// The article path placed after "/content/": refused when it has a scheme, "." or ".." segments, "?",
// "#", "\" or control characters; every other byte outside the unreserved set and "/" is percent-encoded.
std::expected<std::string, foundation::Error> content_path(std::string_view href);

}  // namespace help_center
