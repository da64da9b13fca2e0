#include "http_client/url_password.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace http_client {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::optional<std::string> part_of(CURLU* u, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
    return true;
}

// What Basic credentials built from the user and password carry after the first ':': what a server
// takes for the password.
std::optional<std::string> secret_of(const std::optional<std::string>& user, const std::optional<std::string>& password) {
    const std::string name = user.value_or("");
    const auto colon = name.find(':');
    if (!password && colon == std::string::npos) return std::nullopt;
    const std::string both = password ? name + ":" + *password : name;
    return both.substr(both.find(':') + 1);
}

// The first ':' of `text` from `from` on, written or percent-encoded ("%3A", "%3a"), and its length;
// npos when there is none. Where the user information's password starts, however its ':' is spelled.
std::pair<std::size_t, std::size_t> password_colon(std::string_view text, std::size_t from = 0) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == ':') return {i, 1};
        if (text[i] == '%' && i + 2 < text.size() && text[i + 1] == '3' && (text[i + 2] == 'A' || text[i + 2] == 'a'))
            return {i, 3};
    }
    return {std::string_view::npos, 0};
}

// The length of the scheme that starts the text (letters, digits, "+", "-", "." after a letter, then
// ":"); 0 without one.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    std::size_t end = 1;
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '+' || text[end] == '-' || text[end] == '.'))
        ++end;
    return end < text.size() && text[end] == ':' ? end : 0;
}

// One reading's find: the password and the address without it.
struct Found {
    std::string password;
    std::string without;
    bool at_in_userinfo = false;  // the user information read holds an "@" of its own ("alice:pa@ss@host")
};

// libcurl's reading of `text` (a C string: what follows a NUL is never read, as when the text is
// handed to libcurl). `added` is a prefix put in front for the reading, taken off the address given back.
std::optional<Found> curl_reading(const std::string& text, unsigned flags, std::string_view added = {}) {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
    auto user = part_of(u.get(), CURLUPART_USER, CURLU_URLDECODE);
    auto password = part_of(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    auto secret = secret_of(user, password);
    if (!secret) return std::nullopt;
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    if (user && user->empty()) {
        curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    } else if (user && user->find(':') != std::string::npos) {
        const std::string name = user->substr(0, user->find(':'));
        if (name.empty()) curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
        else curl_url_set(u.get(), CURLUPART_USER, name.c_str(), CURLU_URLENCODE);
    }
    auto rest = part_of(u.get(), CURLUPART_URL, 0);
    if (!rest) return Found{std::move(*secret), std::string()};
    if (!added.empty()) {
        if (rest->starts_with(added)) rest->erase(0, added.size());
    } else if (auto scheme = part_of(u.get(), CURLUPART_SCHEME, 0); scheme && !starts_with_nocase(text, *scheme + ":")) {
        // A guessed scheme: the address is given back as it was written, without one.
        if (rest->starts_with(*scheme + "://")) rest->erase(0, scheme->size() + 3);
    }
    return Found{std::move(*secret), std::move(*rest)};
}

// The standard reading (RFC 3986), with bytes past ASCII percent-encoded as a browser does first: of a
// URI, or of a URI reference (the program's reading of addresses it shows and requests, where a text
// starting "//" is a network path whose authority may hold user information).
enum class Grammar { Uri, Reference };
std::optional<Found> standard_reading(std::string_view text, std::string_view added = {}, Grammar grammar = Grammar::Uri) {
    std::string ascii(added);
    for (unsigned char c : text) {
        if (c < 0x80) ascii += static_cast<char>(c);
        else ascii += fmt::format("%{:02X}", c);
    }
    auto parsed = grammar == Grammar::Uri ? boost::urls::parse_uri(ascii) : boost::urls::parse_uri_reference(ascii);
    if (!parsed || !parsed->has_userinfo()) return std::nullopt;
    const std::string user = parsed->user();
    std::optional<std::string> password;
    if (parsed->has_password()) password = parsed->password();
    auto secret = secret_of(user, password);
    if (!secret) return std::nullopt;
    boost::urls::url rest(*parsed);
    rest.remove_password();
    if (const auto colon = user.find(':'); colon != std::string::npos && colon > 0) rest.set_user(user.substr(0, colon));
    else if (colon == 0 || user.empty()) rest.remove_userinfo();
    std::string out(rest.buffer());
    if (!added.empty() && out.starts_with(added)) out.erase(0, added.size());
    return Found{std::move(*secret), std::move(out)};
}

// The password of the user information text[from, at) that begins at `colon` (its ':' or "%3A", of
// `colon_length`), percent-decoded, and the address without it, the user name kept.
Found userinfo_reading(std::string_view text, std::size_t from, std::size_t at, std::size_t colon, std::size_t colon_length) {
    std::string password;
    const std::string_view rest = text.substr(colon + colon_length, at - colon - colon_length);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) && hex(rest[i + 2])) {
            password += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            password += rest[i];
        }
    }
    const std::string_view user = text.substr(from, colon - from);
    std::string without(text.substr(0, from));
    if (!user.empty()) {
        without += user;
        without += '@';
    }
    without += text.substr(at + 1);
    return Found{std::move(password), std::move(without), text.substr(from, at - from).find('@') != std::string_view::npos};
}

// The address as every reader in the program reads it (address_parts), for texts no parser reads
// (they are still kept and shown as written): the user information and its password where it holds one.
std::optional<Found> written_reading(std::string_view text) {
    const auto parts = address_parts(text);
    if (!parts || !parts->at || !parts->colon) return std::nullopt;
    return userinfo_reading(text, parts->from, *parts->at, *parts->colon, parts->colon_length);
}

// Characters the page's trim (and a browser reading a URL) drops at either end: ASCII controls and
// space, and the Unicode spaces, line separators and byte order mark, in UTF-8.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Invisible characters pasted with an address (a zero-width space, a word joiner): no person reads them
// as part of the scheme.
constexpr std::array<std::string_view, 2> kInvisible = {"\xE2\x80\x8B", "\xE2\x81\xA0"};

std::size_t space_at_start(std::string_view s) {
    if (s.empty()) return 0;
    if (static_cast<unsigned char>(s.front()) <= 0x20) return 1;
    if (s.starts_with(kByteOrderMark)) return kByteOrderMark.size();
    for (auto w : kWideSpaces)
        if (s.starts_with(w)) return w.size();
    for (auto w : kInvisible)
        if (s.starts_with(w)) return w.size();
    return 0;
}

std::size_t space_at_end(std::string_view s) {
    if (s.empty()) return 0;
    if (static_cast<unsigned char>(s.back()) <= 0x20) return 1;
    if (s.ends_with(kByteOrderMark)) return kByteOrderMark.size();
    for (auto w : kWideSpaces)
        if (s.ends_with(w)) return w.size();
    for (auto w : kInvisible)
        if (s.ends_with(w)) return w.size();
    return 0;
}

std::string trimmed(std::string_view s) {
    while (auto n = space_at_start(s)) s.remove_prefix(n);
    while (auto n = space_at_end(s)) s.remove_suffix(n);
    return std::string(s);
}

// The texts the address is read as: as written, trimmed, and trimmed without tabs and line breaks.
std::vector<std::string> spellings(std::string_view url) {
    std::vector<std::string> out{std::string(url)};
    const auto add = [&](std::string s) {
        for (const auto& o : out)
            if (o == s) return;
        out.push_back(std::move(s));
    };
    std::string t = trimmed(url);
    std::string joined;
    for (char c : t)
        if (c != '\t' && c != '\n' && c != '\r') joined += c;
    add(std::move(t));
    add(std::move(joined));
    return out;
}

// The text as the person sees it: without blanks and invisible characters at either end and tabs and
// line breaks inside, and with the backslashes after a special scheme written as the slashes a browser
// reads them as ("https:\\bob@host" is "https://bob@host"; libcurl would read "https" as the user).
std::string as_seen(std::string_view url) { return with_special_slashes(spellings(url).back()); }

// The first reading of the address that finds a password.
std::optional<Found> first_find(std::string_view url) {
    // User information holding an "@" of its own: the parsers split it at its first "@" and would leave
    // the rest of the password in the address ("alice:pa@ss@host" as user "alice", password "pa", host
    // "ss@host"), so the person's reading, up to the last "@", takes it out whole.
    for (const std::string& text : spellings(url))
        if (auto f = written_reading(text); f && f->at_in_userinfo) return f;
    constexpr unsigned kRequestFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
    for (const std::string& text : spellings(url)) {
        // The request's own reading first: its password is the one that would be sent.
        if (auto f = curl_reading(text, kRequestFlags)) return f;
        // With a path after it, as the service clients put one after the account's address.
        if (auto f = curl_reading(text + "/", kRequestFlags)) {
            if (f->without.ends_with('/') && !text.ends_with('/')) f->without.pop_back();
            return f;
        }
        const bool without_scheme = text.find("://") == std::string::npos;
        if (auto f = curl_reading(text, CURLU_NON_SUPPORT_SCHEME)) return f;
        if (without_scheme)
            if (auto f = curl_reading("http://" + text, CURLU_NON_SUPPORT_SCHEME, "http://")) return f;
        if (auto f = standard_reading(text)) return f;
        if (without_scheme) {
            for (std::string_view scheme : {"ssh://", "http://"})
                if (auto f = standard_reading(text, scheme)) return f;
        }
    }
    // What the readings above leave, the program's reading of a URI reference may still find: a network
    // path ("//user:pw@host/e").
    for (const std::string& text : spellings(url))
        if (auto f = standard_reading(text, {}, Grammar::Reference)) return f;
    for (const std::string& text : spellings(url))
        if (auto f = written_reading(text)) return f;
    return std::nullopt;
}

// Each reading takes out what it finds; what one leaves, another may still read as a password.
constexpr int kMaxRounds = 16;

}  // namespace

bool special_scheme(std::string_view scheme) {
    static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
    return std::ranges::any_of(kSpecial, [&](std::string_view s) {
        return s.size() == scheme.size() && starts_with_nocase(scheme, s);
    });
}

std::optional<std::size_t> written_authority_start(std::string_view text) {
    const auto slash = [](char c) { return c == '/' || c == '\\'; };
    const std::size_t scheme_end = scheme_length(text);
    if (scheme_end == 4 && starts_with_nocase(text, "file:")) return std::nullopt;  // a file URL holds no user information
    std::size_t from = scheme_end > 0 ? scheme_end + 1 : 0;
    const std::size_t slashes = from;
    while (from < text.size() && slash(text[from])) ++from;
    // A scheme not followed by a slash is no scheme to a person ("bob:pa#ss@host"): the text's start.
    if (scheme_end > 0 && from == slashes) return 0;
    // A special scheme written again ("http://http://bob@host", pasted after the field's own): the user
    // information follows the last.
    while (scheme_end > 0) {
        const std::size_t again = scheme_length(text.substr(from));
        if (again == 0 || !special_scheme(text.substr(from, again)) || from + again + 1 >= text.size() ||
            !slash(text[from + again + 1]))
            break;
        from += again + 1;
        while (from < text.size() && slash(text[from])) ++from;
    }
    return from;
}

namespace {

// The first ':' (or "%3A") of text[from, to) that a password begins with, past an IPv6 address in
// brackets that opens the host a browser reads (just after the "@" at `host_at`): "alice@[::1]/x@y"
// holds none, "alice@[:x]@h" does.
std::optional<std::pair<std::size_t, std::size_t>> userinfo_colon(std::string_view text, std::size_t from, std::size_t to,
                                                                   std::size_t host_at) {
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] == '[' && i == host_at + 1) {
            const std::size_t close = text.find(']', i);
            if (close != std::string_view::npos && close < to) {
                i = close;
                continue;
            }
        }
        if (text[i] == ':') return std::pair{i, std::size_t{1}};
        if (text[i] == '%' && i + 2 < to && text[i + 1] == '3' && (text[i + 2] == 'A' || text[i + 2] == 'a'))
            return std::pair{i, std::size_t{3}};
    }
    return std::nullopt;
}

// Whether a host and port text reads as one without a password: a host, then a port of digits or none.
bool host_and_port(std::string_view text) {
    std::size_t port = text.rfind(':');
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        port = close + 1 < text.size() && text[close + 1] == ':' ? close + 1 : std::string_view::npos;
        if (close + 1 < text.size() && port == std::string_view::npos) return false;
    }
    if (port == 0) return false;
    // A host's name: letters (any past ASCII), digits, ".", "-", "_", "~" ("corp.example%3apw" is none).
    const std::string_view name = text.substr(0, port);
    if (!text.starts_with('[') && !std::ranges::all_of(name, [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x80 || std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == '~';
        }))
        return false;
    if (port == std::string_view::npos) return !text.empty();
    return text.substr(port + 1).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<AddressParts> address_parts(std::string_view text) {
    const auto start = written_authority_start(text);
    if (!start) return std::nullopt;
    AddressParts p;
    p.from = *start;
    if (p.from > 0) p.scheme_end = scheme_length(text);
    p.special = p.scheme_end == 0 || special_scheme(text.substr(0, p.scheme_end));
    const std::size_t stop = std::min(text.find_first_of("/?#", p.from), text.size());
    const std::string_view head = text.substr(p.from, stop - p.from);
    std::size_t last_at = text.rfind('@');
    if (last_at != std::string_view::npos && last_at < p.from) last_at = std::string_view::npos;
    if (const std::size_t short_at = head.rfind('@'); short_at != std::string_view::npos) {
        // A user is written. A ':' anywhere before the text's last "@" begins a password, whatever it
        // holds ("alice@corp.example:pa#ss@host"); without one the user information ends where a
        // browser ends it, at the last "@" before the first "/", "?" or "#".
        if (const auto colon = userinfo_colon(text, p.from, last_at, p.from + short_at)) {
            p.at = last_at;
            std::tie(p.colon, p.colon_length) = *colon;
            p.ambiguous = last_at > stop && !userinfo_colon(text, p.from, p.from + short_at, p.from + short_at) &&
                          host_and_port(head.substr(short_at + 1));
        } else {
            p.at = p.from + short_at;
        }
    } else if (last_at != std::string_view::npos && last_at > stop) {
        // The only "@" comes after the first "/", "?" or "#". The colon of a port comes after an IPv6
        // address's closing bracket, in a host that opens with "["; a "]" elsewhere is a character of a
        // password ("alice:pa]ss#x@host").
        std::size_t host_end = 0;
        if (head.starts_with('[')) host_end = std::min(head.find(']'), head.size());
        if (const auto [colon, colon_length] = password_colon(head, host_end); colon != std::string_view::npos) {
            // Digits alone after it are a port where the "@" comes in a path or query ("host:8443/a@b");
            // before a "#", or nothing before a "?" or "/", they are what a password begins with
            // ("bob:2024#Summer@host"): the first of these is also a port and a fragment.
            const std::string_view after = head.substr(colon + colon_length);
            const bool digits = after.find_first_not_of("0123456789") == std::string_view::npos;
            const char next = text[stop];
            if (!digits || next == '#' || (after.empty() && (next == '?' || next == '/'))) {
                p.at = last_at;
                p.colon = p.from + colon;
                p.colon_length = colon_length;
                p.ambiguous = digits && !after.empty() && next == '#' && colon > 0 && colon_length == 1;
            }
        }
    }
    p.host = p.at ? *p.at + 1 : p.from;
    p.end = std::min(text.find_first_of(p.special ? "/?#\\" : "/?#", p.host), text.size());
    return p;
}

std::size_t written_authority_end(std::string_view text, std::size_t from) {
    from = std::min(from, text.size());
    const std::size_t stop = std::min(text.find_first_of("/?#", from), text.size());
    const auto parts = address_parts(text);
    if (parts && parts->from == from && parts->at && parts->colon && *parts->at >= stop) return *parts->at + 1;
    return stop;
}

std::string user_at_signs_encoded(std::string_view url) {
    const auto parts = address_parts(url);
    if (!parts || !parts->at) return std::string(url);
    const std::size_t from = parts->from;
    const std::size_t last = *parts->at;
    if (url.substr(from, last - from).find('@') == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, from));
    for (std::size_t i = from; i < last; ++i) {
        if (url[i] == '@') out += "%40";
        else out += url[i];
    }
    out += url.substr(last);
    return out;
}

std::string with_special_slashes(std::string_view url) {
    std::string text(url);
    const std::size_t scheme_end = scheme_length(text);
    if (scheme_end == 0 || !special_scheme(text.substr(0, scheme_end))) return text;
    for (std::size_t i = scheme_end + 1; i < text.size() && (text[i] == '/' || text[i] == '\\'); ++i) text[i] = '/';
    return text;
}

bool ambiguous_address(std::string_view url) {
    std::vector<std::string> texts = spellings(url);
    texts.push_back(as_seen(url));
    return std::ranges::any_of(texts, [](const std::string& t) {
        const auto parts = address_parts(t);
        return parts && parts->ambiguous;
    });
}

std::optional<std::string> look_alike_separator(std::string_view text) {
    // Compatibility forms of "@" and ":" (full-width, small, vertical): a host's reading folds them
    // into the characters they look like.
    static constexpr std::array<std::string_view, 5> kLookAlikes = {"\xEF\xBC\xA0", "\xEF\xB9\xAB", "\xEF\xBC\x9A",
                                                                    "\xEF\xB9\x95", "\xEF\xB8\x93"};
    for (std::size_t i = 0; i < text.size(); ++i)
        for (std::string_view c : kLookAlikes)
            if (text.substr(i).starts_with(c)) return std::string(c);
    return std::nullopt;
}

std::optional<UrlPassword> take_url_password(std::string_view url) {
    // Read as the person sees it (as_seen): a reading of the text as written would take "  https",
    // "ht<tab>tps" or "https:\\" for the user name and drop the scheme and the user with the password.
    std::optional<Found> found;
    if (const std::string seen = as_seen(url); seen != url) found = first_find(seen);
    // Backslashes after a special scheme are slashes to every reader in the program (requests are made
    // of with_special_slashes): the text with them as written is read by no one.
    if (!found) found = first_find(with_special_slashes(url));
    if (!found) return std::nullopt;
    UrlPassword out{std::move(found->without), std::move(found->password)};
    for (int round = 0; round < kMaxRounds; ++round) {
        auto again = first_find(out.url);
        if (!again) return out;
        out.url = std::move(again->without);
    }
    out.url.clear();
    return out;
}

}  // namespace http_client
