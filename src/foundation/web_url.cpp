/*
 * Parses an absolute URL in the manner of browsers and rebuilds it in a normalised form. parse
 * cleans the text, reads the scheme, cuts fragment and query off the end, and splits the rest into
 * authority and path. parse_host then turns the host into a domain, an IPv4 or IPv6 address or an
 * opaque name, and parse_path resolves dot segments. The pieces are joined into href only at the
 * end, so an error on the way returns no partial URL. Whether the scheme is special steers most of
 * these choices.
 */
#include "foundation/web_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <unicode/uidna.h>

namespace foundation::web_url {

namespace {

using Result = std::expected<Url, Error>;

// The returned std::unexpected converts to each result type used here, be it a Url or a host
// string.
std::unexpected<Error> invalid(std::string_view why) { return std::unexpected(Error(fmt::format("Invalid URL: {}", why))); }

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Gives -1 for a character that is no hex digit, which callers test before using the value.
int hex_value(char c) {
    if (digit(c)) return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The percent-encode sets of the standard, each a superset of the one before it.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, DEL and all non-ASCII bytes are in every set. "%" is in none, so escapes already
// present pass through unchanged: "%20" does not become "%2520".
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case Set::C0: return false;
        case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
        case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case Set::Userinfo:
            return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

std::string encode(std::string_view text, Set set) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (in_set(c, set)) out += fmt::format("%{:02X}", c);
        else out += static_cast<char>(c);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is kept as it stands: "%41%zz" gives "A%zz".
        // Decoding happens once, so "%2541" gives "%41" and no more.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// -1 means that the scheme has no default port; special also relies on this to recognise schemes.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}
// "file" is special although it has no port, so it needs its own test.
bool special(std::string_view scheme) { return default_port(scheme) >= 0 || scheme == "file"; }

bool forbidden_host(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
           c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
// Applied to a domain after decoding, where a "%" left over can no longer be the start of an
// escape.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// One number of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // The prefix sets the radix and is removed. A lone "0" is too short for either prefix and is
    // read as decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Reached for a bare "0x", which counts as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        const int d = hex_value(c);
        // hex_value accepts digits up to 15, so the radix must be checked too: "08" is read as
        // octal and fails on its 8.
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * radix + d;
        if (value > 0xffffffffull * 256) return value;  // too big either way; stop growing
    }
    return value;
}

// The dot-separated parts of a host (an empty last part included).
std::vector<std::string_view> dot_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the final part is pushed as well. The result therefore
    // has at least one entry, which lets callers use back() directly: "1.2." gives "1", "2" and
    // "".
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

// Decides whether a host must be an IPv4 address, looking at the last part and ignoring one
// trailing dot.
bool ends_in_number(std::string_view host) {
    auto parts = dot_parts(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Needed besides ipv4_number, which rejects "09" as bad octal. Such a host is still sent to
    // ipv4 and fails there, where it would otherwise pass as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), digit)) return true;
    return ipv4_number(last).has_value();
}

// The last number fills all the bytes that the earlier parts leave open. For "127.1" the limit is
// 256^3, and the address is 1 + 127 * 256^3, written as 127.0.0.1. A single number may cover the
// full 32 bits.
std::expected<std::string, Error> ipv4(std::string_view host) {
    auto parts = dot_parts(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return invalid("an IPv4 address of more than four parts");
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        // An empty part in the middle, as in "1..2", is no number and ends here.
        auto n = ipv4_number(p);
        if (!n) return invalid("an IPv4 address with a part that is not a number");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return invalid("an IPv4 address part above 255");
    std::uint64_t limit = 1;
    // Multiplies once for each byte the last number may fill: four times for one part, once for
    // four parts.
    for (std::size_t i = numbers.size() - 1; i < 4; ++i) limit *= 256;
    if (numbers.back() >= limit) return invalid("an IPv4 address out of range");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t factor = 1;
        for (std::size_t k = i; k < 3; ++k) factor *= 256;
        address += numbers[i] * factor;
    }
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// UTS #46 processing as browsers apply it (non-transitional, no hyphen or length checks).
std::expected<std::string, Error> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // An ASCII name without an "xn--" label only needs lower case; anything else goes through UTS #46.
    bool plain = ascii;
    // Looks for "xn--" in either case, at the start of a label only; elsewhere in a name it has no
    // meaning.
    for (std::size_t i = 0; plain && i + 4 <= domain.size(); ++i)
        if ((i == 0 || domain[i - 1] == '.') && lower(domain[i]) == 'x' && lower(domain[i + 1]) == 'n' &&
            domain[i + 2] == '-' && domain[i + 3] == '-')
            plain = false;
    if (plain) {
        std::string out;
        for (char c : domain) out += lower(c);
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The unique_ptr closes the converter on every return below.
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status), uidna_close);
    if (U_FAILURE(status)) return invalid("the host's name cannot be converted");
    // Should the result not fit, ICU reports a failure in status and the host is rejected, never
    // cut short.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    // ICU reports problems with the name in info.errors, apart from status. These flags cover the
    // empty-label, length and hyphen checks that are to be tolerated; any other flag rejects the
    // name.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                  UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return invalid("the host's name is not a valid domain");
    out.resize(static_cast<std::size_t>(n));
    // A name made only of characters that the mapping removes, such as soft hyphens, ends up
    // empty.
    if (out.empty()) return invalid("an empty host");
    return out;
}

// The host of a URL; `is_special` decides between a domain and an opaque host.
std::expected<std::string, Error> parse_host(std::string_view input, bool is_special) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" fails this test, so the substr below always has two brackets to remove.
        if (input.back() != ']') return invalid("an IPv6 address without its closing bracket");
        const std::string inner(input.substr(1, input.size() - 2));
        in6_addr address{};
        if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return invalid("an invalid IPv6 address");
        std::array<char, INET6_ADDRSTRLEN> text{};
        // Writing the address back from its binary form gives one spelling for all:
        // "[0:0:0:0:0:0:0:1]" becomes "[::1]".
        inet_ntop(AF_INET6, &address, text.data(), text.size());
        // Appended (a literal + std::string temporary draws a false -Wrestrict from g++ 12).
        return std::string("[").append(text.data()).append("]");
    }
    // An opaque host is neither decoded nor lower-cased; it is only checked and encoded.
    if (!is_special) {
        for (unsigned char c : input)
            if (forbidden_host(c)) return invalid("a forbidden character in the host");
        return encode(input, Set::C0);
    }
    // Decoding comes first, so "%65xample.com" and "example.com" give the same host.
    const std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    // The test must follow the decoding and mapping, as either can produce a forbidden character:
    // "a%2Fb" holds a "/" only now.
    for (unsigned char c : *ascii)
        if (forbidden_domain(c)) return invalid("a forbidden character in the host");
    if (ends_in_number(*ascii)) return ipv4(*ascii);
    return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// A dot may also be written "%2e" in either case, so two dots take 2, 4 or 6 characters; the
// length picks the spellings to compare.
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4) return lower(s[0]) == '.' ? (s[1] == '%' && s[2] == '2' && lower(s[3]) == 'e')
                                                 : (s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e' && s[3] == '.');
    return s.size() == 6 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e' && s[3] == '%' && s[4] == '2' && lower(s[5]) == 'e';
}

// The segments of a path (no leading slash handling: each separator starts a segment).
void parse_path(std::string_view path, bool is_special, std::vector<std::string>& segments) {
    std::size_t start = 0;
    // The <= lets an empty path, or the empty rest after a final separator, produce one empty
    // segment. "a/b/../c/" gives "a", "c" and "", which is joined as "/a/c/".
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && !(is_special && path[end] == '\\')) ++end;
        const std::string_view raw = path.substr(start, end - start);
        const bool last = end >= path.size();
        if (double_dot(raw)) {
            // Going above the root is no error; the extra ".." has no effect.
            if (!segments.empty()) segments.pop_back();
            // A final dot segment names a directory, so an empty segment keeps the trailing slash:
            // "a/b/.." becomes "/a/".
            if (last) segments.emplace_back();
        } else if (single_dot(raw)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(raw, Set::Path));
        }
        start = end + 1;
    }
}

}  // namespace

Result parse(std::string_view input) {
    // Leading and trailing C0 controls and blanks go, and so does every tab or line break.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    // `rest`, `path` and `authority` below are views into this string, so it must not change after
    // the scheme is read.
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    std::size_t i = 0;
    // There is no base URL to resolve against, so a relative reference such as "/a" fails here.
    if (text.empty() || !alpha(text[0])) return invalid("no scheme");
    while (i < text.size() && (alpha(text[i]) || digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) ++i;
    if (i >= text.size() || text[i] != ':') return invalid("no scheme");
    Url url;
    for (std::size_t k = 0; k < i; ++k) url.scheme += lower(text[k]);
    const bool is_special = special(url.scheme);
    std::string_view rest = std::string_view(text).substr(i + 1);

    // Fragment and query come off the end first: nothing in them can fail.
    std::optional<std::string> fragment;
    // The fragment must go before the query is sought, since a "?" after "#" belongs to the
    // fragment: "?b#c?d" has the query "b" and the fragment "c?d".
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = encode(rest.substr(hash + 1), Set::Fragment);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = encode(rest.substr(question + 1), is_special ? Set::SpecialQuery : Set::Query);
        rest = rest.substr(0, question);
    }

    // In special schemes a backslash separates like a slash.
    auto slash = [&](char c) { return c == '/' || (is_special && c == '\\'); };
    std::optional<std::string> host;
    std::string userinfo, port;
    bool opaque_path = false;
    std::string_view path = rest;
    // Special schemes other than "file" have an authority whatever follows the colon, so
    // "http:example.com" is accepted; the others need two slashes.
    const bool has_authority = url.scheme == "file" ? rest.size() >= 2 && slash(rest[0]) && slash(rest[1])
                               : is_special       ? true
                                                  : rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
    if (has_authority) {
        std::size_t start = 0;
        if (url.scheme == "file") start = 2;
        else if (is_special) while (start < rest.size() && slash(rest[start])) ++start;
        else start = 2;
        std::size_t end = start;
        while (end < rest.size() && !slash(rest[end])) ++end;
        std::string_view authority = rest.substr(start, end - start);
        path = rest.substr(end);
        // For "file" no credentials or port are split off; an "@" or ":" in its authority is left
        // for parse_host, which rejects it as part of a domain.
        if (url.scheme != "file") {
            // The last "@" ends the credentials; earlier ones belong to them and are encoded, so
            // "a@b@h" has the user "a%40b" and the host "h".
            if (auto at = authority.rfind('@'); at != std::string_view::npos) {
                std::string_view credentials = authority.substr(0, at);
                authority = authority.substr(at + 1);
                if (authority.empty()) return invalid("credentials without a host");
                // The first colon separates user and password; later ones are part of the
                // password. With no colon, substr takes everything as the user.
                const auto colon = credentials.find(':');
                const std::string user = encode(credentials.substr(0, colon), Set::Userinfo);
                const std::string pass =
                    colon == std::string_view::npos ? std::string() : encode(credentials.substr(colon + 1), Set::Userinfo);
                // Empty parts leave no trace: "user:@h" becomes "user@h", and ":@h" just "h". A
                // password alone keeps its colon.
                if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
            }
            // The port follows the last colon outside an IPv6 address.
            const auto bracket = authority.rfind(']');
            const auto colon = authority.rfind(':');
            // In "[::1]" the last colon lies before the bracket and belongs to the address; in
            // "[::1]:8080" it lies after it and starts the port.
            if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
                std::string_view digits = authority.substr(colon + 1);
                authority = authority.substr(0, colon);
                // No digits at all also pass, so "host:" simply has no port.
                if (!std::all_of(digits.begin(), digits.end(), digit)) return invalid("a port that is not a number");
                if (!digits.empty()) {
                    std::uint64_t value = 0;
                    for (char c : digits) {
                        value = value * 10 + static_cast<std::uint64_t>(c - '0');
                        // Tested after each digit, so a long run of digits cannot overflow.
                        // Leading zeros vanish: "0080" is 80.
                        if (value > 65535) return invalid("a port above 65535");
                    }
                    if (static_cast<int>(value) != default_port(url.scheme)) port = std::to_string(value);
                }
            }
            if (authority.empty() && is_special) return invalid("no host");
        }
        if (authority.empty()) {
            host = std::string();
        } else {
            auto parsed = parse_host(authority, is_special);
            if (!parsed) return std::unexpected(parsed.error());
            // For "file", "localhost" and an empty host mean the same and are written alike.
            host = url.scheme == "file" && *parsed == "localhost" ? std::string() : std::move(*parsed);
        }
    } else if (url.scheme == "file") {
        host = std::string();
    } else if (!is_special && (rest.empty() || rest[0] != '/')) {
        // With no authority and no leading slash, as in "mailto:x", the path is one piece of text:
        // it is not split, and its dots are not resolved.
        opaque_path = true;
    }

    std::string href = url.scheme + ":";
    if (host) href += "//" + userinfo + *host + (port.empty() ? "" : ":" + port);
    if (opaque_path) {
        href += encode(path, Set::C0);
    } else {
        std::vector<std::string> segments;
        if (!path.empty() || is_special) {
            // The join below writes a slash before each segment, so the leading one is removed to
            // avoid an extra empty segment.
            if (!path.empty() && slash(path[0])) path.remove_prefix(1);
            parse_path(path, is_special, segments);
        }
        // Without a host, a path starting with an empty segment would be written as "//" and read
        // back as an authority. "foo:/.//x" has the segments "" and "x", and the added "/."
        // preserves its meaning.
        if (!host && segments.size() > 1 && segments[0].empty()) href += "/.";
        for (const auto& s : segments) href += "/" + s;
    }
    // An empty query or fragment is still present, so a final "?" or "#" is kept.
    if (url.query) href += "?" + *url.query;
    if (fragment) href += "#" + *fragment;
    url.href = std::move(href);
    return url;
}

}  // namespace foundation::web_url
