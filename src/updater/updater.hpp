#pragma once
// The automatic updater: asks the update service at start and every two hours whether a newer
// release exists for the user's channel, keeps one update status for the process and announces
// each change ("zelmora-orvane://updater"); on request it downloads the release over HTTPS, checks
// its minisign signature and replaces the running AppImage atomically.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/executor.hpp"
#include "foundation/error.hpp"
#include "updater/config.hpp"

namespace core {
class AppState;
}
namespace http_client {
class HttpClient;
}

namespace updater {

enum class ErrorContext { Check, Download, Install };
std::string_view context_text(ErrorContext c) noexcept;  // "check" / "download" / "install"

// What the download and installation of a found release need.
struct PendingUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::string current_version;
    std::string download_url;
    std::string signature;   // base64 of a ".minisig" file
    std::string public_key;  // base64 of the public-key file
    std::filesystem::path target;  // the AppImage to replace
};

struct Idle {};
struct Checking {};
struct UpdateFound {
    std::string version;
    std::optional<std::string> release_notes;
    PendingUpdate pending;
};
struct Downloading {
    float downloaded_mb = 0;
    std::optional<float> total_mb;
};
struct Installing {};
struct Updated {};
struct Errored {
    ErrorContext context;
};
using UpdateStatus = std::variant<Idle, Checking, UpdateFound, Downloading, Installing, Updated, Errored>;

std::string_view status_text(const UpdateStatus& s) noexcept;
// The event's six members, always all present.
nlohmann::ordered_json status_payload(const UpdateStatus& s);

// Semantic versions: major, minor, patch, then pre-release (a release sorts after its pre-releases),
// then build metadata.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // dot-separated identifiers, empty for a release
    std::string build;  // empty when none
    static std::expected<SemVer, std::string> parse(std::string_view text);
    std::string text() const;
};
int compare(const SemVer& a, const SemVer& b);

// The platform key of this program in update manifests.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

class AutoUpdater : public std::enable_shared_from_this<AutoUpdater> {
public:
    static constexpr std::string_view kTarget = "orvane_desktop::orvane_desktop::auto_update";

    AutoUpdater(const std::shared_ptr<core::AppState>& app, UpdaterConfig config);

    // Start-up: creates and registers the updater and starts its periodic task.
    static void start(const std::shared_ptr<core::AppState>& app, UpdaterConfig config);
    // The registered updater; a missing one stops the program.
    static std::shared_ptr<AutoUpdater> global(const core::AppState& app);

    // Checks at once and then after every interval, for the life of the process.
    static core::executor::Task<void> run_periodic_checks(std::shared_ptr<AutoUpdater> self,
                                                          std::shared_ptr<core::AppState> app);
    // Starts a check unless one runs, updates are off, or a release is already found or on its way.
    void check_for_updates(const std::shared_ptr<core::AppState>& app);
    // From "update found" only: downloads, verifies and installs the release in the background.
    void start_install(const std::shared_ptr<core::AppState>& app);

    UpdateStatus current_status() const;
    // Announces the current status.
    void emit_update_status();
    // Whether the front-end hides automatic updates; never in this program.
    bool should_hide_auto_updates() const noexcept { return false; }
    // True while a check task runs.
    bool check_running() const;

private:
    core::executor::Task<void> check_task(std::shared_ptr<core::AppState> app);
    core::executor::Task<std::expected<std::optional<UpdateFound>, foundation::Error>> check(std::shared_ptr<core::AppState> app);
    core::executor::Task<void> download_and_install(PendingUpdate pending, std::shared_ptr<core::AppState> app);
    void set_status(UpdateStatus s);
    std::shared_ptr<AutoUpdater> strong();

    std::weak_ptr<core::AppState> app_;
    UpdaterConfig config_;
    mutable std::mutex slot_m_;
    bool check_running_ = false;
    mutable std::mutex status_m_;
    UpdateStatus status_ = Idle{};
};

// The installer is kept in memory until it is written: a download past this fails.
inline constexpr std::size_t kMaxInstallerBytes = std::size_t{192} << 20;

// Downloads a release over HTTPS and checks its signature; `progress` is called (on the receiving
// thread) whenever the whole percentage of a download of known size changes.
using ProgressFn = std::function<void(float downloaded_mb, float total_mb)>;
core::executor::Task<std::expected<std::string, foundation::Error>> download_release(
    std::shared_ptr<http_client::HttpClient> client, PendingUpdate pending, ProgressFn progress = {});

// Writes an installer image over the AppImage: an ELF executable as it is, or the one ".AppImage"
// entry of a zip archive; the file is replaced atomically (temporary file beside it, 0755, synced).
std::expected<void, foundation::Error> install_image(const std::filesystem::path& target, std::string_view bytes);

}  // namespace updater
