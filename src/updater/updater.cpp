/*
 * Keeps an AppImage installation up to date: it polls a JSON manifest, compares versions,
 * downloads a newer release on request, verifies its signature and replaces the image on disk. The
 * state is one UpdateStatus under status_m_, and each step sets it and then emits it to listeners.
 * A periodic check moves it through Checking to Idle, UpdateFound or Errored. start_install
 * accepts only UpdateFound and leads through Downloading and Installing to Updated or Errored. A
 * separate flag under slot_m_ admits one check at a time, and the bytes reach install_image only
 * after download_release has verified them.
 */
#include "updater/updater.hpp"

#include <zip.h>

#include <cmath>
#include <climits>
#include <cstdlib>
#include <map>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/lock_app.hpp"
#include "core/events.hpp"
#include "core/install_details.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "http_client/http_client.hpp"
#include "telemetry/telemetry.hpp"
#include "updater/minisign.hpp"
#include "user_settings/user_settings_store.hpp"

namespace updater {

// ------------------------------------------------------------------ manifest records

struct PlatformEntry {
    std::optional<std::string> url;
    std::optional<std::string> signature;
};
struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Keyed by platform name. An entry here takes precedence over the top-level url and signature,
    // field by field; check does the merging.
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

}  // namespace updater

// Ties the JSON keys to the fields for json::read. A specialisation must stand in a namespace that
// encloses the template, so namespace updater is closed before these two and reopened after them.
template <>
struct foundation::json::Record<updater::PlatformEntry> {
    static constexpr std::string_view name = "PlatformEntry";
    static constexpr auto members = std::tuple{member("url", &updater::PlatformEntry::url),
                                               member("signature", &updater::PlatformEntry::signature)};
};
template <>
struct foundation::json::Record<updater::Manifest> {
    using M = updater::Manifest;
    static constexpr std::string_view name = "Manifest";
    static constexpr auto members = std::tuple{member("version", &M::version), member("notes", &M::notes),
                                               member("pub_date", &M::pub_date), member("platforms", &M::platforms),
                                               member("url", &M::url), member("signature", &M::signature)};
};

namespace updater {

namespace {

constexpr std::string_view kTarget = AutoUpdater::kTarget;

bool is_numeric(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks a dot-separated list such as "rc.1". Each part needs at least one letter, digit or
// hyphen, so "rc..1" and "rc." fail on an empty part. Leading zeros are refused only in
// pre-release parts: "rc.01" fails there, while "01" passes as build metadata.
bool valid_identifiers(std::string_view s, bool pre) {
    if (s.empty()) return false;
    while (true) {
        auto dot = s.find('.');
        auto id = s.substr(0, dot);
        if (id.empty()) return false;
        for (char c : id)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        if (pre && is_numeric(id) && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

// Orders two dotted lists part by part and returns -1, 0 or 1; the first differing part decides.
// Both lists must have passed valid_identifiers.
int compare_identifiers(std::string_view a, std::string_view b) {
    while (true) {
        auto da = a.find('.'), db = b.find('.');
        auto ia = a.substr(0, da), ib = b.substr(0, db);
        const bool na = is_numeric(ia), nb = is_numeric(ib);
        int c = 0;
        // Numbers are compared as text, so their length can't overflow anything: the longer one is
        // larger, and equal lengths compare digit by digit. "beta.2" against "beta.11" gives 1
        // digit against 2, hence -1. A number ranks below a part with letters, and two such parts
        // compare by character code.
        if (na && nb) c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
        else if (na) c = -1;
        else if (nb) c = 1;
        else c = ia.compare(ib);
        if (c != 0) return c < 0 ? -1 : 1;
        const bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
        // All parts so far were equal, so the list that ends first is the smaller: "beta" comes
        // before "beta.1".
        if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

std::optional<std::uint64_t> number(std::string_view s) {
    // Every 19-digit number fits in 64 bits (the limit is 18446744073709551615, 20 digits), so
    // stoull can't throw for range. A lone "0" is accepted, "01" is not.
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    return std::stoull(std::string(s));
}

std::string mb_text(float v) { return fmt::format("{:.1f}", v); }

}  // namespace

// ------------------------------------------------------------------ versions and status

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
    SemVer v;
    // The first '-' or '+' ends the numeric core. "1.2.3-beta.1+5" splits into core "1.2.3" and
    // rest "-beta.1+5"; the pre-release is then cut at the '+' into "beta.1", leaving "+5" for the
    // build.
    auto core_end = text.find_first_of("-+");
    auto core = text.substr(0, core_end);
    std::string_view rest = core_end == std::string_view::npos ? std::string_view{} : text.substr(core_end);
    std::optional<std::uint64_t> parts[3];
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::unexpected("invalid version: " + std::string(text));
        parts[i] = number(core.substr(0, dot));
        if (!parts[i]) return std::unexpected("invalid version: " + std::string(text));
        core = i < 2 ? core.substr(dot + 1) : std::string_view{};
    }
    v.major = *parts[0];
    v.minor = *parts[1];
    v.patch = *parts[2];
    if (rest.starts_with("-")) {
        auto plus = rest.find('+');
        v.pre = std::string(rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1));
        // Also catches a hyphen with nothing behind it, as in "1.2.3-", because an empty list is
        // invalid. This matters since an empty `pre` means a full release elsewhere.
        if (!valid_identifiers(v.pre, true)) return std::unexpected("invalid version: " + std::string(text));
        rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus);
    }
    if (rest.starts_with("+")) {
        v.build = std::string(rest.substr(1));
        if (!valid_identifiers(v.build, false)) return std::unexpected("invalid version: " + std::string(text));
    } else if (!rest.empty()) {
        return std::unexpected("invalid version: " + std::string(text));
    }
    return v;
}

std::string SemVer::text() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

// A total order over all five fields. check offers an update only when this puts the remote
// version strictly above the running one.
int compare(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // With equal numbers a full release outranks its pre-releases: 1.2.0 is newer than
    // 1.2.0-beta.1.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (!a.pre.empty()) {
        if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    }
    // Build metadata takes part in the order, and here the empty side is the lower one, the
    // reverse of the pre-release rule: 1.2.0 < 1.2.0+1 < 1.2.0+2. A rebuild with a higher build
    // number therefore counts as an update.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    if (!a.build.empty()) return compare_identifiers(a.build, b.build);
    return 0;
}

std::string_view context_text(ErrorContext c) noexcept {
    switch (c) {
        case ErrorContext::Check: return "check";
        case ErrorContext::Download: return "download";
        case ErrorContext::Install: return "install";
    }
    return "check";
}

// Indexed by the variant's active alternative, so the names must stay in the order in which
// UpdateStatus lists its alternatives; adding or moving one there means changing this array too.
std::string_view status_text(const UpdateStatus& s) noexcept {
    static constexpr std::string_view names[] = {"idle", "checking", "update_found", "downloading", "installing", "updated", "errored"};
    return names[s.index()];
}

// Starts with every key present and null, then fills in what the status carries, so listeners get
// the same keys in the same order each time. Sizes are sent as text with one decimal, for example
// "12.3". An error sends only its context; the details go to the log.
nlohmann::ordered_json status_payload(const UpdateStatus& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["status"] = std::string(status_text(s));
    j["version"] = nullptr;
    j["release_notes"] = nullptr;
    j["downloaded_mb"] = nullptr;
    j["total_mb"] = nullptr;
    j["context"] = nullptr;
    if (auto f = std::get_if<UpdateFound>(&s)) {
        j["version"] = f->version;
        if (f->release_notes) j["release_notes"] = *f->release_notes;
    } else if (auto d = std::get_if<Downloading>(&s)) {
        j["downloaded_mb"] = mb_text(d->downloaded_mb);
        if (d->total_mb) j["total_mb"] = mb_text(*d->total_mb);
    } else if (auto e = std::get_if<Errored>(&s)) {
        j["context"] = std::string(context_text(e->context));
    }
    return j;
}

// ------------------------------------------------------------------ AutoUpdater

AutoUpdater::AutoUpdater(const std::shared_ptr<core::AppState>& app, UpdaterConfig config)
    : app_(app), config_(std::move(config)) {}

void AutoUpdater::start(const std::shared_ptr<core::AppState>& app, UpdaterConfig config) {
    // Has to be owned by a shared_ptr, because strong() obtains the owner through weak_from_this.
    // It is registered before the loop is spawned, so global() finds it from the first check on.
    auto updater = std::make_shared<AutoUpdater>(app, std::move(config));
    app->insert_global(updater);
    // The handle is dropped: the task lives as long as the process.
    core::executor::spawn(run_periodic_checks(updater, app));
}

std::shared_ptr<AutoUpdater> AutoUpdater::global(const core::AppState& app) { return app.require_global<AutoUpdater>(); }

// Gives a coroutine or callback its own reference, so the updater outlives the suspended work that
// uses it.
std::shared_ptr<AutoUpdater> AutoUpdater::strong() {
    auto self = weak_from_this().lock();
    if (!self) core::executor::fatal("auto updater was released");
    return self;
}

// Checks at once and then after each interval, 7200 seconds by default. The loop notices that the
// application has gone only when it wakes, so it can linger for up to one interval.
core::executor::Task<void> AutoUpdater::run_periodic_checks(std::shared_ptr<AutoUpdater> self, std::shared_ptr<core::AppState> app) {
    std::weak_ptr<core::AppState> weak = app;
    // The parameter lives in the coroutine frame, so keeping it would hold the application alive
    // for as long as the loop runs. For the same reason the reference taken in each round is
    // dropped before the sleep.
    app.reset();
    const auto interval = self->config_.interval;
    while (true) {
        auto a = weak.lock();
        if (!a) co_return;  // the application is gone
        self->check_for_updates(a);
        a.reset();
        co_await core::executor::sleep(interval);
    }
}

UpdateStatus AutoUpdater::current_status() const {
    std::lock_guard l(status_m_);
    return status_;
}

void AutoUpdater::set_status(UpdateStatus s) {
    std::lock_guard l(status_m_);
    status_ = std::move(s);
}

bool AutoUpdater::check_running() const {
    std::lock_guard l(slot_m_);
    return check_running_;
}

void AutoUpdater::emit_update_status() {
    // Takes status_m_ for the copy only, so callers must have released that lock. It reads the
    // status afresh, so what is sent is the status at this moment and not necessarily the one the
    // caller has just set.
    auto status = current_status();
    auto app = core::lock_app(app_);
    app->emit_built(core::events::kUpdater, [&] { return status_payload(status); });
}

// Does nothing while a check is running, when automatic updates are switched off, or once an
// update has been found, is in progress or is installed. Idle and Errored let a check through, so
// a failed attempt is retried at the next interval.
void AutoUpdater::check_for_updates(const std::shared_ptr<core::AppState>& app) {
    const auto settings = user_settings::UserSettingsStore::global(*app)->auto_update();
    const auto status = current_status();
    {
        // Claimed under the lock, but the task is spawned outside it: a spawn from a worker may run
        // the task inline up to its end, which takes the same lock.
        std::lock_guard slot(slot_m_);
        if (check_running_) return;
        if (!settings.enabled) return;
        if (std::holds_alternative<UpdateFound>(status) || std::holds_alternative<Downloading>(status) ||
            std::holds_alternative<Installing>(status) || std::holds_alternative<Updated>(status))
            return;
        check_running_ = true;
    }
    // Announces the status as it still stands; Checking comes later, from check, once its
    // preconditions have been met.
    emit_update_status();
    auto self = strong();
    // The handle is dropped: the task runs detached and clears the claim itself when it ends.
    core::executor::spawn(self->check_task(app->strong()));
}

core::executor::Task<void> AutoUpdater::check_task(std::shared_ptr<core::AppState> app) {
    // Declared before `release`, so it is destroyed after it: the destructor below still has a
    // live updater behind its raw pointer.
    auto self = strong();
    // The slot is freed on every way out of the task, after the outcome is announced: a finished
    // check has always been reported, and no ended check keeps the next one from running.
    struct SlotRelease {
        AutoUpdater* updater;
        ~SlotRelease() {
            std::lock_guard slot(updater->slot_m_);
            updater->check_running_ = false;
        }
    } release{this};
    auto result = co_await check(app);
    if (!result) {
        OV_ERROR(kTarget, "Auto updater failed: " + result.error().long_form());
        set_status(Errored{ErrorContext::Check});
    } else if (*result) {
        OV_INFO(kTarget, fmt::format("Auto updater found new release: {}", (*result)->version));
        set_status(std::move(**result));
    } else {
        set_status(Idle{});
    }
    emit_update_status();
}

core::executor::Task<std::expected<std::optional<UpdateFound>, foundation::Error>> AutoUpdater::check(
    std::shared_ptr<core::AppState> app) {
    using R = std::expected<std::optional<UpdateFound>, foundation::Error>;
    // Asks one question: is there a newer release for this installation? An empty optional means
    // no, a value carries all that the installation step needs, and an error says why it could not
    // be answered. check_task turns each of the three into a status.
    const auto settings = user_settings::UserSettingsStore::global(*app)->auto_update();
    const std::string channel = settings.channel == user_settings::UpdateChannel::Beta ? "beta" : "stable";
    auto details = app->global<core::InstallDetails>();
    if (!details) co_return R(std::unexpect, foundation::Error(details.error().display()));
    // Only an AppImage can replace itself; other installations are updated by their package manager.
    if (!(*details)->is_appimage() || !(*details)->appimage)
        co_return R(std::unexpect, foundation::Error("Automatic updates not supported for current OS"));
    const char* internal = std::getenv("ORVANE_USE_INTERNAL_UPDATES_URL");
    // The value itself is not compared: a variable set to "0" selects the internal origin just as
    // "1" does.
    const bool use_internal = internal != nullptr && foundation::valid_utf8(internal);
    const std::string base = use_internal ? config_.internal_origin : config_.public_origin;
    const std::string address = base + "/check/desktop/" + channel + "/linux/latest.json";
    OV_DEBUG(kTarget, fmt::format("Checking for updates {}", address));
    auto parsed = boost::urls::parse_absolute_uri(address);
    if (!parsed)
        co_return R(std::unexpect, foundation::Error(fmt::format("Failed to parse updates url {}", address),
                                                     foundation::Error(parsed.error().message())));
    if (parsed->scheme() != "https")
        co_return R(std::unexpect, foundation::Error("The configured updater endpoint must use the `https` protocol."));
    // Parsed here although only the download uses it, so that a bad key in the configuration stops
    // the check before any request is sent.
    auto key = minisign::PublicKey::parse(config_.public_key);
    if (!key) co_return R(std::unexpect, foundation::Error("Invalid updater public key", foundation::Error(key.error())));

    // Set only after the local conditions hold. An unsupported installation or a bad configuration
    // goes straight to Errored without showing Checking.
    set_status(Checking{});
    emit_update_status();

    const std::string failed = fmt::format("Updater check failed: {}", address);
    http_client::Request request;
    request.uri = address;
    request.headers.push_back({"Accept", "application/json"});
    request.https_only = true;
    auto client = http_client::HttpClient::of(*app);
    if (!client) co_return R(std::unexpect, foundation::Error(failed, foundation::Error("no HTTP client")));
    // Ends when the update service stalls (the shared client's rule), so a trickling service cannot
    // hold the check, and every later one, for good.
    auto response = co_await client->execute(std::move(request));
    if (!response) co_return R(std::unexpect, foundation::Error(failed, response.error()));
    // No content is the service's way of saying there is no update, so it must be handled before
    // the body is read as a manifest.
    if (response->status == 204) co_return R(std::nullopt);
    if (response->status < 200 || response->status > 299)
        co_return R(std::unexpect, foundation::Error(failed, foundation::Error(fmt::format("Request failed with status: {}", response->status))));
    auto manifest = foundation::json::read<Manifest>(response->body);
    if (!manifest) co_return R(std::unexpect, foundation::Error(failed, manifest.error().to_error()));
    auto remote = SemVer::parse(manifest->version);
    if (!remote) co_return R(std::unexpect, foundation::Error(failed, foundation::Error(remote.error())));
    // The top-level values are the fallback and the platform entry overrides each field on its
    // own: an entry with only a url is paired with the top-level signature.
    std::optional<std::string> url = manifest->url, signature = manifest->signature;
    if (manifest->platforms) {
        if (auto it = manifest->platforms->find(std::string(kPlatformKey)); it != manifest->platforms->end()) {
            if (it->second.url) url = it->second.url;
            if (it->second.signature) signature = it->second.signature;
        }
    }
    // Tested before the versions are compared, so a manifest that lacks these for this platform is
    // an error even when its version is not newer.
    if (!url || !signature)
        co_return R(std::unexpect, foundation::Error(failed, foundation::Error(fmt::format(
                                                                 "the manifest has no download address or signature for {}", kPlatformKey))));
    const std::string running_text = app->version().text();
    auto running = SemVer::parse(running_text);
    if (!running) co_return R(std::unexpect, foundation::Error(failed, foundation::Error(running.error())));
    // An equal or older version on the server is no update, so this path never installs a
    // downgrade.
    if (compare(*remote, *running) <= 0) co_return R(std::nullopt);

    PendingUpdate pending{remote->text(), manifest->notes, running_text, *url, *signature, config_.public_key,
                          *(*details)->appimage};
    // Braces evaluate from left to right, so the version is read before `pending` is moved from;
    // keep the moved argument last.
    co_return R(UpdateFound{pending.version, manifest->notes, std::move(pending)});
}

// Acts only on UpdateFound and is silent otherwise, so a second request during a download has no
// effect. The pending update is used up here: after a failed download or installation, a new check
// has to find it again.
void AutoUpdater::start_install(const std::shared_ptr<core::AppState>& app) {
    std::optional<PendingUpdate> pending;
    {
        // Test and change under one hold of the lock: two requests never both start a download.
        std::lock_guard l(status_m_);
        auto* found = std::get_if<UpdateFound>(&status_);
        if (!found) return;
        // Must come before the assignment to status_, which destroys the UpdateFound that `found`
        // points into.
        pending = std::move(found->pending);
        status_ = Downloading{0.0f, std::nullopt};
    }
    auto self = strong();
    emit_update_status();
    core::executor::spawn(self->download_and_install(std::move(*pending), app->strong()));
}

namespace {

// Shared by the sink's callbacks and the coroutine that waits for the transfer, which reads the
// outcome from it afterwards.
struct DownloadState {
    std::string buffer;
    bool too_large = false;  // announced or received past kMaxInstallerBytes
    std::uint64_t downloaded = 0;
    std::int32_t last_percent = 0;
    std::optional<std::uint64_t> total;
    // Stays 0 until a response head arrives, which tells a transfer that never got an answer from
    // one refused by the server.
    long status = 0;
};

// 32 of 128 MB gives 25, and 1 of 128 gives 0.78, rounded to 1. A total of zero yields NaN or
// infinity, and converting those to an integer would be undefined, so NaN becomes 0 and values out
// of range are clamped.
std::int32_t whole_percent(float downloaded_mb, float total_mb) {
    const double p = std::round(static_cast<double>(downloaded_mb / total_mb * 100.0f));
    if (std::isnan(p)) return 0;
    if (p >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (p <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<std::int32_t>(p);
}

}  // namespace

core::executor::Task<std::expected<std::string, foundation::Error>> download_release(
    std::shared_ptr<http_client::HttpClient> client, PendingUpdate pending, ProgressFn progress) {
    using R = std::expected<std::string, foundation::Error>;
    // Key and signature are parsed before the request, so a malformed one costs no download. The
    // image is returned only after finish has accepted it; every other way out is an error.
    auto key = minisign::PublicKey::parse(pending.public_key);
    if (!key) co_return R(std::unexpect, foundation::Error(key.error()));
    auto signature = minisign::Signature::parse(pending.signature);
    if (!signature) co_return R(std::unexpect, foundation::Error(signature.error()));
    if (!client) co_return R(std::unexpect, foundation::Error("no HTTP client"));
    // The hash of a prehashed signature is taken as the bytes arrive.
    auto verifier = std::make_shared<minisign::Verifier>(*key, *signature);
    auto state = std::make_shared<DownloadState>();
    http_client::Request request;
    request.uri = pending.download_url;
    request.headers.push_back({"Accept", "application/octet-stream"});
    request.https_only = true;
    http_client::BodySink sink;
    sink.on_head = [state](const http_client::Response& head) {
        state->status = head.status;
        state->total = head.content_length();
        // The head callback can't stop the transfer, so an announced size over the limit is only
        // noted here and the first chunk ends it.
        if (state->total && *state->total > kMaxInstallerBytes) state->too_large = true;
        else if (state->total) state->buffer.reserve(*state->total);
    };
    sink.on_chunk = [state, verifier, progress](std::string_view chunk) {
        if (state->status < 200 || state->status > 299) return true;  // an error page: read and dropped
        // The subtraction can't wrap below zero, because each append has passed this test and the
        // buffer never exceeds the limit. It also holds when the server sends more than it
        // announced.
        if (state->too_large || chunk.size() > kMaxInstallerBytes - state->buffer.size()) {
            state->too_large = true;
            return false;
        }
        // Of unknown size, past the first MiB the buffer is taken at the limit at once: doubling would
        // hold the old buffer and one twice its size together (pages not written to take no memory).
        if (state->buffer.size() + chunk.size() > state->buffer.capacity() && state->buffer.size() + chunk.size() > (1u << 20))
            state->buffer.reserve(kMaxInstallerBytes);
        state->buffer.append(chunk);
        verifier->update(chunk);
        if (!state->total) return true;  // unknown size: no progress
        state->downloaded += chunk.size();
        const float downloaded_mb = static_cast<float>(state->downloaded) / 1048576.0f;
        const float total_mb = static_cast<float>(*state->total) / 1048576.0f;
        const std::int32_t percent = whole_percent(downloaded_mb, total_mb);
        // Reports only when the whole percentage changes, which bounds the number of events
        // however small the chunks are. It starts at 0, so chunks that still round to 0 report
        // nothing.
        if (percent == state->last_percent) return true;
        state->last_percent = percent;
        if (progress) progress(downloaded_mb, total_mb);
        return true;
    };
    auto response = co_await client->execute(std::move(request), std::move(sink));
    // The order of these tests picks the most telling error. An error page may also be oversized,
    // so the status goes first; an oversized body was cut off by the sink itself, so that reason
    // goes before the transfer's own result.
    if (state->status != 0 && (state->status < 200 || state->status > 299))
        co_return R(std::unexpect, foundation::Error(fmt::format("Download request failed with status: {}", state->status)));
    if (state->too_large)
        co_return R(std::unexpect, foundation::Error(fmt::format("the update is larger than the limit of {} MiB for an installer",
                                                                 kMaxInstallerBytes >> 20)));
    if (!response) co_return R(std::unexpect, response.error());
    OV_INFO(kTarget, "Finished downloading latest update");
    // The buffer is passed whole because a signature that is not prehashed is checked against the
    // complete data; for a prehashed one the chunks seen so far suffice.
    auto verified = verifier->finish(state->buffer);
    if (!verified) co_return R(std::unexpect, foundation::Error(verified.error()));
    co_return R(std::move(state->buffer));
}

core::executor::Task<void> AutoUpdater::download_and_install(PendingUpdate pending, std::shared_ptr<core::AppState> app) {
    auto self = strong();
    const std::string url = pending.download_url;
    // Holds its own reference to the updater, since the callback runs from inside the transfer.
    ProgressFn progress = [self](float downloaded_mb, float total_mb) {
        self->set_status(Downloading{downloaded_mb, total_mb});
        self->emit_update_status();
    };
    auto downloaded = co_await download_release(http_client::HttpClient::of(*app), pending, std::move(progress));
    if (!downloaded) {
        foundation::Error e(fmt::format("Failed to download and verify update: {}", http_client::url_for_display(url)),
                            downloaded.error());
        OV_ERROR(kTarget, e.long_form());
        set_status(Errored{ErrorContext::Download});
        emit_update_status();
        co_return;
    }
    // The finished download repeats the last progress, completed: a known size ends at the total even
    // when the last chunk did not move the whole percentage.
    const UpdateStatus last = current_status();
    if (const auto* d = std::get_if<Downloading>(&last); d && d->total_mb) set_status(Downloading{*d->total_mb, d->total_mb});
    emit_update_status();
    set_status(Installing{});
    emit_update_status();
    std::string bytes = std::move(*downloaded);
    // The worker gets a view, not a copy: `bytes` is a local of the suspended coroutine and stays
    // alive until the installation returns.
    auto installed = co_await core::executor::run_blocking(install_image, pending.target, std::string_view(bytes));
    if (!installed) {
        OV_ERROR(kTarget, "Failed to install update: " + installed.error().long_form());
        set_status(Errored{ErrorContext::Install});
        emit_update_status();
        co_return;
    }
    OV_INFO(kTarget, "Installed latest release.");
    // The new image is on disk, but this process still runs the old one. check_for_updates starts
    // nothing more in this state.
    set_status(Updated{});
    emit_update_status();
}

// ------------------------------------------------------------------ installation

namespace {

// The literal is split because 'E' is a hex digit and would otherwise be read as part of the \x7f
// escape.
bool is_elf(std::string_view b) { return b.size() >= 4 && b.substr(0, 4) == std::string_view("\x7f" "ELF", 4); }

// Goes by the leading bytes, since the download carries no other sign of its format. Three of the
// signatures share "PK" and differ in the next two bytes; the fourth has an eight-byte form.
bool is_zip(std::string_view b) {
    if (b.size() >= 4 && b[0] == 'P' && b[1] == 'K' &&
        ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8)))
        return true;
    return b.size() >= 8 && b.substr(0, 8) == std::string_view("PK00PK\x03\x04", 8);
}

std::expected<std::string, foundation::Error> appimage_from_zip(std::string_view bytes) {
    zip_error_t ze;
    zip_error_init(&ze);
    // The 0 leaves ownership with the caller: libzip reads `bytes` in place, so the view has to
    // stay valid until the archive is closed.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
    if (!src) return std::unexpected(foundation::Error("Failed to read the update archive"));
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (!za) {
        // An archive that opened owns the source and frees it in zip_close; after a failed open it
        // still belongs to this function.
        zip_source_free(src);
        return std::unexpected(foundation::Error("Failed to read the update archive", foundation::Error(zip_error_strerror(&ze))));
    }
    // Optional rather than a plain index, because entry 0 is a valid find.
    std::optional<zip_uint64_t> found;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        if (!name) continue;
        std::string_view nm(name);
        // Only the part after the last slash or backslash counts, so the image may lie in a
        // folder. ".AppImage" is 9 characters long, and the size test asks for a name in front of
        // it.
        auto bare = nm.substr(nm.find_last_of("/\\") == std::string_view::npos ? 0 : nm.find_last_of("/\\") + 1);
        if (bare.size() > 9 && bare.ends_with(".AppImage")) {
            // Two candidates are refused rather than choosing one, so the result never depends on
            // the order of entries.
            if (found) {
                zip_close(za);
                return std::unexpected(foundation::Error("the update archive holds more than one AppImage"));
            }
            found = static_cast<zip_uint64_t>(i);
        }
    }
    if (!found) {
        zip_close(za);
        return std::unexpected(foundation::Error("invalid updater binary format"));
    }
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(za, *found, 0, &st);
    std::string out;
    zip_file_t* f = zip_fopen_index(za, *found, 0);
    if (!f) {
        zip_close(za);
        return std::unexpected(foundation::Error("Failed to read the update archive"));
    }
    if (st.valid & ZIP_STAT_SIZE) out.reserve(st.size);
    char buf[1 << 16];
    zip_int64_t r;
    while ((r = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
    zip_fclose(f);
    zip_close(za);
    // The loop ends with 0 at the end of the entry and a negative value on a read error, which
    // must not pass a partial image on.
    if (r < 0) return std::unexpected(foundation::Error("Failed to read the update archive"));
    return out;
}

// Writes first and looks at the permissions afterwards, so an error from the second half is
// returned with the new image already in place.
std::expected<void, foundation::Error> replace_executable(const std::filesystem::path& target, std::string_view bytes) {
    auto written = foundation::atomic_write(target, bytes);
    if (!written) {
        const auto& f = written.error();
        return std::unexpected(foundation::Error("Failed to replace " + target.string(),
                                                 foundation::Error(f.code ? f.code.message() : std::string("no temporary folder"))));
    }
    // The replaced image keeps its permission bits; an image that could not be run becomes runnable.
    std::error_code ec;
    auto perms = std::filesystem::status(target, ec).permissions();
    // Changes the mode only if the owner can't execute the file: 0644 becomes 0755, while 0700
    // stays as it is. `ec` carries a failure of either call to the test below.
    if (!ec && (perms & std::filesystem::perms::owner_exec) == std::filesystem::perms::none)
        std::filesystem::permissions(target, std::filesystem::perms(0755), ec);
    if (ec) return std::unexpected(foundation::Error("Failed to make " + target.string() + " executable", foundation::Error(ec.message())));
    return {};
}

}  // namespace

// Accepts a bare ELF image or a zip holding exactly one AppImage, and leaves the target untouched
// for anything else. It checks the format only; the signature must have been verified by the
// caller.
std::expected<void, foundation::Error> install_image(const std::filesystem::path& target, std::string_view bytes) {
    if (is_zip(bytes)) {
        auto image = appimage_from_zip(bytes);
        if (!image) return std::unexpected(image.error());
        // The entry was chosen by its name alone, so its content gets the same test as a bare
        // image before it replaces the running program's file.
        if (!is_elf(*image)) return std::unexpected(foundation::Error("invalid updater binary format"));
        return replace_executable(target, *image);
    }
    // MSI and EXE installers (and anything else) cannot run here.
    if (!is_elf(bytes)) return std::unexpected(foundation::Error("invalid updater binary format"));
    return replace_executable(target, bytes);
}

}  // namespace updater
