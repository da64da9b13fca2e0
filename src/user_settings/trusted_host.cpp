/*
 * Turns the text of a trusted site into a domain, a wildcard, an address or an address range, and
 * tests hosts against the list of them. parse_entry cuts scheme, port and path, lowers the rest
 * and lets from_text pick the kind. validate_trusted_host_entry shares the cutting step but
 * refuses, with a message, malformed text that parse_entry would take as a domain. Names are
 * compared byte by byte, so a host must arrive in lower case and without a port.
 */
#include "user_settings/trusted_host.hpp"

#include "foundation/debug.hpp"
#include "foundation/text.hpp"

#include <fmt/format.h>

#include "foundation/text.hpp"

namespace user_settings {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An unsigned 8-bit number: optional "+", then one or more decimal digits, value at most 255.
std::optional<std::uint8_t> parse_u8(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so a long run of digits stops here before the sum can overflow.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> parse_prefix_len(std::string_view s) {
    auto v = parse_u8(s);
    if (!v || *v > 32) return std::nullopt;
    return v;
}

std::string_view after_last_scheme(std::string_view text) {
    auto pos = text.rfind("://");
    return pos == std::string_view::npos ? text : text.substr(pos + 3);
}

std::string_view before_first_of(std::string_view s, std::string_view chars) {
    auto pos = s.find_first_of(chars);
    return pos == std::string_view::npos ? s : s.substr(0, pos);
}

}  // namespace

std::string Ipv4::to_text() const {
    return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::optional<Ipv4> parse_strict_ipv4(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    Ipv4 out;
    for (int i = 0; i < 4; ++i) {
        auto dot = text.find('.');
        // The fourth part is all that remains, so "1.2.3.4.5" leaves "4.5", which fails on its
        // dot.
        std::string_view part = (i < 3) ? (dot == std::string_view::npos ? std::string_view{} : text.substr(0, dot)) : text;
        if (i < 3 && dot == std::string_view::npos) return std::nullopt;
        if (part.empty() || part.size() > 3) return std::nullopt;
        // A leading zero is refused because some parsers read "010" as octal 8, which is another
        // address.
        if (part.size() > 1 && part.front() == '0') return std::nullopt;
        unsigned v = 0;
        for (char c : part) {
            if (!is_digit(c)) return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return std::nullopt;
        out.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
        if (i < 3) text.remove_prefix(dot + 1);
    }
    return out;
}

std::optional<std::pair<Ipv4, std::uint8_t>> parse_cidr_prefix(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto address = parse_strict_ipv4(text.substr(0, slash));
    if (!address) return std::nullopt;
    auto prefix = parse_prefix_len(text.substr(slash + 1));
    if (!prefix) return std::nullopt;
    return std::pair{*address, *prefix};
}

std::optional<CidrRange> CidrRange::parse(std::string_view text) {
    auto p = parse_cidr_prefix(text);
    if (!p) return std::nullopt;
    return CidrRange{p->first, p->second};
}

bool CidrRange::contains(const Ipv4& address) const noexcept {
    // Without this case, /0 would shift a 32-bit value by 32, which is undefined.
    if (prefix_len == 0) return true;
    std::uint32_t mask = prefix_len >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix_len)) - 1u);
    return (address.value() & mask) == (network.value() & mask);
}

std::string CidrRange::to_text() const { return fmt::format("{}/{}", network.to_text(), prefix_len); }

TrustedHost TrustedHost::from_text(std::string_view text) {
    if (auto range = CidrRange::parse(text)) return cidr(*range);
    if (auto address = parse_strict_ipv4(text)) return ip(*address);
    if (text.size() >= 2 && text.starts_with("*.")) return wildcard(std::string(text.substr(2)));
    return domain(std::string(text));
}

// The JSON forms store this text and the settings edits compare it to find withdrawn hosts, so
// changing it affects both.
std::string TrustedHost::to_text() const {
    switch (kind_) {
        case Kind::Domain: return name_;
        case Kind::Wildcard: return "*." + name_;
        case Kind::Ip: return range_.network.to_text();
        case Kind::Cidr: return range_.to_text();
    }
    return name_;
}

std::string TrustedHost::debug() const {
    switch (kind_) {
        case Kind::Domain: return "Domain(" + foundation::debug::quote(name_) + ")";
        case Kind::Wildcard: return "Wildcard(" + foundation::debug::quote(name_) + ")";
        case Kind::Ip: return "Ip(" + range_.network.to_text() + ")";
        case Kind::Cidr:
            return fmt::format("Cidr(CidrRange {{ network: {}, prefix_len: {} }})", range_.network.to_text(),
                               range_.prefix_len);
    }
    return {};
}

bool TrustedHost::matches(std::string_view host) const {
    switch (kind_) {
        case Kind::Domain: return host == name_;
        case Kind::Wildcard:
            // For the name "example.com", "a.example.com" passes: 13 - 11 - 1 = 1, and index 1 is
            // the dot. "badexample.com" has a "d" there and fails, and "example.com" itself fails
            // on length, which also keeps the index from wrapping.
            return host.size() > name_.size() && host.ends_with(name_) && host[host.size() - name_.size() - 1] == '.';
        case Kind::Ip: {
            auto a = parse_strict_ipv4(host);
            return a && *a == range_.network;
        }
        case Kind::Cidr: {
            auto a = parse_strict_ipv4(host);
            return a && range_.contains(*a);
        }
    }
    return false;
}

std::string TrustedHostSettings::clean_entry_keep_case(std::string_view text) {
    std::string_view rest = after_last_scheme(text);
    auto slash = rest.find('/');
    if (slash != std::string_view::npos && parse_prefix_len(rest.substr(slash + 1)))
        return std::string(before_first_of(rest, ":"));
    return std::string(before_first_of(rest, ":/"));
}

std::string TrustedHostSettings::clean_entry(std::string_view text) {
    return foundation::text::to_lower(clean_entry_keep_case(text));
}

TrustedHost TrustedHostSettings::parse_entry(std::string_view text) { return TrustedHost::from_text(clean_entry(text)); }

void TrustedHostSettings::add(TrustedHost entry) {
    std::string t = entry.to_text();
    // With "*.example.com" in the list, adding "a.example.com" changes nothing. The test runs one
    // way only: a broader entry added later does not remove the narrower ones.
    for (const auto& e : entries)
        if (e.matches(t)) return;
    entries.push_back(std::move(entry));
}

bool TrustedHostSettings::matches(std::string_view lowered_host) const {
    for (const auto& e : entries)
        if (e.matches(lowered_host)) return true;
    return false;
}

std::vector<std::string> TrustedHostSettings::to_texts() const {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.to_text());
    return out;
}

TrustedHostSettings TrustedHostSettings::from_texts(const std::vector<std::string>& texts) {
    TrustedHostSettings out;
    out.entries.reserve(texts.size());
    for (const auto& t : texts) out.entries.push_back(parse_entry(t));
    return out;
}

std::string TrustedHostSettings::debug() const {
    std::string out = "TrustedHostSettings([";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += entries[i].debug();
    }
    out += "])";
    return out;
}

std::expected<TrustedHost, std::string> validate_trusted_host_entry(std::string_view text) {
    std::string_view s = after_last_scheme(text);
    auto slash = s.find('/');
    if (slash != std::string_view::npos) {
        std::string_view after = s.substr(slash + 1);
        bool all_digits = !after.empty();
        for (char c : after) all_digits = all_digits && is_digit(c);
        if (all_digits) {
            std::string n = TrustedHostSettings::clean_entry_keep_case(text);
            if (auto p = parse_cidr_prefix(n)) return TrustedHost::cidr(CidrRange{p->first, p->second});
            return std::unexpected(std::string("Invalid CIDR notation. Expected format: 192.168.1.0/24 (prefix must be 0-32)"));
        }
    }
    std::string h = TrustedHostSettings::clean_entry_keep_case(text);
    if (auto a = parse_strict_ipv4(h)) return TrustedHost::ip(*a);
    if (h.empty()) return std::unexpected(std::string("Host cannot be empty"));
    if (!foundation::text::all_alnum_or(h, ".-*"))
        return std::unexpected(std::string(
            "Invalid characters in hostname. Only alphanumeric, dots, hyphens, and asterisks are allowed"));
    if (h.find('*') != std::string::npos) {
        // "*." alone would trust every name ending in a dot: refused like any misplaced wildcard.
        if (h.size() <= 2 || !h.starts_with("*."))
            return std::unexpected(std::string("Wildcard must be at the start and followed by a dot (e.g., *.example.com)"));
        if (h.find('*', 1) != std::string::npos) return std::unexpected(std::string("Only one wildcard (*) is allowed"));
    }
    // No lowering happens here, so a name keeps the case it was typed in; parse_entry is the path
    // that lowers.
    return TrustedHost::from_text(h);
}

}  // namespace user_settings
