/*
 * Turns a comma-separated list of directives into a sorted list and decides from it whether an
 * event passes. Filter::parse splits the text, parses each piece, drops earlier duplicates and
 * sorts the most specific directives first. Filter::enabled then walks that list and lets the
 * first match decide, so its answers depend on the sort. Filter::from_env_value chooses between
 * the given text, the default and plain "info".
 */
#include "telemetry/filter.hpp"

#include <algorithm>
#include <cctype>

namespace telemetry {

namespace {

// The casts are needed because std::isspace is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool target_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.' || c == '/';
}

// Empty text passes, since all_of holds for an empty range; callers that need a name test for
// emptiness themselves.
bool valid_target(std::string_view t) {
    return std::all_of(t.begin(), t.end(), target_char);
}

bool valid_span_name(std::string_view t) {
    return std::none_of(t.begin(), t.end(), [](char c) {
        return c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == ',';
    });
}

// Splits at commas that are not inside brackets or braces, so span fields may list several values.
std::vector<std::string_view> split_pieces(std::string_view text) {
    std::vector<std::string_view> out;
    // Counts open brackets and braces together: "a[b{x=1,y=2}]=debug,warn" splits only at the last
    // comma. A closer without an opener is ignored, while an unclosed opener keeps the rest of the
    // text in one piece.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '[' || c == '{') ++depth;
        else if ((c == ']' || c == '}') && depth > 0) --depth;
        else if (c == ',' && depth == 0) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(text.substr(start));
    return out;
}

std::optional<Directive> parse_directive(std::string_view piece) {
    Directive d;
    // Tried first, so a bare "info" or "3" is a level for every target and never a target of that
    // name.
    if (auto lvl = parse_filter_level(piece)) {
        d.level = *lvl;
        return d;
    }
    std::string_view rest = piece;
    std::size_t bracket = rest.find('[');
    std::size_t eq_search_from = 0;
    if (bracket != std::string_view::npos) {
        d.target = std::string(rest.substr(0, bracket));
        std::size_t close = rest.find(']', bracket);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view span_part = rest.substr(bracket + 1, close - bracket - 1);
        std::size_t brace = span_part.find('{');
        std::string_view name = span_part.substr(0, brace);
        if (!valid_span_name(name)) return std::nullopt;
        d.span = std::string(name);
        if (brace != std::string_view::npos) {
            if (span_part.back() != '}') return std::nullopt;
            // For "b{x}" the brace is at 1 and the size is 4, so this takes 4 - 1 - 2 = 1
            // character, "x".
            std::string_view fields = span_part.substr(brace + 1, span_part.size() - brace - 2);
            std::size_t pos = 0;
            // The bound includes the end so that a trailing comma yields one more, empty field,
            // which is rejected; "{}" fails the same way.
            while (pos <= fields.size()) {
                std::size_t comma = fields.find(',', pos);
                std::string_view f = trim(fields.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
                if (f.empty()) return std::nullopt;
                std::size_t e = f.find('=');
                // A name without '=' only asks that the span has the field, whatever its value.
                if (e == std::string_view::npos) {
                    if (!valid_target(f)) return std::nullopt;
                    d.fields.emplace_back(std::string(f), std::nullopt);
                } else {
                    std::string_view k = trim(f.substr(0, e)), v = trim(f.substr(e + 1));
                    if (k.empty() || !valid_target(k) || v.find_first_of("{}[]=") != std::string_view::npos) return std::nullopt;
                    // Span values are held unquoted, so a surrounding pair of quotes is dropped
                    // before comparing. The size test keeps a lone quote from counting as both
                    // ends.
                    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                    d.fields.emplace_back(std::string(k), std::string(v));
                }
                if (comma == std::string_view::npos) break;
                pos = comma + 1;
            }
        }
        eq_search_from = close + 1;
        std::string_view after = rest.substr(eq_search_from);
        if (after.empty()) {
            // Without a level after the bracket, everything up to trace is admitted.
            d.level = 5;
        } else {
            if (after.front() != '=') return std::nullopt;
            auto lvl = parse_filter_level(after.substr(1));
            if (!lvl) return std::nullopt;
            d.level = *lvl;
        }
        // The target may be empty here: "[load]=debug" applies to that span under every target.
        if (!valid_target(d.target)) return std::nullopt;
        return d;
    }
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
        // A target alone admits every level for it.
        if (rest.empty() || !valid_target(rest)) return std::nullopt;
        d.target = std::string(rest);
        d.level = 5;
        return d;
    }
    // "net=warn" gives target "net" and level 2. Only the level is trimmed, so a space before '='
    // makes the directive invalid.
    std::string_view target = rest.substr(0, eq);
    if (target.empty() || !valid_target(target)) return std::nullopt;
    auto lvl = parse_filter_level(rest.substr(eq + 1));
    if (!lvl) return std::nullopt;
    d.target = std::string(target);
    d.level = *lvl;
    return d;
}

// The level is left out on purpose, as it is what a later directive overrides. Fields compare in
// order, so {a,b} and {b,a} are different selectors.
bool same_selector(const Directive& a, const Directive& b) {
    return a.target == b.target && a.span == b.span && a.fields == b.fields;
}

// Call only for a directive with a span part, since d.span is dereferenced unchecked. Every listed
// field must be present, and equal where a value was given.
bool span_matches(const Directive& d, const SpanInfo& s) {
    if (!d.span->empty() && *d.span != s.name) return false;
    for (const auto& [k, v] : d.fields) {
        auto it = std::find_if(s.fields.begin(), s.fields.end(), [&](const auto& f) { return f.first == k; });
        if (it == s.fields.end()) return false;
        if (v && it->second != *v) return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint8_t> parse_filter_level(std::string_view text) {
    text = trim(text);
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    // The index in names is the level number, so "warn" gives 2 and the order of the array must
    // not change.
    for (std::uint8_t i = 0; i < 6; ++i)
        if (iequals(text, names[i])) return i;
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<std::uint8_t>(text[0] - '0');
    return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    for (std::string_view raw : split_pieces(text)) {
        std::string_view piece = trim(raw);
        if (piece.empty()) continue;
        auto d = parse_directive(piece);
        // One bad piece rejects the whole text; empty pieces, as in "info,,", were skipped above.
        if (!d) return std::nullopt;
        // A later directive for the same selector replaces the earlier one.
        std::erase_if(f.directives_, [&](const Directive& x) { return same_selector(x, *d); });
        f.directives_.push_back(std::move(*d));
    }
    // Longer targets come first, then directives with a span part, then those with more fields.
    // "net::http" is thus tried before "net", and a bare level, having an empty target, after
    // both. Ties keep their order in the text.
    std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
        if (a.target.size() != b.target.size()) return a.target.size() > b.target.size();
        if (a.has_span_part() != b.has_span_part()) return a.has_span_part();
        return a.fields.size() > b.fields.size();
    });
    for (const auto& d : f.directives_) {
        f.max_level_ = std::max(f.max_level_, d.level);
        f.has_span_directives_ = f.has_span_directives_ || d.has_span_part();
    }
    return f;
}

Filter Filter::from_env_value(const std::optional<std::string>& value, const std::optional<std::string>& default_filter) {
    auto fallback = [&] {
        // The default may itself be invalid, in which case "info" is used; that text always
        // parses, so the dereference below holds a value.
        auto f = Filter::parse(default_filter.value_or("info"));
        return f ? *f : *Filter::parse("info");
    };
    if (!value) return fallback();
    if (value->empty()) return Filter{};
    auto f = Filter::parse(*value);
    return f ? *f : fallback();
}

// Targets match as plain text prefixes, so "net" also covers "network". The first directive that
// matches settles the answer even when it refuses: with "info,net=off" an error from "net::http"
// meets level 0 and is dropped, although "info" would admit it. The comparison needs Level to
// number its values as directives do, error 1 to trace 5.
bool Filter::enabled(Level level, std::string_view target, const std::vector<const SpanInfo*>& spans) const {
    auto lv = static_cast<std::uint8_t>(level);
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        // A span directive applies if at least one enclosing span matches; otherwise the search
        // goes on to less specific directives.
        if (d.has_span_part() &&
            std::none_of(spans.begin(), spans.end(), [&](const SpanInfo* s) { return span_matches(d, *s); }))
            continue;
        return lv <= d.level;
    }
    return false;
}

}  // namespace telemetry
