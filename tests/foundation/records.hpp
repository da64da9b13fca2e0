/*
 * Declares plain structs and enums and describes them to the JSON library by specialising
 * foundation::json::Enum and foundation::json::Record. An Enum ties JSON strings to enumerators,
 * and a Record ties JSON keys to pointers to members, with defaults, aliases and adjusting steps
 * attached to single entries. The specialisations sit beside the types because C++ requires them
 * to be declared before the first use that would instantiate the template. A field added to a
 * struct is unknown to its Record until it is also listed there.
 */
#pragma once
// Records used by the toolkit's tests: shapes like the ones the components declare.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/uuid.hpp"

namespace testrec {

namespace json = foundation::json;

enum class Direction { Send, Receive };
enum class ContentProtection { Decrypt, Encrypt };
enum class RatePolicy { Fixed, High, Fair, Low };
enum class ResumePolicy { None, Attributes, SparseChecksum, FullChecksum };
enum class Theme { System, Light, Dark };
enum class PackageStatus { Draft, Sent, Other };

struct Path {
    std::string source;
    std::optional<std::string> destination;
    bool operator==(const Path&) const = default;
};

struct DralProxy {
    std::string url;
    std::string username;
    std::string password;
    bool operator==(const DralProxy&) const = default;
};

// Optional members keep "absent" apart from a zero, false or empty value, which the plain members
// cannot do. The defaulted comparison covers every member, tags included, so a field added here
// takes part in equality at once.
struct Spec {
    Direction direction = Direction::Send;
    std::vector<Path> paths;
    std::string remote_host;
    std::string remote_user;
    std::optional<std::string> cipher;
    std::optional<ContentProtection> content_protection;
    std::optional<std::uint64_t> dral_port;
    std::optional<DralProxy> dral_proxy;
    bool obfuscate_file_names = false;
    std::optional<ResumePolicy> resume_policy;
    // Holds a yes/no choice, not a number of kbps.
    std::optional<bool> lock_target_rate_kbps;
    std::optional<std::map<std::string, nlohmann::json>> tags;
    bool operator==(const Spec&) const = default;
};

// Mixes widths and signs so that small holds at most 65535 while the other integers take 64 bits.
// A NaN in ratio makes a record unequal even to itself, because the defaulted comparison uses
// double's ==.
struct Counts {
    std::int64_t signed_value = 0;
    std::uint16_t small = 0;
    // The initial 0 lies outside the 30 to 604800 range set in the Record below. That range is
    // applied by the Record's step, not by the struct, so a default-constructed Counts holds 0.
    std::uint64_t interval = 0;
    std::optional<double> ratio;
    bool operator==(const Counts&) const = default;
};

// Has no operator==, unlike Path or Spec, so two values have to be compared member by member.
struct Strict {
    std::string a;
    std::optional<std::string> b;
};

struct SessionStat {
    std::uint64_t pre_transfer_bytes = 0;
};

struct Settings {
    Theme theme = Theme::System;
    std::optional<std::string> conf_path;
    std::optional<PackageStatus> status;
    std::optional<foundation::Uuid> id;
};

struct Package {
    std::optional<std::string> name;
    std::optional<bool> complete;
    std::vector<std::string> recipients;
    // Not among the Record's members; it is bound separately through rest.
    std::map<std::string, nlohmann::json> extra_fields;
};

}  // namespace testrec

template <>
struct foundation::json::Enum<testrec::Direction> {
    static constexpr std::string_view name = "Direction";
    // Each entry gives the JSON string, the enumerator and the enumerator's C++ name, in that
    // order. The JSON string is separate text, so renaming an enumerator does not change the JSON.
    static constexpr auto variants = std::array{
        json::variant("send", testrec::Direction::Send, "Send"),
        json::variant("receive", testrec::Direction::Receive, "Receive"),
    };
};
template <>
struct foundation::json::Enum<testrec::ContentProtection> {
    static constexpr std::string_view name = "ContentProtection";
    static constexpr auto variants = std::array{
        json::variant("decrypt", testrec::ContentProtection::Decrypt, "Decrypt"),
        json::variant("encrypt", testrec::ContentProtection::Encrypt, "Encrypt"),
    };
};
template <>
struct foundation::json::Enum<testrec::RatePolicy> {
    static constexpr std::string_view name = "RatePolicy";
    static constexpr auto variants = std::array{
        json::variant("fixed", testrec::RatePolicy::Fixed, "Fixed"),
        json::variant("high", testrec::RatePolicy::High, "High"),
        json::variant("fair", testrec::RatePolicy::Fair, "Fair"),
        json::variant("low", testrec::RatePolicy::Low, "Low"),
    };
};
template <>
struct foundation::json::Enum<testrec::ResumePolicy> {
    static constexpr std::string_view name = "ResumePolicy";
    static constexpr auto variants = std::array{
        json::variant("none", testrec::ResumePolicy::None, "None"),
        json::variant("attributes", testrec::ResumePolicy::Attributes, "Attributes"),
        json::variant("sparse_checksum", testrec::ResumePolicy::SparseChecksum, "SparseChecksum"),
        json::variant("full_checksum", testrec::ResumePolicy::FullChecksum, "FullChecksum"),
    };
};
template <>
struct foundation::json::Enum<testrec::Theme> {
    static constexpr std::string_view name = "Theme";
    // System is spelled "NONE" in JSON, so "SYSTEM" matches no entry. The strings are upper case
    // because normalize() produces upper case; a lower-case entry could not equal its result.
    static constexpr auto variants = std::array{
        json::variant("NONE", testrec::Theme::System, "System"),
        json::variant("LIGHT", testrec::Theme::Light, "Light"),
        json::variant("DARK", testrec::Theme::Dark, "Dark"),
    };
    static constexpr EnumStyle style = EnumStyle::lenient;
    // The same enumerator as the initial value of Settings::theme; change both together to keep
    // them in step.
    static constexpr testrec::Theme fallback = testrec::Theme::System;
    // Upper-cases a copy byte by byte, so "dArk" becomes "DARK". The cast to unsigned char is
    // needed because std::toupper is undefined for negative values, which bytes from 0x80 up have
    // where char is signed.
    static std::string normalize(std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return out;
    }
};
template <>
struct foundation::json::Enum<testrec::PackageStatus> {
    static constexpr std::string_view name = "PackageStatus";
    // Other is entered with json::other and has no JSON string of its own. std::array deduces one
    // element type from the list, so json::variant and json::other must return the same type.
    static constexpr auto variants = std::array{
        json::variant("draft", testrec::PackageStatus::Draft, "Draft"),
        json::variant("sent", testrec::PackageStatus::Sent, "Sent"),
        json::other(testrec::PackageStatus::Other, "Other"),
    };
    static constexpr EnumStyle style = EnumStyle::untagged;
};

template <>
struct foundation::json::Record<testrec::Path> {
    static constexpr std::string_view name = "Path";
    // A tuple, not an array, because entries for members of different types may themselves differ
    // in type.
    static constexpr auto members = std::tuple{
        json::member("source", &testrec::Path::source),
        json::member("destination", &testrec::Path::destination),
    };
};
template <>
struct foundation::json::Record<testrec::DralProxy> {
    static constexpr std::string_view name = "DralProxy";
    static constexpr auto members = std::tuple{
        json::member("url", &testrec::DralProxy::url),
        json::member("username", &testrec::DralProxy::username),
        json::member("password", &testrec::DralProxy::password),
    };
};
template <>
struct foundation::json::Record<testrec::Spec> {
    using S = testrec::Spec;
    static constexpr std::string_view name = "Spec";
    static constexpr auto members = std::tuple{
        json::member("direction", &S::direction),
        json::member("paths", &S::paths),
        json::member("remote_host", &S::remote_host),
        json::member("remote_user", &S::remote_user),
        json::member("cipher", &S::cipher),
        json::member("content_protection", &S::content_protection),
        json::member("dral_port", &S::dral_port),
        json::member("dral_proxy", &S::dral_proxy),
        json::member("obfuscate_file_names", &S::obfuscate_file_names).defaulted(),
        json::member("resume_policy", &S::resume_policy).alias("resume"),
        json::member("lock_target_rate_kbps", &S::lock_target_rate_kbps).alias("lock_target_rate"),
        json::member("tags", &S::tags),
    };
};
template <>
struct foundation::json::Record<testrec::Counts> {
    using C = testrec::Counts;
    static constexpr std::string_view name = "Counts";
    static constexpr auto members = std::tuple{
        json::member("signed_value", &C::signed_value),
        json::member("small", &C::small).then([](std::uint16_t& v) {
            // Together the two checks keep small within 1 to 100: 0 becomes 1, 250 becomes 100,
            // and 40 stays. The type is unsigned, so 0 is the only value below the range.
            if (v == 0) v = 1;
            if (v > 100) v = 100;
        }),
        json::member("interval", &C::interval).defaulted([]() -> std::uint64_t { return 900; }).then([](std::uint64_t& v) {
            // 5 becomes 30 and 1000000 becomes 604800, while the default of 900 lies inside the
            // range and passes unchanged. The explicit template argument is needed because the
            // bounds are int literals and v is not an int.
            v = std::clamp<std::uint64_t>(v, 30, 604800);
        }),
        json::member("ratio", &C::ratio),
    };
};
template <>
struct foundation::json::Record<testrec::Strict> {
    static constexpr std::string_view name = "Strict";
    // Designated initialisers must follow the order in which RecordOptions declares its fields; a
    // field left out keeps its own default.
    static constexpr json::RecordOptions options{.deny_unknown = true, .array_form = false};
    static constexpr auto members = std::tuple{
        json::member("a", &testrec::Strict::a),
        json::member("b", &testrec::Strict::b),
    };
};
template <>
struct foundation::json::Record<testrec::SessionStat> {
    static constexpr std::string_view name = "SessionStat";
    static constexpr auto members = std::tuple{
        json::member("pre_transfer_bytes", &testrec::SessionStat::pre_transfer_bytes),
    };
};
template <>
struct foundation::json::Record<testrec::Settings> {
    using S = testrec::Settings;
    static constexpr std::string_view name = "Settings";
    // Bears on conf_path, status and id, the members that can be empty; theme always holds a
    // value.
    static constexpr json::RecordOptions options{.write_nulls = true};
    static constexpr auto members = std::tuple{
        json::member("theme", &S::theme),
        json::member("conf_path", &S::conf_path),
        json::member("status", &S::status),
        json::member("id", &S::id),
    };
};
template <>
struct foundation::json::Record<testrec::Package> {
    using P = testrec::Package;
    static constexpr std::string_view name = "Package";
    // Points at the map that is left out of members below, so extra_fields has no fixed JSON key.
    static constexpr auto rest = &P::extra_fields;
    static constexpr json::RecordOptions options{.null_text = "unit value"};
    static constexpr auto members = std::tuple{
        json::member("name", &P::name),
        json::member("complete", &P::complete),
        json::member("recipients", &P::recipients),
    };
};
