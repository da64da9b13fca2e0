// The refusal of a password in an account's address against every other reading of it: whenever
// libcurl, with the flags a request's URL is read with, would send a password (or a user name holding
// ':', whose rest the server takes for one) for the address, as written or as the page trims it, and
// with each path the service clients put after it; whenever the program's reading of it as a URI
// reference finds user information with a password; and whenever a browser (the window) reading it
// as a URL, alone or against a page of a special scheme, finds one, and whenever a person reading it
// finds one (after any scheme and slashes; a password holding "/", "?", "#" or "@"), the refusal fires. What
// it gives back is clean for every reading: no request sends a password for it and no reader finds one.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include "http_client/url_password.hpp"

namespace {

// The user information a request for `url` sends: a password, or a user holding ':'.
bool sends_a_password(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) std::abort();
    bool sends = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(u, CURLUPART_PASSWORD, &text, CURLU_URLDECODE) == CURLUE_OK && text) sends = true;
        curl_free(text);
        text = nullptr;
        if (curl_url_get(u, CURLUPART_USER, &text, CURLU_URLDECODE) == CURLUE_OK && text &&
            std::string_view(text).find(':') != std::string_view::npos)
            sends = true;
        curl_free(text);
    }
    curl_url_cleanup(u);
    return sends;
}

// The page's trim (JavaScript's String.prototype.trim) of the ASCII white space at either end.
std::string page_trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// What the service clients and the token refresh put after an account's address.
constexpr std::string_view kPaths[] = {"", "/api/v5", "/auth/token", "/api/v1/users/me", "/api/v5/inbox_all/packages?limit=50"};

// A request is made of the address with the backslashes after a special scheme written as slashes,
// as a browser reads them ("https:\\bob@h" is "https://bob@h").
std::string slashed(std::string text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return text;
    std::string scheme = text.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp" && scheme != "file")
        return text;
    for (std::size_t i = colon + 1; i < text.size() && (text[i] == '/' || text[i] == '\\'); ++i) text[i] = '/';
    return text;
}

bool any_request_sends(const std::string& address) {
    for (const std::string& text : {slashed(address), page_trimmed(address)})
        for (auto path : kPaths)
            if (sends_a_password(slashed(text) + std::string(path))) return true;
    return false;
}

// What a reader finds as user information: a password, or a user name holding ':' once decoded.
bool holds_password(const std::string& user, bool password) {
    if (password) return true;
    for (std::size_t i = 0; i + 2 < user.size(); ++i)
        if (user[i] == '%' && user[i + 1] == '3' && (user[i + 2] == 'A' || user[i + 2] == 'a')) return true;
    return user.find(':') != std::string::npos;
}

// The program's reading of the address as a URI reference.
bool reference_holds_password(const std::string& text) {
    auto u = boost::urls::parse_uri_reference(text);
    return u && u->has_userinfo() && holds_password(std::string(u->encoded_user()), u->has_password());
}

// The URL standard's basic URL parser, state by state, from the start up to the host: whether the
// user information it takes holds a password. `base_scheme`: the scheme of the page the text is read
// against (a special one, not a file URL), or none.
bool browser_holds_password(std::string_view raw, std::optional<std::string_view> base_scheme) {
    const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    const auto is_special = [](std::string_view s) {
        return s == "ftp" || s == "http" || s == "https" || s == "ws" || s == "wss" || s == "file";
    };
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    enum class State {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
        SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority,
    };
    State state = State::SchemeStart;
    std::string buffer, scheme, user;
    bool special = false, at_sign_seen = false, password_token_seen = false;
    const std::size_t end = input.size();
    for (std::ptrdiff_t p = 0;; ++p) {
        const bool eof = static_cast<std::size_t>(p) >= end;
        const char c = eof ? '\0' : input[static_cast<std::size_t>(p)];
        const auto remaining_starts = [&](char x) { return static_cast<std::size_t>(p) + 1 < end && input[static_cast<std::size_t>(p) + 1] == x; };
        switch (state) {
            case State::SchemeStart:
                if (!eof && alpha(c)) {
                    buffer += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;
            case State::Scheme:
                if (!eof && (alpha(c) || digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                } else if (c == ':' && !eof) {
                    scheme = std::exchange(buffer, std::string());
                    special = is_special(scheme);
                    if (scheme == "file") return false;
                    if (special && base_scheme && *base_scheme == scheme) state = State::SpecialRelativeOrAuthority;
                    else if (special) state = State::SpecialAuthoritySlashes;
                    else if (remaining_starts('/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else return false;  // an opaque path
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    p = -1;
                }
                break;
            case State::NoScheme:
                if (!base_scheme) return false;
                scheme = std::string(*base_scheme);
                special = true;
                state = State::Relative;
                --p;
                break;
            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/' && !eof) state = State::Authority;
                else return false;
                break;
            case State::Relative:
                if (!eof && (c == '/' || (special && c == '\\'))) state = State::RelativeSlash;
                else return false;
                break;
            case State::RelativeSlash:
                if (!eof && special && (c == '/' || c == '\\')) state = State::SpecialAuthorityIgnoreSlashes;
                else if (!eof && c == '/') state = State::Authority;
                else return false;
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts('/')) ++p;
                else --p;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (eof || (c != '/' && c != '\\')) {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::Authority:
                if (!eof && c == '@') {
                    if (at_sign_seen) buffer = "%40" + buffer;
                    at_sign_seen = true;
                    for (char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        if (!password_token_seen) user += b;
                    }
                    buffer.clear();
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    return at_sign_seen && holds_password(user, password_token_seen);
                } else {
                    buffer += c;
                }
                break;
        }
    }
}

// A ':' at `i`, written or percent-encoded: its length, else 0.
std::size_t colon_at(std::string_view text, std::size_t i) {
    if (text[i] == ':') return 1;
    if (text[i] == '%' && i + 2 < text.size() && text[i + 1] == '3' && (text[i + 2] | 0x20) == 'a') return 3;
    return 0;
}

// A password as its owner typed it, read as a person reads the text, in one pass of its own (it shares
// no rule with the program's reading, so that a fault of one shows against the other): the authority
// starts after a scheme and the slashes or backslashes after it, after those starting a text without
// one, else at the start (a file URL has none). Walking on from there: an "@" before any "/", "?" or
// "#" makes what comes before the last such "@" the user information, and a ':' (or "%3A") in it a
// password. Otherwise the first ':' after the host's name (after the "]" closing a bracketed address
// when the authority opens with "[") starts a port, unless an "@" comes later and what follows the ':'
// up to the "/", "?" or "#" is not all digits, or is digits or nothing before "#", or nothing before
// "?" or "/": then a password has begun.
bool typed_holds_password(std::string_view text) {
    std::size_t from = 0;
    const auto scheme_end = text.find(':');
    const bool scheme = scheme_end != std::string_view::npos && scheme_end > 0 &&
                        std::isalpha(static_cast<unsigned char>(text[0])) &&
                        text.substr(0, scheme_end).find_first_not_of(
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == std::string_view::npos;
    if (scheme) {
        std::string lower(text.substr(0, scheme_end));
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "file") return false;
        const auto after = text.find_first_not_of("/\\", scheme_end + 1);
        const auto slashes_end = after == std::string_view::npos ? text.size() : after;
        from = slashes_end > scheme_end + 1 ? slashes_end : 0;
        // A special scheme written again after it, with its slashes ("http://http://bob:pw@h"): skipped.
        while (from > 0) {
            std::size_t k = from;
            while (k < text.size() && std::isalnum(static_cast<unsigned char>(text[k]))) ++k;
            std::string again(text.substr(from, k - from));
            for (char& c : again) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const bool special = again == "http" || again == "https" || again == "ws" || again == "wss" || again == "ftp" ||
                                 again == "file";
            if (!special || k + 1 >= text.size() || text[k] != ':' || (text[k + 1] != '/' && text[k + 1] != '\\')) break;
            from = std::min(text.find_first_not_of("/\\", k + 1), text.size());
        }
    } else {
        from = std::min(text.find_first_not_of("/\\"), text.size());
    }
    bool in_brackets = from < text.size() && text[from] == '[';
    std::size_t colon = std::string_view::npos, colon_length = 0, last_at = std::string_view::npos;
    std::size_t i = from;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/' || c == '?' || c == '#') break;
        if (c == '@') last_at = i;
        if (in_brackets) {
            in_brackets = c != ']';
            continue;
        }
        if (colon == std::string_view::npos && last_at == std::string_view::npos)
            if (const std::size_t n = colon_at(text, i)) {
                colon = i;
                colon_length = n;
            }
    }
    if (last_at != std::string_view::npos) {
        // A user is written: a ':' anywhere before the text's last "@" begins a password, past an IPv6
        // address in brackets just after the last "@" before the first "/", "?" or "#".
        const std::size_t text_last_at = text.rfind('@');
        for (std::size_t j = from; j < text_last_at; ++j) {
            if (j == last_at + 1 && text[j] == '[') {
                const std::size_t close = text.find(']', j);
                if (close != std::string_view::npos && close < text_last_at) {
                    j = close;
                    continue;
                }
            }
            if (colon_at(text, j)) return true;
        }
        return false;
    }
    if (colon == std::string_view::npos || i >= text.size()) return false;
    if (text.find('@', i) == std::string_view::npos) return false;
    bool digits = true;
    for (std::size_t j = colon + colon_length; j < i; ++j) digits = digits && text[j] >= '0' && text[j] <= '9';
    const bool nothing = colon + colon_length == i;
    return !digits || text[i] == '#' || (nothing && (text[i] == '?' || text[i] == '/'));
}

bool any_reader_finds(const std::string& address) {
    for (const std::string& text : {address, page_trimmed(address)}) {
        if (typed_holds_password(text)) return true;
        if (reference_holds_password(text)) return true;
        if (browser_holds_password(text, std::nullopt) || browser_holds_password(text, "http")) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string address(reinterpret_cast<const char*>(data), size);
    const auto taken = http_client::take_url_password(address);
    if ((any_request_sends(address) || any_reader_finds(address)) && !taken) std::abort();
    if (taken) {
        if (http_client::take_url_password(taken->url)) std::abort();
        if (any_request_sends(taken->url) || any_reader_finds(taken->url)) std::abort();
    }
    return 0;
}
