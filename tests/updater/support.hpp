#pragma once
// A minisign key pair made by the minisign tool, and signatures of files made by it.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "foundation/base64.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace testutil {

class MinisignKey {
public:
    explicit MinisignKey(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir);
        if (run_program({"minisign", "-G", "-W", "-p", pub().string(), "-s", sec().string()}) != 0)
            throw std::runtime_error("minisign -G failed");
    }
    std::filesystem::path pub() const { return dir_ / "key.pub"; }
    std::filesystem::path sec() const { return dir_ / "key.sec"; }
    // The public-key file in base64, as the build configuration carries it.
    std::string public_key_b64() const { return foundation::base64::encode(read_file(pub())); }
    // The ".minisig" text of the file (legacy: the "Ed" form over the data itself).
    std::string sign(const std::filesystem::path& file, bool legacy = false, const std::string& comment = "release") const {
        std::vector<std::string> args = {"minisign", "-S", "-s", sec().string(), "-m", file.string(), "-t", comment};
        if (legacy) args.insert(args.begin() + 2, "-l");
        if (run_program(args) != 0) throw std::runtime_error("minisign -S failed");
        return read_file(file.string() + ".minisig");
    }

private:
    std::filesystem::path dir_;
};

}  // namespace testutil
