/*
 * Builds checked accounts from caller input or stored records, turns them back into both forms,
 * and answers questions about their hosts and tokens. Stored JSON is first split into readable and
 * unreadable records; a readable one then has its secrets joined to it and goes through the same
 * checks as caller input. SSH accounts also have their URL reduced to a bare host, using a
 * browser-like reading of domains and IPv4 numbers, before their remote client is made. Token
 * queries parse the stored token text as JSON on demand, so no parsed copy has to be kept in step
 * with it.
 */
#include "accounts/account.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include "http_client/url_password.hpp"
#include "remote/remote.hpp"
#include "telemetry/telemetry.hpp"

namespace accounts {

namespace {

constexpr std::string_view kAccountTarget = "accounts::account";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold for bytes above 0x7F.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// One part of an IPv4 host in the forms browsers accept: decimal, "0x" hexadecimal, leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is no number, so a host such as "1..2" is refused by parse_ipv4 rather than
    // read with a zero in the gap.
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        // The leading zero is dropped and the rest read in base 8: "010" gives 8, while "08" fails
        // because 8 is no octal digit. A lone "0" is too short for this branch and stays decimal.
        base = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" can be empty here, and it counts as zero.
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, base);
    // The whole part must be consumed, so "12a" is refused; a value too large for 64 bits sets ec
    // and is refused too.
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    return v;
}

// Decides whether a host has to be read as IPv4 by looking at its last label alone. A label of
// digits counts even if it is no valid number: "a.09" gives true, and parse_ipv4 then rejects the
// host instead of letting it pass as a domain.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One trailing dot is allowed, so "1.2.3.4." is judged by its "4". The size test keeps at
    // least one part for an empty host, which back() below relies on.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    std::string_view last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

// The dotted form of a host that ends in a number, as a browser reads it.
std::expected<std::string, foundation::Error> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    // Besides enforcing the dotted form, this bound keeps the shift counts below in range: with
    // one to four numbers, 5 - size lies between 4 and 1.
    if (parts.size() > 4) return std::unexpected(foundation::Error("invalid IPv4 address"));
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::unexpected(foundation::Error("invalid IPv4 address"));
        numbers.push_back(*n);
    }
    // Each number but the last fills exactly one byte; only the last may span several.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected(foundation::Error("invalid IPv4 address"));
    // The last number covers all the bytes the earlier ones leave. With two numbers the limit is 1
    // << 24, with four it is 256.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected(foundation::Error("invalid IPv4 address"));
    std::uint64_t ipv4 = numbers.back();
    // Places the leading numbers from the top byte down. For "1.2.3" the sum is 3 + (1 << 24) + (2
    // << 16), which prints as 1.2.0.3.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// A domain of a special URL: percent-decoded, mapped and lower-cased to its ASCII form.
std::expected<std::string, foundation::Error> domain_to_ascii(std::string_view decoded) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::unexpected(foundation::Error("domain to ASCII failed"));
    // The buffer is a generous estimate, not a guarantee: if the result did not fit, ICU would
    // report a failure status, so a cut-off name is not returned.
    std::string out(decoded.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    // Closed before the results are examined, so the error returns below need no cleanup of their
    // own.
    uidna_close(idna);
    // Errors about label lengths are not errors for a URL host.
    const std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                  UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports trouble in two places: status for failures of the call, info.errors for faults
    // in the name itself. Both must be checked, and an empty result is refused as well.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || n <= 0)
        return std::unexpected(foundation::Error("invalid international domain name"));
    out.resize(static_cast<std::size_t>(n));
    // The length is given explicitly because the set begins with a NUL, at which a plain C string
    // would end. The search runs on the mapped name, since mapping can turn other characters into
    // these.
    static constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 19);
    if (out.find_first_of(kForbidden) != std::string::npos)
        return std::unexpected(foundation::Error("invalid domain character"));
    return out;
}

// RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)".
// Microseconds keep the whole four-digit year range representable.
using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// Returns the instant in UTC, or nothing if any part of the text is malformed or left over. For
// example "2024-05-01T12:00:00.25+02:00" has a fraction of 250,000,000 ns and an offset of 120
// minutes, giving 10:00:00.25 UTC.
std::optional<Micros> parse_rfc3339(std::string_view s) {
    // Reads exactly len digits, with no sign or spaces, and checks the bounds itself, so callers
    // may ask for positions past the end.
    auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
        if (pos + len > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    // The shortest valid text has 19 characters of date and time plus "Z"; this check also makes
    // the fixed indexes below valid.
    if (s.size() < 20) return std::nullopt;
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    // ok() rejects days that do not exist, such as 30 February. Second 60 is let through for leap
    // seconds and is counted as 59 in the result.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
    std::size_t pos = 19;
    std::chrono::nanoseconds frac{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        std::int64_t value = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are skipped but still consumed, so a long fraction neither
            // overflows value nor fails the parse.
            if (digits < 9) value = value * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: "25" becomes 250000000 after seven
        // multiplications.
        for (std::size_t i = std::min<std::size_t>(digits, 9); i < 9; ++i) value *= 10;
        frac = std::chrono::nanoseconds(value);
    }
    if (pos >= s.size()) return std::nullopt;
    std::chrono::minutes offset{0};
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
        // The length test comes before s[pos + 3] is read, and the order of the conditions must
        // keep it that way.
        if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
        if (s[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // The offset is subtracted because the text gives local time: a zone ahead of UTC has a
    // positive offset and an earlier UTC instant.
    return Micros(std::chrono::sys_days(ymd)) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
           std::chrono::seconds(std::min(*sec, 59)) + std::chrono::duration_cast<std::chrono::microseconds>(frac) - offset;
}

// The text after the host's ":" in an authority, when there is one.
std::optional<std::string_view> port_text(std::string_view authority) {
    // The user information is cut at the last "@" first, as it may contain a ":" that would
    // otherwise be taken for the port separator.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host has colons of its own, so the search starts after the "]":
    // "[::1]:8080" gives "8080".
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        authority.remove_prefix(close + 1);
    }
    auto colon = authority.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return authority.substr(colon + 1);
}

bool valid_port(std::string_view port) {
    // A ":" with nothing after it is accepted and means no explicit port.
    if (port.empty()) return true;
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::uint64_t v = 0;
    for (char c : port) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Leaving at the first value above 65535 also keeps v from overflowing on a long run of
        // digits; leading zeros are harmless.
        if (v > 65535) return false;
    }
    return true;
}

// Reads the account as it stands, so the URL must already be the bare host, and the login, key
// file and port must be set before the call.
std::shared_ptr<remote::RemoteHost> make_remote_client(const Account& a) {
    return std::make_shared<remote::DirqHost>(a.url, a.username, a.password, a.private_key_file, a.ssh_port);
}

}  // namespace

std::string_view json_text(AccountType t) noexcept {
    switch (t) {
        case AccountType::Nmx: return "nmx";
        case AccountType::Enterprise: return "enterprise";
        case AccountType::Vaultry: return "vaultry";
        case AccountType::Vsrv: return "vsrv";
        case AccountType::VsrvSsh: return "vsrv_ssh";
    }
    // Reached only if t holds a value outside the enumerators listed above.
    return "nmx";
}

// Only the two types with a wording of their own are listed; the others share their JSON text, so
// a new type needs an entry only in json_text unless it should read differently.
std::string_view display_name(AccountType t) noexcept {
    switch (t) {
        case AccountType::Vsrv: return "vsrv (node)";
        case AccountType::VsrvSsh: return "vsrv (ssh)";
        default: return json_text(t);
    }
}

namespace {
AccountError invalid_url(std::string message) {
    return AccountError(AccountErrorKind::InvalidUrl).with("message", std::move(message));
}
AccountError empty_host() { return AccountError(AccountErrorKind::EmptyHost); }
}  // namespace

// Rebuilds a minimal URL from the scheme and authority, lets the URI parser classify the host,
// then normalises it by kind. Special schemes get browser treatment of names, so "0x7f.1" becomes
// a dotted IPv4 address and "bücher.example" becomes "xn--bcher-kva.example". IPv6 hosts come back
// in brackets.
std::expected<std::string, AccountError> host_from_url(std::string_view written) {
    // The host where the one reader of addresses finds it: after the user information (to its last
    // "@"), whatever slashes follow the scheme, and whatever "://" a query holds. A text without a
    // scheme is read as an SSH address; a file URL names no host.
    const auto parts = http_client::address_parts(written);
    if (!parts) return std::unexpected(empty_host());
    std::string text = parts->scheme_end > 0 ? ascii_lower(written.substr(0, parts->scheme_end)) : std::string("ssh");
    text += "://";
    // Non-ASCII characters are taken percent-encoded, as a browser does before reading the host.
    for (unsigned char c : written.substr(parts->host, parts->end - parts->host)) {
        if (c < 0x80) text += static_cast<char>(c);
        else text += fmt::format("%{:02X}", c);
    }
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected(invalid_url(parsed.error().message()));
    // Both this view and raw below point into text, which must stay alive and unchanged until the
    // function returns.
    const boost::urls::url_view& u = *parsed;
    if (!u.has_authority()) return std::unexpected(empty_host());
    std::string_view raw = text;
    raw.remove_prefix(raw.find("://") + 3);  // the scheme's own: `text` starts with one
    raw = raw.substr(0, raw.find_first_of("/?#"));
    // The URI grammar accepts any run of digits as a port, so the range is checked here on the raw
    // text.
    if (auto port = port_text(raw); port && !valid_port(*port))
        return std::unexpected(invalid_url("invalid port number"));
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4: return u.host_ipv4_address().to_string();
        case boost::urls::host_type::ipv6: return "[" + u.host_ipv6_address().to_string() + "]";
        case boost::urls::host_type::ipvfuture: return std::string(u.encoded_host_address());
        default: break;
    }
    if (!http_client::special_scheme(u.scheme())) {
        // An opaque host: kept as written.
        std::string host(u.encoded_host());
        if (host.empty()) return std::unexpected(empty_host());
        return host;
    }
    // host() undoes the percent-encoding, including the one added above for non-ASCII bytes, so
    // the IDNA step receives the original UTF-8.
    const std::string decoded = u.host();
    if (decoded.empty()) return std::unexpected(empty_host());
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return std::unexpected(invalid_url(ascii.error().message()));
    // Tested after mapping, because digits written in another form, such as full-width ones, only
    // become ASCII there.
    if (ends_in_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::unexpected(invalid_url(ipv4.error().message()));
        return *ipv4;
    }
    return *ascii;
}

// The common gate for accounts: the URL checks run before anything is moved out of r, and the
// fields kept depend on the type. Values that do not belong to the type, such as a password on a
// bearer account, are dropped without an error.
std::expected<Account, AccountError> Account::from_ffi(FfiAccount r) {
    // The URL is written to the settings file as it is.
    if (auto c = http_client::look_alike_separator(r.url))
        return std::unexpected(AccountError(AccountErrorKind::LookAlikeInUrl).with("char", *c));
    if (http_client::ambiguous_address(r.url)) return std::unexpected(AccountError(AccountErrorKind::AmbiguousUrl));
    // A password in the URL is refused rather than moved to the password field, as the URL is
    // stored in plain form. The error kind depends on whether the type has a login at all.
    if (http_client::take_url_password(r.url))
        return std::unexpected(AccountError(has_login(r.type) ? AccountErrorKind::PasswordInUrl : AccountErrorKind::PasswordInTokenUrl));
    Account a;
    a.type = r.type;
    // An account that arrives without an id gets a fresh random one; an existing id is kept so
    // that the account stays the same across edits.
    a.id = r.id ? *r.id : foundation::Uuid::new_v4();
    a.name = std::move(r.name);
    a.url = std::move(r.url);
    a.automation_settings = std::move(r.automation_settings);
    a.client_settings = std::move(r.client_settings);
    // Bearer accounts are complete here: they need no username and have no SSH fields.
    if (is_bearer(r.type)) {
        a.token = std::move(r.token);
        a.image_path = std::move(r.image_path);
        return a;
    }
    if (!r.username) return std::unexpected(AccountError(AccountErrorKind::MissingUsername));
    a.username = std::move(*r.username);
    a.password = std::move(r.password);
    if (r.type == AccountType::VsrvSsh) {
        // From here on the URL is only the host; a port written in the address is not used, as the
        // SSH port comes from its own field or the default.
        auto host = host_from_url(a.url);
        if (!host) return std::unexpected(host.error());
        a.url = std::move(*host);
        a.ssh_port = r.ssh_port.value_or(kDefaultSshPort);
        a.private_key_file = std::move(r.private_key_file);
        // Must come last, since the client is built from the host, login, key file and port set
        // above.
        a.remote_client = make_remote_client(a);
    }
    return a;
}

// Joins a record with the secrets kept apart from it and passes the result through from_ffi, so
// stored accounts meet the same checks as new ones.
std::expected<Account, AccountError> Account::from_stored_record(AccountFileContent r,
                                                                      std::optional<std::string> password,
                                                                      std::optional<std::string> token) {
    FfiAccount f;
    f.id = r.id;
    f.name = std::move(r.name);
    // An older file may hold a password in the URL: it is not carried on (the provider keeps it in
    // the secret store when the account has none there).
    if (auto taken = http_client::take_url_password(r.url)) r.url = std::move(taken->url);
    f.url = std::move(r.url);
    f.username = std::move(r.username);
    f.password = std::move(password);
    f.token = std::move(token);
    f.private_key_file = std::move(r.private_key_file);
    f.ssh_port = r.ssh_port;
    f.image_path = std::move(r.image_path);
    f.type = r.type;
    f.automation_settings = std::move(r.automation_settings);
    f.client_settings = std::move(r.client_settings);
    auto a = from_ffi(std::move(f));
    // The signed-in identity stays with the account, so the next save does not drop it.
    if (a && is_bearer(a->type)) a->identity = std::move(r.identity);
    return a;
}

// Writes only the fields that apply to the type. Password and token are left out, so they must be
// saved separately and handed back to from_stored_record.
AccountFileContent Account::to_file_content() const {
    AccountFileContent r;
    r.id = id;
    r.name = name;
    r.url = url;
    r.type = type;
    if (has_login(type)) r.username = username;
    if (type == AccountType::VsrvSsh) {
        r.ssh_port = ssh_port;
        r.private_key_file = private_key_file;
    }
    if (is_bearer(type)) {
        r.image_path = image_path;
        r.identity = identity;
    }
    r.automation_settings = automation_settings;
    r.client_settings = client_settings;
    return r;
}

// Unlike the file form, this one carries the password or token, so the result must be handled as a
// secret. The signed-in identity is not copied.
FfiAccount Account::to_ffi() const {
    FfiAccount f;
    f.id = id;
    f.name = name;
    f.url = url;
    f.type = type;
    if (has_login(type)) {
        f.username = username;
        f.password = password;
    }
    if (is_bearer(type)) {
        f.token = token;
        f.image_path = image_path;
    }
    if (type == AccountType::VsrvSsh) {
        f.private_key_file = private_key_file;
        f.ssh_port = ssh_port;
    }
    f.automation_settings = automation_settings;
    f.client_settings = client_settings;
    return f;
}

// Gives JSON null both when there is no token and when its text does not parse, so callers need to
// test only for an object.
nlohmann::json Account::token_json() const {
    if (!token) return nullptr;
    auto v = foundation::json::parse(*token);
    if (!v) return nullptr;
    return std::move(*v);
}

// An empty string stands for every case without a usable value: no token, text that is not a JSON
// object, or a missing or non-string entry.
std::string Account::refresh_token() const {
    auto v = token_json();
    if (!v.is_object()) return {};
    auto it = v.find("refresh_token");
    if (it == v.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Ignored for types without bearer sign-in, which keeps the rule that only bearer accounts hold a
// token.
void Account::set_token(std::string text) {
    if (is_bearer(type)) token = std::move(text);
}

// Takes the first label of the host as the organisation, unless it names an environment or the
// cloud domain itself. With the cloud domain "cloud.example.com", "acme.cloud.example.com" gives
// "acme", while "stage.cloud.example.com" and "cloud.example.com" give nothing.
std::optional<std::string> Account::nmx_org_name(std::string_view cloud_domain) const {
    if (type != AccountType::Nmx) return std::nullopt;
    const std::string text = http_client::user_at_signs_encoded(url);  // the view below reads into it
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    const std::string host = ascii_lower(parsed->host());
    if (host.empty()) return std::nullopt;
    const std::string label = host.substr(0, host.find('.'));
    const std::string own = std::string(cloud_domain.substr(0, cloud_domain.find('.')));
    for (std::string_view reserved : {std::string_view("qa"), std::string_view("stage"), std::string_view("stg"),
                                      std::string_view("dev"), std::string_view(own)})
        if (label == reserved) return std::nullopt;
    return label;
}

std::optional<std::string> Account::nmx_api_url(std::string_view d) const {
    if (type != AccountType::Nmx) return std::nullopt;
    const std::string domain(d);
    // Environments are tried before the plain domain, because a URL with ".qa." in front of the
    // domain contains the domain too and would otherwise get the production form. With
    // "example.com", a URL on "acme.qa.example.com" leads to the host "api.qa.example.com".
    for (std::string_view env : {std::string_view("qa"), std::string_view("stage"), std::string_view("stg"),
                                 std::string_view("dev")}) {
        if (url.find(fmt::format(".{}.{}", env, domain)) != std::string::npos)
            return fmt::format("https://api.{}.{}", env, domain);
    }
    if (url.find(domain) != std::string::npos) return "https://api." + domain;
    // For a host outside the given domain the first label is replaced by "api": "acme.corp.test"
    // leads to "api.corp.test".
    std::string rest = url;
    for (auto p = rest.find("https://"); p != std::string::npos; p = rest.find("https://")) rest.erase(p, 8);
    auto dot = rest.find('.');
    return "https://api." + (dot == std::string::npos ? std::string() : rest.substr(dot + 1));
}

// True when the token expires within margin of now, or has already expired, as the remaining time
// is then negative. Without both a refresh token and a readable expiry date the answer is false,
// since there is nothing to refresh with or to compare.
bool Account::should_refresh_token(std::chrono::nanoseconds margin, std::chrono::system_clock::time_point now) const {
    if (!is_bearer(type)) {
        OV_INFO(kAccountTarget, fmt::format("Skipping refresh, not bearer auth name[{}]", name));
        return false;
    }
    if (!token) {
        OV_INFO(kAccountTarget, fmt::format("Skipping refresh, empty token name[{}]", name));
        return false;
    }
    auto v = token_json();
    std::optional<Micros> expires;
    if (v.is_object()) {
        auto rt = v.find("refresh_token");
        auto ed = v.find("expiration_date");
        if (rt != v.end() && rt->is_string() && ed != v.end() && ed->is_string())
            expires = parse_rfc3339(ed->get_ref<const std::string&>());
    }
    if (!expires) {
        OV_INFO(kAccountTarget, fmt::format("Skipping refresh, empty refresh token name[{}]", name));
        return false;
    }
    // The sum is done in microseconds because 64-bit nanoseconds since 1970 end in the year 2262,
    // and a token may carry a later date. With a margin of 5 minutes, 4 minutes left gives true
    // and 6 gives false.
    const auto remaining = *expires - std::chrono::floor<std::chrono::microseconds>(now);
    return remaining <= std::chrono::ceil<std::chrono::microseconds>(margin);
}

// Reads the elements one by one, so a record that fails does not cost the user the others. Only a
// value that is not an array fails as a whole.
std::expected<StoredRecords, foundation::Error> read_stored_records(const nlohmann::json& accounts) {
    if (!accounts.is_array()) {
        // The conversion is attempted for its error text, which describes the actual mismatch; the
        // fixed message covers the case where it succeeds anyway.
        auto r = foundation::json::from_value<std::vector<AccountFileContent>>(accounts);
        return std::unexpected(r ? foundation::Error("invalid type: expected a sequence") : r.error().to_error());
    }
    StoredRecords out;
    for (const auto& element : accounts) {
        auto r = foundation::json::from_value<AccountFileContent>(element);
        // The original JSON stays with each entry, readable or not, so content that
        // AccountFileContent does not model is still at hand for the caller.
        if (r) out.records.push_back({std::move(*r), element});
        else out.unreadable.push_back({element, r.error().display()});
    }
    return out;
}

}  // namespace accounts
