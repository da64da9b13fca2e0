#include <curl/curl.h>
#include <sys/socket.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "foundation/utf8.hpp"
#include "http_client/http_client.hpp"
#include "http_client/url_password.hpp"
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

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A URL read by libcurl's own parser with the flags it reads CURLOPT_URL with (a text without "scheme:/"
// gets a guessed scheme): what is compared and shown is what is sent. A user name holding "@" (a mail
// address) is read as a browser reads it, the host after the last "@", where libcurl would refuse it;
// backslashes after a special scheme are the slashes a browser reads ("https:\\\\h").
std::expected<CurlUrl, std::string> curl_url_of(const std::string& written) {
    const std::string url = user_at_signs_encoded(with_special_slashes(written));
    CurlUrl u(curl_url());
    if (!u) return std::unexpected(std::string("out of memory"));
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    return u;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}


// The bytes in `charset` as UTF-8, in pieces through a small buffer: a first pass counts the text's
// length, a second writes it into a string of exactly that size, so a large answer costs its own
// size and its text's, never a multiple of it. None when ICU does not know the charset.
std::optional<std::string> converted_to_utf8(std::string_view bytes, const std::string& charset) {
    struct Closer {
        void operator()(UConverter* c) const { ucnv_close(c); }
    };
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, Closer> from(ucnv_open(charset.c_str(), &status));
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<UConverter, Closer> to(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status)) return std::nullopt;
    std::array<char, 64 * 1024> piece;
    std::array<UChar, 16 * 1024> pivot;
    const auto pass = [&](std::string* out) -> std::optional<std::size_t> {
        ucnv_reset(from.get());
        ucnv_reset(to.get());
        const char* source = bytes.data();
        UChar* pivot_source = pivot.data();
        UChar* pivot_target = pivot.data();
        std::size_t length = 0;
        bool reset = true;
        while (true) {
            char* target = piece.data();
            UErrorCode err = U_ZERO_ERROR;
            ucnv_convertEx(to.get(), from.get(), &target, piece.data() + piece.size(), &source,
                           bytes.data() + bytes.size(), pivot.data(), &pivot_source, &pivot_target,
                           pivot.data() + pivot.size(), reset, true, &err);
            reset = false;
            const auto n = static_cast<std::size_t>(target - piece.data());
            length += n;
            if (out) out->append(piece.data(), n);
            if (err == U_BUFFER_OVERFLOW_ERROR) continue;
            if (U_FAILURE(err)) return std::nullopt;
            return length;
        }
    };
    const auto length = pass(nullptr);
    if (!length) return std::nullopt;
    std::string out;
    out.reserve(*length);
    if (!pass(&out)) return std::nullopt;
    return out;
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
    // An unknown charset reads as UTF-8.
    auto converted = converted_to_utf8(body, charset);
    if (!converted) return foundation::lossy_utf8(body);
    if (!foundation::valid_utf8(*converted)) return foundation::lossy_utf8(std::move(*converted));
    return std::move(*converted);
}

// ------------------------------------------------------------------ renderings

std::string url_for_display(std::string_view url) {
    // A password any reader of the address finds goes first, also where libcurl and the reading below see
    // a path ("///bob:pw@host"); the address given back holds none for any of them.
    if (auto taken = take_url_password(url)) return url_for_display(taken->url);
    // Then as libcurl reads it, since that is what it sends: odd spellings such as "http:///:pw@host"
    // or "http:/user:pw@host" carry user information for libcurl that other parsers do not see.
    if (auto sent = curl_url_of(std::string(url))) {
        const bool has_user_info = url_part(sent->get(), CURLUPART_USER) || url_part(sent->get(), CURLUPART_PASSWORD) ||
                                   url_part(sent->get(), CURLUPART_OPTIONS);
        if (has_user_info) {
            curl_url_set(sent->get(), CURLUPART_USER, nullptr, 0);
            curl_url_set(sent->get(), CURLUPART_PASSWORD, nullptr, 0);
            curl_url_set(sent->get(), CURLUPART_OPTIONS, nullptr, 0);
            return url_part(sent->get(), CURLUPART_URL).value_or(std::string());
        }
    }
    auto u = boost::urls::parse_uri_reference(url);
    // With an authority, a port of digits and a path after it that starts with "/" ("http://bob:pa/ss@host/"
    // would read as host "bob" and more); without one, no "@" at all ("bob:secret@host" reads as scheme "bob").
    const auto authority_ok = [&] {
        const std::string_view port = u->port();
        const std::string_view path = u->encoded_path();
        return port.find_first_not_of("0123456789") == std::string_view::npos && (path.empty() || path.front() == '/');
    };
    const bool readable = u && (u->has_authority() ? authority_ok() : url.find('@') == std::string_view::npos);
    if (readable) {
        if (!u->has_userinfo()) return std::string(url);
        boost::urls::url shown(*u);
        shown.remove_userinfo();
        return std::string(shown.buffer());
    }
    // Not such a URL: whatever could be user information goes, even if more goes with it. Its end is
    // read as the entry check reads it (a password may hold "?" or "#": "http://bob:pa#ss@host").
    const auto parts = address_parts(url);
    if (!parts || !parts->at) return std::string(url);
    return std::string(url.substr(0, parts->from)) + std::string(url.substr(*parts->at + 1));
}

std::optional<std::string> unsendable_url(const std::string& url) {
    auto sent = curl_url_of(url);
    if (!sent) return sent.error();
    // libcurl's own text of the address, the one it sends: its reader takes what the URI grammar
    // refuses (a bare "host:port", a user name holding "@" or letters past ASCII), the grammar checks
    // what it makes of it.
    const auto text = url_part(sent->get(), CURLUPART_URL);
    if (!text) return std::string("the address cannot be read");
    std::string ascii;
    for (unsigned char c : *text) {
        if (c < 0x80) ascii += static_cast<char>(c);
        else ascii += fmt::format("%{:02X}", c);
    }
    if (auto u = boost::urls::parse_uri(ascii); !u) return u.error().message();
    return std::nullopt;
}

std::string stalled_text(std::chrono::seconds window) {
    return fmt::format("the service stalled: it sent less than {} KiB in {} s", LoggingHttpClient::kLowSpeedBytes / 1024,
                       window.count());
}

std::string debug_request(const Request& r) {
    std::string h;
    for (const auto& x : r.headers) {
        if (!h.empty()) h += ", ";
        h += dq(x.name) + ": " + (x.sensitive ? std::string("Sensitive") : dq(x.value));
    }
    return fmt::format("Request {{ method: {}, url: {}, headers: {{{}}} }}", r.method, dq(url_for_display(r.uri)), h);
}

std::string debug_response(const Response& r) {
    std::string h;
    for (const auto& [n, v] : r.headers) {
        if (!h.empty()) h += ", ";
        h += dq(n) + ": " + (sensitive_response_header(n) ? std::string("Sensitive") : dq(v));
    }
    return fmt::format("Response {{ url: {}, status: {}, headers: {{{}}} }}", dq(url_for_display(r.url)), r.status, h);
}

// ------------------------------------------------------------------ HttpClient

namespace {
foundation::Error invalid_uri(const std::string& url, std::string_view why) {
    return foundation::Error(fmt::format("builder error for url ({})", url_for_display(url)),
                             foundation::Error(std::string(why)));
}
}  // namespace

std::shared_ptr<HttpClient> HttpClient::of(const core::AppState& app) {
    return std::dynamic_pointer_cast<HttpClient>(app.http_client());
}

core::executor::Task<Result> HttpClient::get(std::string url) {
    if (auto why = unsendable_url(url)) co_return std::unexpected(invalid_uri(url, *why));
    Request request;
    request.method = "GET";
    request.uri = std::move(url);
    co_return co_await execute(std::move(request));
}

core::executor::Task<Result> HttpClient::post_json(std::string url, std::string body) {
    if (auto why = unsendable_url(url)) co_return std::unexpected(invalid_uri(url, *why));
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

constexpr std::size_t kGrowInSteps = std::size_t{1} << 20;

bool redirect_status(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::string mib_text(std::size_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

// One request and its answer: one step of a redirect chain.
struct Exchange {
    CURL* curl = nullptr;
    const std::string* url = nullptr;
    BodySink* sink = nullptr;
    std::atomic<bool>* abandoned = nullptr;
    bool buffered = true;   // the body is kept in `response.body`
    bool has_body = true;   // false for HEAD
    Response response;
    bool head_reported = false;
    bool sink_stopped = false;
    bool redirect = false;   // the answer sends the request elsewhere: stopped after its head
    bool too_large = false;  // the buffered body would pass kMaxBufferedBody
    Clock::time_point start;
    std::optional<Clock::duration> head_elapsed;
    // Progress: bytes of the answer received (head and body), and where the stall window started.
    std::uint64_t received = 0;
    std::uint64_t mark_bytes = 0;
    Clock::time_point mark_time;
    Clock::duration stall_window{};
    bool stalled = false;  // fewer than kLowSpeedBytes went within the window

    void fill_head() {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        response.status = code;
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        response.url = effective ? effective : *url;
    }
    void report_head() {
        if (head_reported) return;
        head_reported = true;
        fill_head();
        if (!head_elapsed) head_elapsed = Clock::now() - start;
        if (sink && sink->on_head) sink->on_head(response);
    }
    std::string location;  // of a redirect answer
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    x->received += n;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer (100 Continue, proxy CONNECT): only the last one counts.
        x->response.headers.clear();
        x->head_elapsed.reset();
    } else if (line.empty()) {
        x->head_elapsed = Clock::now() - x->start;
        long code = 0;
        curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &code);
        if (auto location = x->response.header("location"); redirect_status(code) && location && !location->empty()) {
            // Nothing of a redirect's body is read; where it leads is checked before anything is sent there.
            x->redirect = true;
            x->location = std::move(*location);
            return 0;
        }
        if (x->buffered && x->has_body && code >= 200 && code != 204 && code != 304) {
            if (auto length = x->response.content_length()) {
                if (*length > LoggingHttpClient::kMaxBufferedBody) {
                    x->too_large = true;
                    return 0;
                }
                x->response.body.reserve(static_cast<std::size_t>(*length));
            }
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        x->response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    x->received += n;
    x->report_head();
    if (x->sink && x->sink->on_chunk) {
        if (!x->sink->on_chunk(std::string_view(data, n))) {
            x->sink_stopped = true;
            return 0;
        }
        return n;
    }
    std::string& body = x->response.body;
    if (n > LoggingHttpClient::kMaxBufferedBody - body.size()) {
        x->too_large = true;
        return 0;
    }
    // Past the first MiB the buffer goes straight to the limit: doubling would hold the old buffer
    // and a new one twice its size at once (pages not written to take no memory).
    if (body.size() + n > body.capacity() && body.size() + n > kGrowInSteps)
        body.reserve(LoggingHttpClient::kMaxBufferedBody);
    body.append(data, n);
    return n;
}

// Called while the exchange runs, at least about once a second when nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* x = static_cast<Exchange*>(user);
    if (x->abandoned->load()) return 1;
    const std::uint64_t moved = x->received + static_cast<std::uint64_t>(std::max<curl_off_t>(sent, 0));
    const auto now = Clock::now();
    if (moved - x->mark_bytes >= LoggingHttpClient::kLowSpeedBytes) {
        x->mark_bytes = moved;
        x->mark_time = now;
    } else if (now - x->mark_time >= x->stall_window) {
        x->stalled = true;
        return 1;
    }
    return 0;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Scheme, host and port (the scheme's default when none is written).
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
    std::string text() const { return fmt::format("{}://{}:{}", scheme, host, port); }
};

std::expected<Origin, std::string> origin_of(const std::string& url) {
    auto u = curl_url_of(url);
    if (!u) return std::unexpected(u.error());
    Origin o;
    o.scheme = lower(url_part(u->get(), CURLUPART_SCHEME).value_or(""));
    o.host = lower(url_part(u->get(), CURLUPART_HOST).value_or(""));
    o.port = url_part(u->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    return o;
}

// The user and password written in a URL, and the URL without them; they are handed to libcurl
// apart, for the request's own origin only.
struct Target {
    std::string url;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

Target split_user_info(const std::string& url) {
    Target t{with_special_slashes(url), std::nullopt, std::nullopt};
    auto u = curl_url_of(url);
    if (!u) return t;  // libcurl refuses it in the same words when it is sent
    t.user = url_part(u->get(), CURLUPART_USER, CURLU_URLDECODE);
    t.password = url_part(u->get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    if (!t.user && !t.password) return t;
    curl_url_set(u->get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u->get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u->get(), CURLUPART_OPTIONS, nullptr, 0);
    if (auto clean = url_part(u->get(), CURLUPART_URL)) t.url = std::move(*clean);
    return t;
}

bool names_credential(std::string_view header) {
    return iequals(header, "authorization") || iequals(header, "proxy-authorization") || iequals(header, "cookie");
}

// What a request must not hand to another origin: its sensitive headers, the user information of its
// URL, its body.
bool carries_credential(const Request& request, const Target& target) {
    if (target.user || target.password || !request.body.empty()) return true;
    for (const auto& h : request.headers)
        if (h.sensitive || names_credential(h.name)) return true;
    return false;
}

// One step: the method, the URL (without user information) and the body to send.
struct Step {
    std::string method;
    std::string url;
    bool with_body = false;
};

// libcurl makes its sockets without close-on-exec: a process the program starts while a request is
// open (the daemon, a helper, a browser) would keep that connection open for as long as it lives, so a
// refused or abandoned answer's server never sees it closed, and the child holds a connection it has
// no business with. Every socket is made close-on-exec from the start (no moment for a fork to see it).
curl_socket_t open_socket_cloexec(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

void configure(CURL* curl, LoggingHttpClient::Shared& shared, const Request& request, const Target& target, const Step& step,
               curl_slist* headers, Exchange& x, char* errbuf) {
    curl_easy_setopt(curl, CURLOPT_URL, step.url.c_str());
    if (target.user) curl_easy_setopt(curl, CURLOPT_USERNAME, target.user->c_str());
    if (target.password) curl_easy_setopt(curl, CURLOPT_PASSWORD, target.password->c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_SHARE, shared.share);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, shared.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (shared.transport.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, shared.transport.ca_file->c_str());
    if (shared.connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, shared.connect_to);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(LoggingHttpClient::kConnectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    // Redirects are followed by perform, one checked step at a time.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
    if (step.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (step.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, step.method.c_str());
    }
    if (step.with_body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
}

// Where a redirect answer leads, checked against the request's origin; the next step, or why it is refused.
std::expected<Step, std::string> next_step(const Step& step, long code, const std::string& location, const Origin& origin,
                                           bool stay_on_origin) {
    // Resolved against the step's address as libcurl resolves a Location it follows.
    auto resolved = curl_url_of(step.url);
    if (!resolved) return std::unexpected(fmt::format("the request's address cannot be read ({})", resolved.error()));
    const auto unreadable = [](std::string_view address) {
        return fmt::format("the answer redirects to an address that cannot be read ({})", url_for_display(address));
    };
    if (curl_url_set(resolved->get(), CURLUPART_URL, location.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return std::unexpected(unreadable(location));
    auto absolute = url_part(resolved->get(), CURLUPART_URL);
    if (!absolute) return std::unexpected(unreadable(location));
    Step next;
    next.url = split_user_info(*absolute).url;  // user information is only ever the request's own
    auto to = origin_of(next.url);
    if (!to) return std::unexpected(unreadable(next.url));
    // Checked at every step: a chain that has reached HTTPS does not leave it either.
    auto here = origin_of(step.url);
    if (here && here->scheme == "https" && to->scheme != "https")
        return std::unexpected(
            fmt::format("refused a redirect from HTTPS to {} ({})", to->scheme, url_for_display(next.url)));
    if (stay_on_origin && *to != origin)
        return std::unexpected(fmt::format("refused a redirect to another origin ({}): the request's credentials stay on {}",
                                           url_for_display(next.url), origin.text()));
    // 303 asks for a GET; a POST redirected by 301 or 302 becomes one, as browsers do. 307 and 308 repeat the request.
    next.method = step.method;
    next.with_body = step.with_body;
    if ((code == 303 && step.method != "HEAD") || ((code == 301 || code == 302) && step.method == "POST")) {
        next.method = "GET";
        next.with_body = false;
    }
    return next;
}

// Why the transport reached no server's answer, by libcurl's code; empty when it tells nothing of that.
std::string transport_tag(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return std::string(kUnreachedName);
        case CURLE_COULDNT_CONNECT: return std::string(kUnreachedRefused);
        case CURLE_OPERATION_TIMEDOUT: return std::string(kUnreachedTimedOut);
        case CURLE_PEER_FAILED_VERIFICATION: return std::string(kUnreachedCertificate);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING: return std::string(kUnreachedOther);
        default: return {};
    }
}

Result perform(LoggingHttpClient::Shared& shared, const Request& request, BodySink& sink, std::atomic<bool>& abandoned) {
    constexpr std::string_view kTarget = LoggingHttpClient::kTarget;
    const std::string shown = url_for_display(request.uri);
    if (auto why = unsendable_url(request.uri)) {
        foundation::Error error(fmt::format("builder error for url ({})", shown), foundation::Error(std::move(*why)));
        OV_INFO(kTarget, "Request sent", telemetry::display("request", fmt::format("Err({})", error.alternate())));
        const auto start = Clock::now();
        OV_ERROR(kTarget, "Request failed", telemetry::display("status", "None"),
                 telemetry::field("error", error.alternate()), telemetry::display("url", "None"),
                 telemetry::display("elapsed", elapsed_text(Clock::now() - start)));
        return std::unexpected(std::move(error));
    }

    const Target target = split_user_info(request.uri);
    const bool stay_on_origin = carries_credential(request, target);
    auto origin = origin_of(target.url);

    curl_slist* headers = nullptr;
    // libcurl drops a header written "Name:"; "Name;" sends it with an empty value.
    for (const auto& h : request.headers)
        headers = curl_slist_append(headers, (h.value.empty() ? h.name + ";" : h.name + ": " + h.value).c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
        headers = curl_slist_append(headers, "Expect:");

    OV_INFO(kTarget, "Request sent", telemetry::display("request", debug_request(request)));
    const auto stall_window = shared.transport.low_speed_time.value_or(LoggingHttpClient::kLowSpeedTime);
    const auto start = Clock::now();
    Step step{request.method, target.url, !request.body.empty() || request.method == "POST"};
    std::optional<Response> answer;
    std::string failure;     // why the request failed, when it did
    long failed_status = 0;  // the status of the answer it failed on, when there was one
    std::string failure_tag; // why no server answered, when the transport tells (unreached_of)
    for (int redirects = 0;; ++redirects) {
        CURL* curl = curl_easy_init();
        if (!curl) {
            failure = "Failed to create an HTTP request handle";
            break;
        }
        Exchange x;
        x.curl = curl;
        x.url = &step.url;
        x.sink = &sink;
        x.abandoned = &abandoned;
        x.buffered = !(sink.on_chunk);
        x.has_body = step.method != "HEAD";
        x.start = start;
        x.stall_window = stall_window;
        char errbuf[CURL_ERROR_SIZE] = {0};
        configure(curl, shared, request, target, step, headers, x, errbuf);
        x.mark_time = Clock::now();
        const CURLcode rc = curl_easy_perform(curl);
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (abandoned.load()) {
            curl_easy_cleanup(curl);
            break;
        }
        if (x.redirect && !request.follow_redirects) {
            // The redirect itself is the answer: nothing goes where it leads.
            x.report_head();
            OV_INFO(kTarget, "Response received", telemetry::display("response", debug_response(x.response)),
                    telemetry::display("elapsed", elapsed_text(*x.head_elapsed)));
            answer = std::move(x.response);
            curl_easy_cleanup(curl);
            break;
        }
        if (x.redirect) {
            std::expected<Step, std::string> next = std::unexpected(std::string());
            if (redirects == LoggingHttpClient::kMaxRedirects) {
                next = std::unexpected(fmt::format("too many redirects (more than {})", LoggingHttpClient::kMaxRedirects));
            } else if (!origin) {
                next = std::unexpected(fmt::format("the request's address cannot be read ({})", origin.error()));
            } else {
                next = next_step(step, code, x.location, *origin, stay_on_origin);
            }
            curl_easy_cleanup(curl);
            if (!next) {
                failure = std::move(next.error());
                failed_status = code;
                break;
            }
            step = std::move(*next);
            continue;
        }
        if (rc != CURLE_OK) {
            failure = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            failure_tag = transport_tag(rc);
            if (x.sink_stopped) failure = "body consumer stopped";
            if (x.stalled) {
                failure = stalled_text(stall_window);
                failure_tag = std::string(kUnreachedTimedOut);
            }
            if (x.too_large)
                failure = fmt::format("the answer is larger than the limit of {} for an answer read whole",
                                      mib_text(LoggingHttpClient::kMaxBufferedBody));
            if (x.head_reported || x.too_large) failed_status = code;
            // An answer had begun: the server was reached.
            if (x.head_reported || x.too_large || x.sink_stopped) failure_tag.clear();
            curl_easy_cleanup(curl);
            break;
        }
        x.report_head();
        OV_INFO(kTarget, "Response received", telemetry::display("response", debug_response(x.response)),
                telemetry::display("elapsed", elapsed_text(*x.head_elapsed)));
        answer = std::move(x.response);
        curl_easy_cleanup(curl);
        break;
    }
    curl_slist_free_all(headers);

    // The caller went away: nothing more is logged.
    if (abandoned.load()) return std::unexpected(foundation::Error("request abandoned"));
    if (answer) return std::move(*answer);
    foundation::Error error(fmt::format("error sending request for url ({})", shown),
                            foundation::Error(failure).tagged(std::move(failure_tag)));
    OV_ERROR(kTarget, "Request failed",
             telemetry::display("status", failed_status ? fmt::format("Some({})", failed_status) : std::string("None")),
             telemetry::field("error", error.alternate()), telemetry::display("url", fmt::format("Some({})", dq(shown))),
             telemetry::display("elapsed", elapsed_text(Clock::now() - start)));
    return std::unexpected(std::move(error));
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
