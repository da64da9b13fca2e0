// import_from_linkor: carries the browser-helper client's preferences, accounts and trusted sites
// over. Best effort, step by step: what was stored before a failure stays stored.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "accounts/account_provider.hpp"
#include "commands/bodies.hpp"
#include "core/app_state.hpp"
#include "foundation/bounded_file.hpp"
#include "http_client/url_password.hpp"
#include "linkor_settings/linkor_settings.hpp"
#include "telemetry/telemetry.hpp"
#include "user_settings/user_settings_store.hpp"

namespace commands::linkor {

namespace {

using namespace linkor_settings;

constexpr std::string_view kLinkorImportTarget = "commands::settings";
constexpr std::string_view kAccountsTarget = "accounts::account_provider";

// Far above any real settings file: a file picked by mistake costs no more than this in memory.
constexpr std::size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;

// The file's text, when the path names a regular file of at most kMaxSettingsFileBytes; a FIFO, a
// device or a folder is refused without reading from it.
std::expected<std::string, foundation::Error> read_file(std::string path) {
    auto text = foundation::bounded_file::read(path, kMaxSettingsFileBytes);
    // The read's own reason becomes the cause beneath an error that names the path, so both can be
    // shown.
    if (!text)
        return std::unexpected(foundation::Error(fmt::format("Failed to open file: {}", path), foundation::Error(text.error().text())));
    return std::move(*text);
}

// The builtin returns true when the product doesn't fit in 64 bits; the result is then the largest
// value instead of a wrapped, small one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

// A rate in its unit as kilobits per second: the fraction dropped, saturating; Mbps without a unit.
std::uint64_t rate_kbps(double value, std::optional<BandwidthUnit> unit) {
    // Converting a NaN, negative or too large double to an integer is undefined, so those cases
    // are settled before the cast. The literal rounds to 2^64 as a double, the first value that no
    // longer fits.
    std::uint64_t whole = 0;
    if (std::isnan(value) || value <= 0) whole = 0;
    else if (value >= 18446744073709551615.0) whole = std::numeric_limits<std::uint64_t>::max();
    else whole = static_cast<std::uint64_t>(value);
    // A unit other than Mbps or Gbps counts as kilobits already. For example, 2.9 Mbps is cut to 2
    // and gives 2000, and 1 Gbps gives 1000000.
    const std::uint64_t factor = !unit || *unit == BandwidthUnit::Mbps ? 1000 : *unit == BandwidthUnit::Gbps ? 1000000 : 1;
    return saturating_mul(whole, factor);
}

// Copies over just the values the file holds; a setting it leaves out keeps what u had, apart from
// the retry interval, where one half can bring in a default for the other.
void apply(const LinkorSettings& s, user_settings::UserSettings& u) {
    if (s.downloads_default_dir) u.download_dir = *s.downloads_default_dir;
    if (s.downloads_prompt_for_dir) u.ask_download_dir = *s.downloads_prompt_for_dir;
    // The level is left alone when the settings don't allow changing it. 1 becomes Debug, 2 Trace,
    // and any other number Info.
    if (s.logging_level && u.logging.can_change_logging_level) {
        u.logging.level = *s.logging_level == 1   ? user_settings::LoggingLevel::Debug
                          : *s.logging_level == 2 ? user_settings::LoggingLevel::Trace
                                                  : user_settings::LoggingLevel::Info;
    }
    if (s.retry_enable) u.retry.enabled = *s.retry_enable;
    if (s.retry_attempts) u.retry.attempts = *s.retry_attempts;
    // Either half is enough to set the interval: a missing number counts as 30 and a missing unit
    // as seconds. Minutes without a number gives 30 * 60 = 1800, and 2 without a unit gives 2.
    if (s.retry_interval || s.retry_unit) {
        const std::int64_t factor = !s.retry_unit || *s.retry_unit == LinkorTimeUnit::Seconds ? 1
                                    : *s.retry_unit == LinkorTimeUnit::Minutes             ? 60
                                                                                            : 3600;
        // Widened before the multiplication, so the product is computed in 64 bits.
        u.retry.interval = static_cast<std::int64_t>(s.retry_interval.value_or(30)) * factor;
    }
    if (s.transfers_max_concurrent) u.max_concurrent_transfers = *s.transfers_max_concurrent;
    if (s.proxy_dral_host) u.dral_proxy.host = *s.proxy_dral_host;
    if (s.proxy_dral_user) u.dral_proxy.username = *s.proxy_dral_user;
    if (s.proxy_dral_use) u.dral_proxy.enabled = *s.proxy_dral_use;
    if (s.proxy_dral_port) u.dral_proxy.port = *s.proxy_dral_port;
    if (s.proxy_dral_type) u.dral_proxy.use_dnats = *s.proxy_dral_type;
    // The flag covers both the rate and its on/off switch; when it is false, neither is imported.
    // The upload side below follows the same rule with its own flag.
    if (u.bandwidth.can_change_download_target_kbps) {
        if (s.download) u.bandwidth.download_target_kbps = rate_kbps(*s.download, s.download_unit);
        if (s.download_enable) u.bandwidth.download_target_kbps_enabled = *s.download_enable;
    }
    if (u.bandwidth.can_change_upload_target_kbps) {
        if (s.upload) u.bandwidth.upload_target_kbps = rate_kbps(*s.upload, s.upload_unit);
        if (s.upload_enable) u.bandwidth.upload_target_kbps_enabled = *s.upload_enable;
    }
    if (s.transfers_multi_session) u.multi_session.enabled = *s.transfers_multi_session;
    if (s.transfers_multi_session_instances) u.multi_session.number_of_sessions = *s.transfers_multi_session_instances;
    if (s.transfers_multi_session_split_files) u.multi_session.split_files_enabled = *s.transfers_multi_session_split_files;
    // A unit without a number changes nothing. A missing unit counts as MB: 5 MB is stored as 5000
    // and 5 GB as 5000000, while any other unit keeps the number as it is.
    if (s.transfers_multi_session_file_size_threshold) {
        const auto units = s.transfers_multi_session_file_size_units;
        const std::uint64_t factor = !units || *units == LinkorSizeUnit::MB ? 1000 : *units == LinkorSizeUnit::GB ? 1000000 : 1;
        u.multi_session.file_size_threshold = saturating_mul(*s.transfers_multi_session_file_size_threshold, factor);
    }
    // Milliseconds become seconds: 90000 is stored as 90.
    if (s.sync_session_restart_interval_ms) u.sync_restart_interval = *s.sync_session_restart_interval_ms / 1000;
}

// The account an entry becomes, or nothing for kinds the system does not keep.
std::optional<accounts::Account> imported_account(const LinkorAccount& entry) {
    // Checked before the host type, so an entry of this kind is dropped whatever host it names.
    if (entry.authentication_type == LinkorAuthenticationType::Jwt) return std::nullopt;
    accounts::Account a;
    // An Unknown host type is still imported, as a Vsrv account; only a type with no case here is
    // dropped.
    switch (entry.sso_host_type) {
        case SsoHostType::Unknown: a.type = accounts::AccountType::Vsrv; break;
        case SsoHostType::Quillbox: a.type = accounts::AccountType::Nmx; break;
        case SsoHostType::Vaultry: a.type = accounts::AccountType::Vaultry; break;
        case SsoHostType::Tromlex5: a.type = accounts::AccountType::Enterprise; break;
        default: return std::nullopt;
    }
    // The id is new on each import, so an entry imported twice can't be matched to its earlier
    // account by id.
    a.id = foundation::Uuid::new_v4();
    a.name = entry.name;
    a.url = entry.host;
    if (accounts::has_login(a.type)) a.username = entry.user.value.value_or("");
    // The settings file never holds a password: one written in the address is taken out of it, and
    // kept as the account's password when the account logs in with one, as at the start.
    if (auto taken = http_client::take_url_password(a.url)) {
        // The cleaned address is kept for each account type, so a password is taken out of it even
        // when the type has no login; it is then dropped rather than stored.
        a.url = std::move(taken->url);
        if (accounts::has_login(a.type) && !taken->password.empty()) a.password = std::move(taken->password);
    }
    if (a.type == accounts::AccountType::Enterprise && !a.url.ends_with("/orvane/tromlex")) {
        while (a.url.ends_with('/')) a.url.pop_back();
        a.url += "/orvane/tromlex";
    }
    return a;
}

// Logs the same JSON that it answers, so the log shows what the front-end got. Callers enter the
// span first, which places the event inside it.
Answer failed(std::string_view message) {
    Answer a = fail_object(kGeneralErrorCode, message);
    OV_ERROR(kLinkorImportTarget, "", telemetry::field("error", a.json));
    return a;
}

}  // namespace

core::executor::Task<Answer> import_from_linkor(App app, Args args) {
    auto path = args.path("path");
    if (!path) co_return fail_text(path.error());
    // The span is entered only in the failure branches, right before logging; no entered guard is
    // held across a co_await, where the task could be suspended.
    telemetry::Span span(telemetry::Level::Info, kLinkorImportTarget, "Import from Linkor", {telemetry::field("path", *path)});

    // 1. The file.
    auto text = co_await core::executor::run_blocking(read_file, *path);
    // Starts as an empty error only because it needs a value; each of the three branches below
    // replaces it.
    std::expected<LinkorSettingsFileContents, foundation::Error> contents = std::unexpected(foundation::Error());
    if (!text) {
        contents = std::unexpected(text.error());
    } else if (auto r = linkor_settings::read(*text); r) {
        contents = std::move(*r);
    } else {
        contents = std::unexpected(foundation::Error("Invalid JSON", foundation::Error(r.error().display())));
    }
    // The long form goes to the log and the alternate form into the answer, which failed() logs as
    // well.
    if (!contents) {
        auto entered = span.enter();
        OV_ERROR(kLinkorImportTarget, "Failed to load Zelmora Orvane Linkor configuration: " + contents.error().long_form());
        co_return failed(contents.error().alternate());
    }

    // 2. The preferences.
    auto store = user_settings::UserSettingsStore::global(*app);
    // Works on a copy, so the settings the file doesn't mention go back to the store with their
    // current values, and nothing changes before update() is called.
    user_settings::UserSettings settings = store->get();
    apply(contents->conf.settings, settings);
    if (auto r = co_await store->update(std::move(settings)); !r) {
        auto entered = span.enter();
        co_return failed("Failed to save imported settings.");
    }

    // 3. Trusted sites and accounts, in the file's order.
    auto provider = accounts::AccountProvider::global(*app);
    // A file without accounts gives an empty list: the loop does nothing and the command still
    // succeeds.
    const auto entries = contents->conf.accounts.value_or(std::vector<LinkorAccount>{});
    for (const auto& entry : entries) {
        // These entries only carry trust in a host and never become accounts: each path through
        // this block continues or returns. An entry that isn't marked trusted is passed over
        // without a log line.
        if (entry.authentication_type == LinkorAuthenticationType::RealBasic) {
            if (entry.host_trust_state != LinkorHostTrustState::Trusted) continue;
            auto host = user_settings::validate_trusted_host_entry(entry.host);
            // An invalid host is skipped and the import goes on, unlike a failure to store a valid
            // one, which ends it.
            if (!host) {
                OV_INFO(kAccountsTarget, "Ignoring invalid imported trusted host: " + entry.host);
                continue;
            }
            if (auto r = co_await store->add_trusted_host(std::move(*host)); !r) {
                auto entered = span.enter();
                co_return failed("Failed to save imported accounts.");
            }
            continue;
        }
        auto account = imported_account(entry);
        if (!account) {
            OV_INFO(kAccountsTarget, "Ignoring imported account.");
            continue;
        }
        // A failed insert ends the command here, so later entries are not tried and step 4 is not
        // reached.
        if (auto r = co_await provider->insert_account(std::move(*account)); !r) {
            auto entered = span.enter();
            co_return failed("Failed to save imported accounts.");
        }
    }

    // 4. The front-end learns the whole list.
    nlohmann::json list = nlohmann::json::array();
    // Takes in the accounts that existed before the import as well. One that can't be turned into
    // JSON is left out of the list and doesn't fail the command.
    for (const auto& a : provider->all_accounts()) {
        if (auto v = foundation::json::try_to_value(a.to_ffi()); v) list.push_back(std::move(*v));
    }
    app->emit_accounts_updated(list);
    co_return ok_null();
}

}  // namespace commands::linkor
