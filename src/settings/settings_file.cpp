/*
 * Reads the settings document and rewrites it one member at a time. A section write loads the
 * current document, sets the member, creates the parent folder if needed, turns the document into
 * text and replaces the file, so the other members are carried over. A failing step ends the write
 * with an error that names the member. Loading and replacing are separate steps, so section writes
 * to one path must run one after another, or a change can be lost. A separate clean-up removes
 * temporary folders left beside the file.
 */
#include "settings/settings_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "foundation/json.hpp"
#include "foundation/atomic_file.hpp"
#include "telemetry/telemetry.hpp"

namespace settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsFileTarget = "settings::settings_store";

foundation::Error system_error(std::error_code ec) { return foundation::Error(ec.message()); }

std::string path_text(const fs::path& p) { return p.string(); }

// Reads the whole file; the open failure's errno is handed back so callers can tell "missing" apart.
std::expected<std::string, SettingsError> read_text(const fs::path& path, int* open_errno) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (open_errno) *open_errno = e;
        return std::unexpected(SettingsError(SettingsError::Kind::OpenFile, system_error({e, std::generic_category()}))
                                   .with("path", path_text(path)));
    }
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal came before any data was read, so the same read is tried again.
            if (errno == EINTR) continue;
            // Saved before close, which may change errno.
            int e = errno;
            ::close(fd);
            // Set for a failed read too: a folder can be opened but fails here with EISDIR, and
            // write_section then refuses to write instead of taking the file for missing.
            if (open_errno) *open_errno = e;
            return std::unexpected(SettingsError(SettingsError::Kind::ReadFile, system_error({e, std::generic_category()}))
                                       .with("path", path_text(path)));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<nlohmann::json, SettingsError> parse_document(const fs::path& path, const std::string& text) {
    auto parsed = foundation::json::parse(text);
    if (!parsed) {
        return std::unexpected(
            SettingsError(SettingsError::Kind::Parse, parsed.error().to_error()).with("path", path_text(path)));
    }
    nlohmann::json value = std::move(*parsed);
    // Valid JSON of another type, such as [1], is not a parse error, so write_section starts from
    // an empty object without moving the file aside.
    if (!value.is_object()) return nlohmann::json::object();
    return value;
}

// Picks "<name>.corrupt-<UTC time>" (with "-N" added while that exists) beside the file.
fs::path backup_path_for(const fs::path& path) {
    // Cut to whole seconds, since %S would otherwise print a fraction into the file name.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string base = fmt::format("{}.corrupt-{:%Y%m%dT%H%M%SZ}", path.filename().string(), now);
    fs::path candidate = path.parent_path() / base;
    std::error_code ec;
    // If the base name and "-1" are both taken, the result ends in "-2". A check that fails counts
    // as "does not exist" and ends the loop; a real problem with the folder then shows up in the
    // caller's rename.
    for (int n = 1; fs::exists(candidate, ec); ++n) candidate = path.parent_path() / fmt::format("{}-{}", base, n);
    return candidate;
}

}  // namespace

std::expected<nlohmann::json, SettingsError> SettingsFile::read(const fs::path& path) {
    auto text = read_text(path, nullptr);
    if (!text) return std::unexpected(text.error());
    return parse_document(path, *text);
}

std::expected<std::string, SettingsError> SettingsFile::to_text(const nlohmann::json& document) {
    try {
        // By default nlohmann::json throws on strings that are not valid UTF-8. The exception
        // becomes an error value here, so write_section stops before it replaces the file.
        return foundation::json::pretty(document);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(SettingsError(SettingsError::Kind::Serialize).with("reason", e.what()));
    }
}

std::expected<void, SettingsError> SettingsFile::replace(const fs::path& path, std::string_view text) {
    return replace_with(path, text, foundation::random_temp_suffix);
}

std::expected<void, SettingsError> SettingsFile::replace_with(const fs::path& path, std::string_view text,
                                                              const std::function<std::string()>& draw) {
    auto r = foundation::atomic_write(path, text, draw);
    if (r) return {};
    const foundation::AtomicWriteFailure& f = r.error();
    using Stage = foundation::AtomicWriteFailure::Stage;
    switch (f.stage) {
        case Stage::NoParent:
            return std::unexpected(SettingsError(SettingsError::Kind::NoParent).with("path", path_text(path)));
        case Stage::TempDir:
            return std::unexpected(
                SettingsError(SettingsError::Kind::TempDir, system_error(f.code)).with("path", path_text(f.folder)));
        // Shares the TempDir kind with the case above but carries its own text instead of a system
        // error. The path in both is the folder from the failure, not the settings file.
        case Stage::TooMany:
            return std::unexpected(
                SettingsError(SettingsError::Kind::TempDir,
                              foundation::Error(fmt::format("too many temporary files exist: {}", path_text(f.folder))))
                    .with("path", path_text(f.folder)));
        case Stage::TempFile:
            return std::unexpected(SettingsError(SettingsError::Kind::TempFile).with("reason", f.code.message()));
        case Stage::Replace:
            return std::unexpected(SettingsError(SettingsError::Kind::Replace, system_error(f.code)));
    }
    return std::unexpected(SettingsError(SettingsError::Kind::Replace));
}

std::expected<void, SettingsError> SettingsFile::write_section(const fs::path& path, std::string_view member,
                                                               nlohmann::json value) {
    // Builds a chain of three errors: the outer one names the member, the middle one the file, and
    // the innermost is the cause.
    auto fail = [&](const SettingsError& e) {
        return std::unexpected(
            SettingsError(SettingsError::Kind::Update,
                          foundation::Error(fmt::format("Failed to write settings to file {}", path_text(path)), e.to_error()))
                .with("member", std::string(member)));
    };

    nlohmann::json document = nlohmann::json::object();
    // ENOENT and ENOTDIR mean that there is no file yet, and the write goes on with the empty
    // object.
    int open_errno = 0;
    auto text = read_text(path, &open_errno);
    if (text) {
        auto parsed = parse_document(path, *text);
        if (parsed) {
            document = std::move(*parsed);
        } else {
            // The file may hold the accounts: move it aside instead of overwriting it silently.
            fs::path backup = backup_path_for(path);
            std::error_code ec;
            fs::rename(path, backup, ec);
            // Without a backup the write stops here, and the file keeps its content. With one, the
            // document is still empty, so the new file holds only this member.
            if (ec) {
                return fail(SettingsError(SettingsError::Kind::Backup, system_error(ec)).with("path", path_text(backup)));
            }
            OV_WARN(kSettingsFileTarget, "Settings file could not be parsed and was moved aside",
                    telemetry::field("path", path_text(path)), telemetry::field("backup", path_text(backup)));
        }
    } else if (open_errno != ENOENT && open_errno != ENOTDIR) {
        // Exists but cannot be read: writing now would drop the other members.
        return fail(text.error());
    }

    // The member is replaced whole, not merged: {"accounts":1,"settings":2} with "settings" set to
    // 3 becomes {"accounts":1,"settings":3}.
    document[std::string(member)] = std::move(value);

    fs::path parent = path.parent_path();
    // A bare file name such as "settings.json" has no folder part to create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return fail(SettingsError(SettingsError::Kind::CreateFolder, system_error(ec)).with("path", path_text(parent)));
        }
    }

    auto out = to_text(document);
    if (!out) return fail(out.error());
    auto replaced = replace(path, *out);
    if (!replaced) return fail(replaced.error());
    return {};
}

namespace {

// The length is 4 for ".tmp" plus 6 for the suffix: ".tmpAb3xYz" passes, ".tmp-12345" fails on the
// dash.
bool leftover_name(const std::string& name) {
    if (name.size() != 10 || !name.starts_with(".tmp")) return false;
    for (char c : std::string_view(name).substr(4))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

std::vector<fs::path> SettingsFile::remove_leftovers(const fs::path& path) {
    std::vector<fs::path> removed;
    fs::path parent = path.parent_path();
    // A bare file name lies in the current folder, and an empty path cannot be listed.
    if (parent.empty()) parent = ".";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        const fs::path& folder = entry.path();
        if (!leftover_name(folder.filename().string())) continue;
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a folder is skipped, as is a folder
        // of another user.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // Stays true for an empty folder, which is therefore removed too.
        bool ours = true;
        std::error_code inner;
        for (const auto& e : fs::directory_iterator(folder, inner)) {
            struct stat fst {};
            ours = ours && e.path().filename() == "temp_file" && ::lstat(e.path().c_str(), &fst) == 0 && S_ISREG(fst.st_mode);
        }
        // If the folder could not be opened for listing, its content is unknown and it stays.
        if (!ours || inner) continue;
        std::error_code gone;
        fs::remove_all(folder, gone);
        // A folder whose removal failed is not reported.
        if (!gone) removed.push_back(folder);
    }
    return removed;
}

}  // namespace settings
