#pragma once
// Trusted-host entries of the allowlist: a host name, a wildcard domain, an IPv4 address or an IPv4
// network. Lenient parsing turns any text into an entry; validation checks what a person typed.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace user_settings {

// An IPv4 address, kept as its four numbers.
struct Ipv4 {
    std::array<std::uint8_t, 4> octets{};
    std::uint32_t value() const noexcept {
        return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) | (std::uint32_t{octets[2]} << 8) |
               std::uint32_t{octets[3]};
    }
    std::string to_text() const;
    friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

// Strict dotted decimal: four numbers 0-255 of one to three digits, no leading zero, at most 15 chars.
std::optional<Ipv4> parse_strict_ipv4(std::string_view text);

// An IPv4 network; host bits of `network` are kept as parsed.
struct CidrRange {
    Ipv4 network;
    std::uint8_t prefix_len = 0;  // 0..32

    static std::optional<CidrRange> parse(std::string_view text);
    bool contains(const Ipv4& address) const noexcept;
    std::string to_text() const;
    friend bool operator==(const CidrRange&, const CidrRange&) = default;
};

// Network and prefix length of "a.b.c.d/N" (N with an optional "+", at most 32), or nothing.
std::optional<std::pair<Ipv4, std::uint8_t>> parse_cidr_prefix(std::string_view text);

class TrustedHost {
public:
    enum class Kind { Domain, Wildcard, Ip, Cidr };

    static TrustedHost domain(std::string name) { return TrustedHost(Kind::Domain, std::move(name)); }
    static TrustedHost wildcard(std::string suffix) { return TrustedHost(Kind::Wildcard, std::move(suffix)); }
    static TrustedHost ip(Ipv4 address) { return TrustedHost(address); }
    static TrustedHost cidr(CidrRange range) { return TrustedHost(range); }

    // Classifies an already cleaned-up text; never fails.
    static TrustedHost from_text(std::string_view text);

    Kind kind() const noexcept { return kind_; }
    // The host name of a Domain or the suffix of a Wildcard.
    const std::string& name() const noexcept { return name_; }
    const Ipv4& address() const noexcept { return range_.network; }
    const CidrRange& range() const noexcept { return range_; }

    // The stored and displayed form: "example.com", "*.example.com", "10.0.0.1", "10.0.0.0/8".
    std::string to_text() const;
    // Derived structural form, e.g. Domain("example.com") or Cidr(CidrRange { network: 10.0.0.0, prefix_len: 8 }).
    std::string debug() const;
    // Whether the (already lower-cased) host is covered by this entry.
    bool matches(std::string_view host) const;

    friend bool operator==(const TrustedHost&, const TrustedHost&) = default;

private:
    TrustedHost(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    explicit TrustedHost(Ipv4 a) : kind_(Kind::Ip) { range_.network = a; range_.prefix_len = 32; }
    explicit TrustedHost(CidrRange r) : kind_(Kind::Cidr), range_(r) {}

    Kind kind_;
    std::string name_;
    CidrRange range_{};
};

// The allowlist: entries in insertion order.
struct TrustedHostSettings {
    std::vector<TrustedHost> entries;

    // Lenient clean-up: drops a scheme, a port and a path (a "/N" prefix length is kept) and lower-cases.
    static std::string clean_entry(std::string_view text);
    // The same clean-up without the case change.
    static std::string clean_entry_keep_case(std::string_view text);
    // Lenient parse of a stored or typed text into an entry; never fails.
    static TrustedHost parse_entry(std::string_view text);

    // Appends the entry unless an existing entry already matches its text form.
    void add(TrustedHost entry);
    bool matches(std::string_view lowered_host) const;

    std::vector<std::string> to_texts() const;
    static TrustedHostSettings from_texts(const std::vector<std::string>& texts);
    // TrustedHostSettings([Domain("a"), ...])
    std::string debug() const;

    friend bool operator==(const TrustedHostSettings&, const TrustedHostSettings&) = default;
};

// Strict check of an entry that a person typed or approved: the entry or one of the fixed messages.
std::expected<TrustedHost, std::string> validate_trusted_host_entry(std::string_view text);

}  // namespace user_settings
