// The troubleshooting menu: the support bundle, a restart and the web inspector.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "commands/support_bundle.hpp"
#include "core/app_state.hpp"
#include "foundation/debug.hpp"
#include "foundation/private_files.hpp"
#include "foundation/utf8.hpp"
#include "telemetry/setup.hpp"
#include "telemetry/telemetry.hpp"

namespace commands::troubleshoot {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTroubleshootTarget = "orvane_desktop::orvane_desktop::commands::troubleshoot";
constexpr std::string_view kSupportTextName = "orvane-ui-support-log.txt";
constexpr std::string_view kArchivePrefix = "zelmora-orvane-desktop-logs_";

std::string debug_quoted(std::string_view text) {
    std::string out;
    foundation::debug::quoted(out, text);
    return out;
}

std::string archive_name(std::chrono::system_clock::time_point now) {
    // In UTC, whatever the local time zone.
    return fmt::format("{}{:%Y-%m-%dT%H-%M-%S}.zip", kArchivePrefix,
                       fmt::gmtime(std::chrono::system_clock::to_time_t(now)));
}

// The log files written outside the logs folder (ORVANE_LOG_FILE names one elsewhere), each only when
// it is a regular file of the user's. The named file as the log writer opens it: the links on the way
// judged before they are followed (a link of the user's followed, another user's not), the file itself
// opened to see what it is; an older file never through a link, in the folder found so: a name beside a
// log in a shared folder may be anyone's link to anything (a key, a system file), or lead nowhere. The
// folder's walk packs what is inside it.
std::vector<fs::path> log_files_elsewhere(const fs::path& logs_dir) {
    std::vector<fs::path> out;
    const std::vector<fs::path> files = telemetry::log_files();
    if (files.empty()) return out;
    std::error_code ec;
    const fs::path logs = fs::weakly_canonical(logs_dir, ec);
    const fs::path named = files.front();
    auto folder = foundation::private_files::open_judged(named.has_parent_path() ? named.parent_path() : fs::path("."),
                                                         O_PATH | O_DIRECTORY, /*create=*/false);
    if (!folder) return out;
    const uid_t me = ::geteuid();
    for (std::size_t i = 0; i < files.size(); ++i) {
        fs::path real;
        struct stat st {};
        if (i == 0) {
            auto opened = foundation::private_files::open_judged(named, O_RDONLY, /*create=*/false);
            if (!opened) continue;
            if (::fstat(opened->fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me || opened->own_stream) continue;
            real = opened->real;
        } else {
            const fs::path name = files[i].filename();
            if (::fstatat(folder->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != me)
                continue;
            real = folder->real / name;
        }
        const fs::path inside = real.lexically_relative(logs);
        if (!inside.empty() && *inside.begin() != "..") continue;
        out.push_back(real);
    }
    return out;
}

// Steps that touch the disk, on the blocking pool. Calls at once each write an archive of their own
// (under a name of its own) with their own support text, which goes into the archive from memory: it
// is never a file of the logs folder, where another call's archive would take it in.
std::expected<fs::path, bundle::ZipError> make_bundle(const fs::path& logs_dir, const fs::path& download_dir,
                                                      const std::optional<std::string>& debug_data,
                                                      telemetry::Span* span) {
    auto entered = span->enter();
    // A home without its download folder gets one, private to the user, like a browser makes it.
    if (std::error_code missing; !fs::exists(download_dir, missing)) {
        std::error_code ec;
        fs::create_directories(download_dir.parent_path(), ec);
        if (::mkdir(download_dir.c_str(), 0700) != 0 && errno != EEXIST) {
            const int code = errno;
            return std::unexpected(bundle::ZipError(bundle::ZipError::Kind::Io)
                                       .with("code", code)
                                       .with("message", std::system_category().message(code))
                                       .with("path", foundation::path_text(download_dir)));
        }
    }
    const bundle::ReservedEntry support_text{std::string(kSupportTextName), debug_data};
    const fs::path archive = fs::absolute(download_dir / archive_name(std::chrono::system_clock::now()));
    auto made = bundle::write_archive(logs_dir, archive, support_text, log_files_elsewhere(logs_dir));
    // A support text file an earlier version left in the logs folder belongs to no call.
    if (made) {
        std::error_code ignored;
        fs::remove(logs_dir / kSupportTextName, ignored);
    }
    return made;
}

}  // namespace

core::executor::Task<Answer> save_logs(App app, Args args) {
    auto debug_data = args.optional<std::string>("debugData");
    if (!debug_data) co_return fail_text(debug_data.error());
    auto span = std::make_shared<telemetry::Span>(telemetry::Level::Info, kTroubleshootTarget, "save_logs");
    const fs::path logs_dir = app->platform()->logs_dir();
    const fs::path download_dir = app->platform()->download_dir();
    auto job = [logs_dir, download_dir, data = std::move(*debug_data), span] {
        return make_bundle(logs_dir, download_dir, data, span.get());
    };
    auto made = co_await core::executor::run_blocking(std::move(job));
    auto entered = span->enter();
    if (!made) {
        auto error = rpc_api::RpcError::internal("Failed to create zip archive: " + made.error().debug());
        OV_ERROR(kTroubleshootTarget, "", telemetry::display("error", error_debug(error)));
        co_return fail_rpc(std::move(error));
    }
    const std::string path = foundation::path_text(*made);
    OV_INFO(kTroubleshootTarget, "", telemetry::display("return", debug_quoted(path)));
    co_return ok_json(nlohmann::json(path).dump());
}

core::executor::Task<Answer> restart(App app, Args) {
    co_await shell::run_exit_routine(app, false);
    app->platform()->restart_app();
    // The process ends: the front-end gets no answer.
    co_return no_answer();
}

core::executor::Task<Answer> open_devtools(App app, Args) {
    app->platform()->open_devtools();
    co_return ok_null();
}

}  // namespace commands::troubleshoot
