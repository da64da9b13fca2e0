#pragma once
// JSON codec for file-system paths (opt-in: include this header where a record holds a path).
// A path travels as its text. A path that is not valid UTF-8 cannot be written: the fallible writers
// (json::try_write, json::try_write_to, json::try_to_value) report "path contains invalid UTF-8 characters".
#include <filesystem>

#include "foundation/json.hpp"

namespace foundation::json {

template <>
struct Codec<std::filesystem::path> {
    template <class In>
    static void read(In& in, std::filesystem::path& out) {
        out = std::filesystem::path(in.string());
    }
    static void write(Writer& w, const std::filesystem::path& p) {
        const std::string& s = p.native();
        if (!valid_utf8(s)) w.fail("path contains invalid UTF-8 characters");
        w.string(s);
    }
    static nlohmann::json to_value(const std::filesystem::path& p) {
        if (!valid_utf8(p.native())) throw Failure{Error("path contains invalid UTF-8 characters")};
        return p.native();
    }
};

}  // namespace foundation::json
