#pragma once
// Account addresses built from their parts, so that a test knows by construction what each one holds:
// its user, its password (or none), its host, and whether the text is also a spelling of an address
// without a password (a port, or a host, before "/", "?" or "#", and a later "@"; such a text is
// refused with a message of its own). The seed comes from OV_ADDRESS_SEED when set, else from the
// clock; a test prints it with every failure.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

struct BuiltAddress {
    std::string text;
    std::string user;                     // as written; empty: none
    std::optional<std::string> password;  // as written (its ':' not included); none: built without one
    std::string host;                     // as the program names it: a name in lower case, IPv4, "[IPv6]"
    std::string port;                     // digits; empty: none
    bool ambiguous = false;               // also reads as an address without a password
    bool host_kept = true;                // cleaning keeps the host (no "@" follows the authority)
};

inline std::uint64_t address_seed() {
    if (const char* s = std::getenv("OV_ADDRESS_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

class AddressGenerator {
public:
    explicit AddressGenerator(std::uint64_t seed) : rng_(seed) {}

    BuiltAddress next() {
        for (;;) {
            if (auto a = attempt()) return std::move(*a);
        }
    }

private:
    std::mt19937_64 rng_;

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[below(v.size())];
    }

    std::string user_name() {
        static const std::vector<std::string> names = {"alice", "bob", "Carol", "svc-transfer", "j.doe", "u_1"};
        static const std::vector<std::string> domains = {"corp.example", "mail.example.org", "x.example"};
        static const std::vector<std::string> wide = {"jos\xC3\xA9", "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6", "m\xC3\xBCller"};
        std::string u = chance(20) ? pick(wide) : pick(names);
        if (chance(25)) u += "+tag";
        if (chance(50)) u += (chance(75) ? "@" : "%40") + pick(domains);
        return u;
    }

    // A password drawn from what people type, also the characters that separate an address's parts
    // and their percent forms.
    std::string password() {
        static const std::vector<std::string> pieces = {
            "a", "Z", "q", "7", "0", "#", "?", "/", "@", ":", "\\", "]", "[", "%", "!", "$", "&", "'", "(", ")", "*",
            "+", ",", ";", "=", "~", "-", ".", "_", "%23", "%3F", "%2F", "%40", "%3A", "%3a", "%5D", "%25", "\xC3\xA9"};
        // Some start as a port would ("2024#..."); each holds "Pw", which no other part of an address does.
        std::string p = chance(25) ? std::to_string(below(100000)) + pick(std::vector<std::string>{"#", "?", "/", ""}) : "";
        p += "Pw";
        const std::size_t n = 3 + below(10);
        for (std::size_t i = 0; i < n; ++i) p += pick(pieces);
        return p;
    }

    struct Host {
        std::string written;
        std::string named;
    };
    Host host() {
        switch (below(4)) {
            case 0: return {"h.example", "h.example"};
            case 1: return {"Files.Example.COM", "files.example.com"};
            case 2: return {"127.0.0.2", "127.0.0.2"};
            default: return {"[::1]", "[::1]"};
        }
    }

    std::string tail_piece() {
        static const std::vector<std::string> pieces = {"a", "b", "1", "@", ":", "x@y", "a:b", "%40", "=", "-"};
        std::string out;
        const std::size_t n = 1 + below(4);
        for (std::size_t i = 0; i < n; ++i) out += pick(pieces);
        return out;
    }

    std::optional<BuiltAddress> attempt() {
        BuiltAddress a;
        static const std::vector<std::string> schemes = {"", "http", "https", "HTTPS", "HtTp"};
        const std::string scheme = pick(schemes);
        std::string slashes;
        if (scheme.empty()) slashes = chance(50) ? "" : "//";
        else slashes = pick(std::vector<std::string>{"//", "//", "//", "/", "\\\\", "///"});
        if (chance(70)) a.user = user_name();
        if (!a.user.empty() && chance(60)) a.password = password();
        const Host h = host();
        a.host = h.named;
        if (chance(40)) a.port = std::to_string(1 + below(65535));
        std::string tail;
        if (chance(50)) tail += "/" + tail_piece();
        if (chance(30)) tail += "?" + tail_piece();
        if (chance(25)) tail += "#" + tail_piece();

        const std::string colon = chance(85) ? ":" : "%3A";
        std::string authority;
        if (!a.user.empty()) authority = a.user + (a.password ? colon + *a.password : "") + "@";
        const std::string host_port = h.written + (a.port.empty() ? "" : ":" + a.port);
        a.text = (scheme.empty() ? "" : scheme + ":") + slashes + authority + host_port + tail;

        const bool tail_at = tail.find('@') != std::string::npos;
        a.host_kept = !tail_at;
        if (a.password) {
            const std::string& p = *a.password;
            // Texts that are another address as written, with a different truth: a password whose
            // start reads as a port before "/" or "?" where no "@" comes before it ("bob:12/x@h", kept
            // as a port with a path), or a text without a scheme whose password starts with a slash
            // ("bob:/x@h", a URL of the scheme "bob").
            const std::size_t digits = p.find_first_not_of("0123456789");
            if (a.user.find('@') == std::string::npos && digits != 0 && digits != std::string::npos &&
                (p[digits] == '/' || p[digits] == '?'))
                return std::nullopt;
            if (scheme.empty() && slashes.empty() && (p.front() == '/' || p.front() == '\\')) return std::nullopt;
            // A password holding a NUL-free "@" and nothing else to tell: fine. Whitespace is never drawn.
            return a;
        }
        // Built without a password. With a user, a ':' (a port's, or one in the path, query or fragment)
        // before a later "@" could begin a password running to that "@"; without one, a port before
        // "#" and a later "@" could.
        if (tail_at) {
            const std::string before_last_at = tail.substr(0, tail.rfind('@'));
            const bool colon_before = !a.port.empty() || before_last_at.find(':') != std::string::npos ||
                                      before_last_at.find("%3A") != std::string::npos;
            if (!a.user.empty()) a.ambiguous = colon_before;
            else a.ambiguous = !a.port.empty() && tail.front() == '#';
        }
        // A text without a scheme, user or slashes whose host is an IPv6 address: a path to people.
        if (scheme.empty() && slashes.empty() && a.user.empty() && h.written.front() == '[') return std::nullopt;
        return a;
    }
};

}  // namespace testutil
