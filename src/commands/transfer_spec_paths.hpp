#pragma once
// The paths a transfer specification from the front-end names: its sources, destinations and roots.
// A NUL in any of them would reach the daemon cut short, so the argument is refused like one that
// does not decode.
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace commands {

template <>
struct LocalPaths<transfer_exports::TransferSpec> {
    static std::vector<std::string_view> of(const transfer_exports::TransferSpec& s) {
        std::vector<std::string_view> out;
        out.reserve(s.paths.size() * 2 + 2);
        for (const auto& p : s.paths) {
            out.emplace_back(p.source);
            if (p.destination) out.emplace_back(*p.destination);
        }
        if (s.source_root) out.emplace_back(*s.source_root);
        if (s.destination_root) out.emplace_back(*s.destination_root);
        return out;
    }
};

}  // namespace commands
