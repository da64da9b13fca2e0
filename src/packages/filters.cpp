/*
 * Turns fetched package records into the shorter list an inbox goes on with, and makes the text
 * forms used in names and log lines. Both filters own the list they are given, walk it once and
 * move what they keep into a new vector, so the order stays. The tests run in a fixed order and
 * the first that matches decides, so a dropped package is logged with one reason only.
 */
#include "packages/filters.hpp"

#include <fmt/format.h>

#include "foundation/debug.hpp"
#include "telemetry/telemetry.hpp"

namespace packages {

// Works byte by byte and keeps the length. The replaced characters are all ASCII, so multi-byte
// UTF-8 characters pass unchanged. ".." becomes "__", and "a/b" and "a:b" both become "a_b", so
// the result is not unique.
std::string clean_name(const std::optional<std::string>& text) {
    if (!text) return {};
    std::string out = *text;
    for (char& c : out) {
        switch (c) {
            case '"': case '*': case '.': case '/': case ':': case ';': case '=': case '[': case '\\': case ']': case '|':
                c = '_';
                break;
            default: break;
        }
    }
    return out;
}

std::string debug_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(" + foundation::debug::quote(*text) + ")";
}

std::vector<http_client::EnterprisePackage> filter_enterprise_packages(std::vector<http_client::EnterprisePackage> list,
                                                                       bool skip_own,
                                                                       const std::optional<std::string>& user_id) {
    std::vector<http_client::EnterprisePackage> kept;
    for (auto& p : list) {
        OV_DEBUG(kEnterpriseTarget, fmt::format("package[{}]", http_client::pretty_text(p)));
        auto label = [&] { return fmt::format("pkg[{}] of id[{}]", debug_text(p.title), debug_text(p.id)); };
        if (!p.id) {
            OV_INFO(kEnterpriseTarget, fmt::format("{} empty id, skipped", label()));
            continue;
        }
        // Own packages are recognised only when both the sender and the user's id are known;
        // otherwise the package is kept.
        if (skip_own && p.sender && user_id && p.sender->id == *user_id) {
            OV_INFO(kEnterpriseTarget, fmt::format("{} sent by self, skipped", label()));
            continue;
        }
        // `label` refers to `p`, so it must not be called after this move.
        kept.push_back(std::move(p));
    }
    return kept;
}

std::vector<http_client::OrvanePackage> filter_nmx_packages(std::vector<http_client::OrvanePackage> list, bool skip_own,
                                                            const std::optional<std::string>& user_id) {
    std::vector<http_client::OrvanePackage> kept;
    for (auto& p : list) {
        OV_DEBUG(kNmxTarget, fmt::format("package[{}]", http_client::pretty_text(p)));
        auto label = [&] { return fmt::format("package[{}] of id[{}]", p.name.value_or("No title"), debug_text(p.id)); };
        // A flag without a value fails this test and passes the next two: completeness must be
        // stated, while deletion and expiry count only when stated.
        if (p.complete != true) {
            OV_INFO(kNmxTarget, fmt::format("{} incomplete, skipped", label()));
            continue;
        }
        if (p.deleted == true) {
            OV_INFO(kNmxTarget, fmt::format("{} deleted already, skipped", label()));
            continue;
        }
        if (p.expired == true) {
            OV_INFO(kNmxTarget, fmt::format("{} expired already, skipped", label()));
            continue;
        }
        if (skip_own && p.sender.id && user_id && *p.sender.id == *user_id) {
            OV_INFO(kNmxTarget, fmt::format("{} sent by me, skipped", label()));
            continue;
        }
        kept.push_back(std::move(p));
    }
    return kept;
}

}  // namespace packages
