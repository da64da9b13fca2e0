#include <curl/curl.h>
#include <unicode/ucnv.h>

#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "foundation/utf8.hpp"
#include "http_client/http_client.hpp"
#include "telemetry/telemetry.hpp"

namespace http_client {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::string dq(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Header values that carry credentials in answers; never logged.
bool sensitive_response_header(std::string_view name) {
    return iequals(name, "set-cookie") || iequals(name, "authorization") || iequals(name, "proxy-authenticate");
}

std::string elapsed_text(Clock::duration d) {
    return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

void ensure_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ------------------------------------------------------------------ Response

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    auto v = header("content-length");
    if (!v) return std::nullopt;
    auto t = trim(*v);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
    return n;
}

std::string Response::text() const {
    std::string charset;
    if (auto ct = header("content-type")) {
        std::string_view rest = *ct;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            auto part = trim(rest.substr(0, semi));
            if (part.size() > 8 && iequals(part.substr(0, 8), "charset=")) {
                auto v = trim(part.substr(8));
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                charset = std::string(v);
            }
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    if (charset.empty() || iequals(charset, "utf-8") || iequals(charset, "utf8")) return foundation::lossy_utf8(body);
    UErrorCode status = U_ZERO_ERROR;
    std::string out(body.size() * 4 + 16, '\0');
    int32_t n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                             static_cast<int32_t>(body.size()), &status);
    // An unknown charset reads as UTF-8.
    if (U_FAILURE(status)) return foundation::lossy_utf8(body);
    out.resize(static_cast<std::size_t>(n));
    return foundation::lossy_utf8(std::move(out));
}

// ------------------------------------------------------------------ renderings

std::string debug_request(const Request& r) {
    std::string h;
    for (const auto& x : r.headers) {
        if (!h.empty()) h += ", ";
        h += dq(x.name) + ": " + (x.sensitive ? std::string("Sensitive") : dq(x.value));
    }
    return fmt::format("Request {{ method: {}, url: {}, headers: {{{}}} }}", r.method, dq(r.uri), h);
}

std::string debug_response(const Response& r) {
    std::string h;
    for (const auto& [n, v] : r.headers) {
        if (!h.empty()) h += ", ";
        h += dq(n) + ": " + (sensitive_response_header(n) ? std::string("Sensitive") : dq(v));
    }
    return fmt::format("Response {{ url: {}, status: {}, headers: {{{}}} }}", dq(r.url), r.status, h);
}

// ------------------------------------------------------------------ HttpClient

namespace {
foundation::Error invalid_uri(const std::string& url, std::string_view why) {
    return foundation::Error(fmt::format("builder error for url ({})", url), foundation::Error(std::string(why)));
}
}  // namespace

std::shared_ptr<HttpClient> HttpClient::of(const core::AppState& app) {
    return std::dynamic_pointer_cast<HttpClient>(app.http_client());
}

core::executor::Task<Result> HttpClient::get(std::string url) {
    if (auto u = boost::urls::parse_uri_reference(url); !u) co_return std::unexpected(invalid_uri(url, u.error().message()));
    Request request;
    request.method = "GET";
    request.uri = std::move(url);
    co_return co_await execute(std::move(request));
}

core::executor::Task<Result> HttpClient::post_json(std::string url, std::string body) {
    if (auto u = boost::urls::parse_uri_reference(url); !u) co_return std::unexpected(invalid_uri(url, u.error().message()));
    Request request;
    request.method = "POST";
    request.uri = std::move(url);
    request.headers.push_back(Header{"Content-Type", "application/json", false});
    request.body = std::move(body);
    co_return co_await execute(std::move(request));
}

// ------------------------------------------------------------------ LoggingHttpClient

struct LoggingHttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::string user_agent;
    TestTransport transport;
    curl_slist* connect_to = nullptr;

    ~Shared() {
        if (share) curl_share_cleanup(share);
        if (connect_to) curl_slist_free_all(connect_to);
    }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<LoggingHttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<LoggingHttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

struct Exchange {
    CURL* curl = nullptr;
    const Request* request = nullptr;
    BodySink* sink = nullptr;
    std::atomic<bool>* abandoned = nullptr;
    Response response;
    bool head_reported = false;
    bool sink_stopped = false;
    Clock::time_point start;
    std::optional<Clock::duration> head_elapsed;

    void fill_head() {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        response.status = code;
        char* url = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
        response.url = url ? url : request->uri;
    }
    void report_head() {
        if (head_reported) return;
        head_reported = true;
        fill_head();
        if (!head_elapsed) head_elapsed = Clock::now() - start;
        if (sink && sink->on_head) sink->on_head(response);
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer (redirect, 100 Continue, proxy CONNECT): only the last one counts.
        x->response.headers.clear();
        x->head_elapsed.reset();
    } else if (line.empty()) {
        x->head_elapsed = Clock::now() - x->start;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        x->response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    x->report_head();
    if (x->sink && x->sink->on_chunk) {
        if (!x->sink->on_chunk(std::string_view(data, n))) {
            x->sink_stopped = true;
            return 0;
        }
        return n;
    }
    x->response.body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    return x->abandoned->load() ? 1 : 0;
}

Result perform(LoggingHttpClient::Shared& shared, const Request& request, BodySink& sink, std::atomic<bool>& abandoned) {
    constexpr std::string_view kTarget = LoggingHttpClient::kTarget;
    auto parsed = boost::urls::parse_uri(request.uri);
    if (!parsed) {
        foundation::Error error(fmt::format("builder error for url ({})", request.uri),
                                foundation::Error(parsed.error().message()));
        OV_INFO(kTarget, "Request sent", telemetry::display("request", fmt::format("Err({})", error.alternate())));
        const auto start = Clock::now();
        OV_ERROR(kTarget, "Request failed", telemetry::display("status", "None"),
                 telemetry::field("error", error.alternate()), telemetry::display("url", "None"),
                 telemetry::display("elapsed", elapsed_text(Clock::now() - start)));
        return std::unexpected(std::move(error));
    }

    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(foundation::Error("Failed to create an HTTP request handle"));
    Exchange x;
    x.curl = curl;
    x.request = &request;
    x.sink = &sink;
    x.abandoned = &abandoned;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
        headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.uri.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_SHARE, shared.share);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, shared.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (shared.transport.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, shared.transport.ca_file->c_str());
    if (shared.connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, shared.connect_to);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(LoggingHttpClient::kConnectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, LoggingHttpClient::kLowSpeedBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(LoggingHttpClient::kLowSpeedTime.count()));
    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() || request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }

    OV_INFO(kTarget, "Request sent", telemetry::display("request", debug_request(request)));
    x.start = Clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    const auto end = Clock::now();

    Result result;
    if (abandoned.load()) {
        // The caller went away: nothing more is logged.
        result = std::unexpected(foundation::Error("request abandoned"));
    } else if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (x.sink_stopped) detail = "body consumer stopped";
        foundation::Error error(fmt::format("error sending request for url ({})", request.uri), foundation::Error(detail));
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        OV_ERROR(kTarget, "Request failed",
                 telemetry::display("status", x.head_reported && code ? fmt::format("Some({})", code) : std::string("None")),
                 telemetry::field("error", error.alternate()), telemetry::display("url", fmt::format("Some({})", dq(request.uri))),
                 telemetry::display("elapsed", elapsed_text(end - x.start)));
        result = std::unexpected(std::move(error));
    } else {
        x.report_head();
        OV_INFO(kTarget, "Response received", telemetry::display("response", debug_response(x.response)),
                telemetry::display("elapsed", elapsed_text(*x.head_elapsed)));
        result = std::move(x.response);
    }
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return result;
}

// Marks the exchange abandoned when the awaiting task goes away before it completes.
struct AbandonGuard {
    std::shared_ptr<std::atomic<bool>> flag;
    bool done = false;
    ~AbandonGuard() {
        if (!done) flag->store(true);
    }
};

}  // namespace

LoggingHttpClient::LoggingHttpClient(std::string user_agent) : LoggingHttpClient(std::move(user_agent), TestTransport{}) {}

LoggingHttpClient::LoggingHttpClient(std::string user_agent, TestTransport transport) : shared_(std::make_shared<Shared>()) {
    ensure_global_init();
    shared_->user_agent = std::move(user_agent);
    shared_->transport = std::move(transport);
    for (const auto& [from, to] : shared_->transport.connect_to)
        shared_->connect_to = curl_slist_append(shared_->connect_to, (from + ":" + to).c_str());
    shared_->share = curl_share_init();
    if (shared_->share) {
        curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, lock_share);
        curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
        curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
}

LoggingHttpClient::~LoggingHttpClient() = default;

core::executor::Task<Result> LoggingHttpClient::execute(Request request, BodySink sink) {
    auto shared = shared_;
    AbandonGuard guard{std::make_shared<std::atomic<bool>>(false)};
    auto flag = guard.flag;
    auto job = [shared, request = std::move(request), sink = std::move(sink), flag]() mutable {
        return perform(*shared, request, sink, *flag);
    };
    Result result = co_await core::executor::run_blocking(std::move(job));
    guard.done = true;
    co_return result;
}

}  // namespace http_client
