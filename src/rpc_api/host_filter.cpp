/*
 * Reduces a request's Origin header or target to the lower-case host of the calling site, and
 * decides whether a guarded method may run for that site. With the filter on and the method not
 * open, check hands over to approve, which looks the host up in the settings store, asks in a
 * dialog when it is not listed and tries to save a yes. trusts and answer_lists foretell parts of
 * that outcome without asking anyone. The loopback checks work on their text alone.
 */
#include "rpc_api/host_filter.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "foundation/debug.hpp"
#include "language/language.hpp"
#include "telemetry/telemetry.hpp"
#include "user_settings/trusted_host.hpp"
#include "user_settings/user_settings_store.hpp"

namespace rpc_api {

namespace {

// An empty string passes, which is how an empty Origin header reaches the opaque case in
// call_site_from.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
    return true;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The host and port of an absolute-form request target ("http://user@host:port/path"), if it has one.
std::optional<std::string_view> target_authority(std::string_view target) {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos || target.empty() || target.front() == '/') return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return rest;
}

// Its host alone.
std::optional<std::string_view> target_authority_host(std::string_view target) {
    auto authority = target_authority(target);
    if (!authority) return std::nullopt;
    std::string_view rest = *authority;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    }
    return rest.substr(0, rest.find(':'));
}

}  // namespace

CallSite call_site_from(const std::vector<std::string_view>& origin_headers, std::string_view target) {
    std::string_view candidate;
    bool from_origin = false;
    if (origin_headers.size() == 1 && visible_ascii(origin_headers.front())) {
        candidate = origin_headers.front();
        from_origin = true;
    } else if (auto host = target_authority_host(target)) {
        candidate = *host;
    } else {
        candidate = "127.0.0.1";
    }
    CallSite site;
    // A page whose origin is opaque cannot be told apart from any other such page.
    site.opaque = from_origin && (candidate.empty() || lower_ascii(candidate) == "null");
    std::string_view s = candidate;
    if (auto p = s.rfind("://"); p != std::string_view::npos) s = s.substr(p + 3);
    // A bracketed IPv6 literal keeps its brackets; anything else is cut at its first ":".
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close != std::string_view::npos) s = s.substr(0, close + 1);
    } else {
        s = s.substr(0, s.find(':'));
    }
    s = s.substr(0, s.find('/'));
    site.host = lower_ascii(s);
    return site;
}

bool is_loopback_host_header(std::string_view host) {
    std::string h = lower_ascii(host);
    std::string_view name = h;
    std::string_view port;
    if (!name.empty() && name.front() == '[') {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        port = name.substr(close + 1);
        name = name.substr(0, close + 1);
    } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
        // The port keeps its colon, so "localhost:" leaves ":" and is refused as too short, while
        // "localhost:8080" passes. An unbracketed "::1" leaves an empty name and is refused too.
        port = name.substr(colon);
        name = name.substr(0, colon);
    }
    if (!port.empty()) {
        if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
        for (char c : port.substr(1))
            if (c < '0' || c > '9') return false;
    }
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool is_loopback_target(std::string_view target) {
    auto authority = target_authority(target);
    return !authority || is_loopback_host_header(*authority);
}

Task<std::optional<ErrorObject>> HostFilter::check(const MethodOptions& method, const CallSite& site) const {
    if (!enabled_ || method.open) co_return std::nullopt;
    co_return co_await approve(site);
}

bool HostFilter::trusts(const CallSite& site) const {
    // Same order as in check and approve: a switched-off filter passes even an opaque site, and a
    // missing application or store counts as not trusted.
    if (!enabled_) return true;
    if (site.opaque) return false;
    auto app = app_.lock();
    if (!app) return false;
    auto store = app->global<user_settings::UserSettingsStore>();
    return store && (*store)->is_trusted_host(site.host);
}

bool HostFilter::answer_lists(const CallSite& site) const {
    // Runs the same validation that approve applies before saving; the save itself can still fail.
    return !site.opaque && user_settings::validate_trusted_host_entry(site.host).has_value();
}

Task<std::optional<ErrorObject>> HostFilter::approve(CallSite site) const {
    // A sandboxed or opaque origin could be any page: refused without asking, never saved.
    if (site.opaque) co_return RpcError::host_denied().to_error_object();
    // This strong reference keeps the application alive while the coroutine is suspended in the
    // dialog or the save.
    auto app = app_.lock();
    if (!app) co_return RpcError::host_denied().to_error_object();
    auto store = user_settings::UserSettingsStore::global(*app);
    if (store->is_trusted_host(site.host)) co_return std::nullopt;

    std::string message(language::translate(kConsentMessage));
    const std::string replacement = "\n\n" + site.host;
    // The search resumes behind the inserted text, so a host that itself contains "%{origin}" is
    // not expanded again without end. The 9 is the length of that placeholder.
    for (auto at = message.find("%{origin}"); at != std::string::npos; at = message.find("%{origin}", at + replacement.size()))
        message.replace(at, 9, replacement);
    core::MessageButtons buttons;
    buttons.kind = core::MessageButtons::Kind::YesNo;
    auto answer = co_await app->show_message_dialog(core::MessageKind::Info, std::string(kConsentTitle), std::move(message),
                                                    std::move(buttons));
    // Two levels: no value is reported as a dialog already open, a value of false as the user's
    // refusal.
    if (!answer) co_return RpcError::dialog_already_open().to_error_object();
    if (!*answer) co_return RpcError::host_denied().to_error_object();

    auto entry = user_settings::validate_trusted_host_entry(site.host);
    // The yes still holds for this call when the host cannot be an entry or the save below fails.
    // Both are only logged, and without a stored entry the answer does not spare a later call the
    // question.
    if (!entry) {
        std::string quoted;
        foundation::debug::quoted(quoted, entry.error());
        OV_ERROR(kHostFilterTarget, fmt::format("Failed to parse approved host as pattern: {}", quoted));
        co_return std::nullopt;
    }
    auto saved = co_await store->add_trusted_host(std::move(*entry));
    if (!saved) OV_ERROR(kHostFilterTarget, fmt::format("Failed to save allowed website: {}", saved.error().long_form()));
    co_return std::nullopt;
}

}  // namespace rpc_api
