#pragma once
// The one HTTP client of the program: requests are built by the callers and handed to the shared
// `HttpClient` that `AppState` carries; `LoggingHttpClient` sends them with libcurl (TLS always
// verified, one connection pool) and logs each request with its outcome and the time it took.
// No status is checked, nothing is retried, bodies are read whole by the caller. No exchange has a
// time limit in all; one that stops moving fails (kLowSpeedBytes within kLowSpeedTime, see below).
// Redirects are followed here, one request per step, each step checked before it is sent: a request
// that carries a credential (a header marked sensitive or naming one, user information in its URL, a
// body) stays on its origin, and none goes from HTTPS to plain HTTP. An answer read whole stops at
// kMaxBufferedBody; a streamed one (BodySink) has no limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "foundation/error.hpp"

namespace http_client {

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;  // masked in log lines
};

struct Request {
    std::string method = "GET";
    std::string uri;
    std::vector<Header> headers;
    std::string body;
    // Refuse plain HTTP, also on redirects (downloads whose integrity depends on TLS).
    bool https_only = false;
    // false: a redirect is the answer (its status and headers, no body), and nothing is sent where it leads.
    bool follow_redirects = true;
};

struct Response {
    std::string url;  // after redirects
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
    std::string body;                                          // empty when the body was streamed

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // "Content-Length" as an unsigned number; none when absent or unreadable.
    std::optional<std::uint64_t> content_length() const;
    // The body as UTF-8 text, decoded by the charset the content type names (UTF-8 when none);
    // bytes that do not decode become U+FFFD.
    std::string text() const;
};

// Receives the body while it arrives (on the thread that sends): `on_head` once the final answer's
// status and headers are known, then `on_chunk` per received piece; false from `on_chunk` stops the
// transfer, which then fails with "body consumer stopped".
struct BodySink {
    std::function<void(const Response& head)> on_head;
    std::function<bool(std::string_view chunk)> on_chunk;
};

using Result = std::expected<Response, foundation::Error>;

// Why a request got no answer from a server, as the transport tells it: the tag (foundation::Error::tag)
// of a failed execute's error. A failure after an answer had begun (a stall in its body, one too
// large) carries none: the server answered.
inline constexpr std::string_view kUnreachedName = "name";                // its name was not found
inline constexpr std::string_view kUnreachedRefused = "refused";          // no connection was taken
inline constexpr std::string_view kUnreachedTimedOut = "timed_out";       // no answer in time
inline constexpr std::string_view kUnreachedCertificate = "certificate";  // TLS: its certificate was not accepted
inline constexpr std::string_view kUnreachedOther = "other";              // the connection failed otherwise
// The tag of a failed request's error; empty when the transport gave none.
inline std::string_view unreached_of(const foundation::Error& e) { return e.find_tag(); }

// The URL as messages, log lines and issues show it: without its user information, so that a
// password written in an account's URL reaches no text. A text that does not parse as a URL loses
// everything from its "//" to its last "@" before any "?" or "#".
std::string url_for_display(std::string_view url);

// Why a request to `url` cannot be built, read as the address is sent (a text without a scheme gets
// one, a user name holding "@" is read up to its last "@", bytes past ASCII are percent-encoded);
// nothing when it can.
std::optional<std::string> unsendable_url(const std::string& url);

class HttpClient : public core::HttpClientHandle {
public:
    // The client the application carries (null when it carries none).
    static std::shared_ptr<HttpClient> of(const core::AppState& app);
    // Sends the request; completes with the response whatever its status, or the transport error.
    virtual core::executor::Task<Result> execute(Request request, BodySink sink = {}) = 0;
    // GET without headers of its own. A text that is not a valid URI fails at once, sending and logging nothing.
    core::executor::Task<Result> get(std::string url);
    // POST with "Content-Type: application/json" and the body; same URI rule as get.
    core::executor::Task<Result> post_json(std::string url, std::string body);
};

// What a test may change: the CA bundle to trust instead of the system's, and where to connect
// for a "host:port" ("example.test:443" -> "127.0.0.1:8443"). TLS stays verified either way.
struct TestTransport {
    std::optional<std::filesystem::path> ca_file;
    std::map<std::string, std::string> connect_to;
    // A shorter stall window than kLowSpeedTime, so a test of a stalled service ends quickly.
    std::optional<std::chrono::seconds> low_speed_time;
};

class LoggingHttpClient final : public HttpClient {
public:
    static constexpr std::string_view kTarget = "http_client::logging";
    static constexpr std::chrono::seconds kConnectTimeout{30};
    // Progress, not time: an exchange during which fewer than kLowSpeedBytes go either way (answer head
    // and body received, request body sent) within kLowSpeedTime fails with stalled_text(); one that
    // keeps moving takes as long as it needs. The window starts when the request is sent and again
    // each time a further kLowSpeedBytes have gone.
    static constexpr std::size_t kLowSpeedBytes = 1024;
    static constexpr std::chrono::seconds kLowSpeedTime{30};
    // An answer read whole (no BodySink) larger than this fails without being read further.
    static constexpr std::size_t kMaxBufferedBody = std::size_t{64} << 20;
    static constexpr int kMaxRedirects = 10;

    explicit LoggingHttpClient(std::string user_agent);
    LoggingHttpClient(std::string user_agent, TestTransport transport);
    ~LoggingHttpClient() override;

    core::executor::Task<Result> execute(Request request, BodySink sink = {}) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// "the service stalled: it sent less than 1 KiB in 30 s" for a stall window of 30 s.
std::string stalled_text(std::chrono::seconds window);

// Debug renderings used in the log fields (sensitive values masked).
std::string debug_request(const Request& request);
std::string debug_response(const Response& response);

}  // namespace http_client
