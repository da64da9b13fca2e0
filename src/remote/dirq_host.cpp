/*
 * Runs remote file operations as dirq commands and turns their replies into entries, properties or
 * errors. An operation sends its command through the client's run, which handles connecting and
 * retries, and then picks the result by reply type. Transport failures, error replies and replies
 * of an unsuitable type all end as a RemoteHostError, so callers see a single error type. Listings
 * pass through parse_remote_entries, which writes their times with the calendar arithmetic below.
 */
#include <fmt/format.h>

#include "foundation/debug.hpp"
#include "remote/remote.hpp"

namespace remote {

namespace {
using ssh_connection::DirqError;

const char* const kUnexpected = "Received unexpected server response.";

// Wraps the text in the quoted form used by the debug output; quoted appends to the string it is
// given.
std::string dq(std::string_view s) {
    std::string out;
    foundation::debug::quoted(out, s);
    return out;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day zero from 1970-01-01 to 0000-03-01. Years then start in March, which puts the leap
    // day at the end of a year. Day 0 becomes 719468, giving era 4, day 135080 of the era and year
    // 369 of it: 1969, counted from March.
    z += 719468;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative values are
    // shifted first to round down: -1 gives era -1, which keeps doe within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365, so the result stays within 0 to 399. The
    // last term matters only on the era's final day: 146096 gives 145999 / 365 = 399, where 146000
    // would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and 153 days is the length of five months from March. Day 306
    // gives mp 10 and d 1, which is January 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so 1969 becomes 1970 here.
    if (m <= 2) ++y;
}

// The dates this program writes: years -262144 to 262143.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;
}  // namespace

// ───────────────────────────────────────── errors ───────────────────────────────────────────

RemoteHostError RemoteHostError::from(DirqError e) {
    // Authentication, refusal and disconnection keep the whole dirq error, which display, to_error
    // and debug later dereference without a check. The other two kinds keep just their text or
    // general error, so dirq_error() is null for them.
    switch (e.kind()) {
        case DirqError::Kind::AuthenticationFailed: {
            RemoteHostError r(Kind::AuthenticationFailed);
            r.dirq_ = std::move(e);
            return r;
        }
        case DirqError::Kind::ConnectionRefused: {
            RemoteHostError r(Kind::ConnectionRefused);
            // Copied before the move on the next line, which gives the error's contents away.
            r.addr_ = e.addr();
            r.dirq_ = std::move(e);
            return r;
        }
        case DirqError::Kind::Disconnected: {
            RemoteHostError r(Kind::Disconnected);
            r.dirq_ = std::move(e);
            return r;
        }
        case DirqError::Kind::ErrorResponse: return error_response(e.error_reply()->text());
        case DirqError::Kind::UnexpectedError: return unexpected(*e.general());
    }
    return unexpected(foundation::Error(e.display()));
}

RemoteHostError RemoteHostError::error_response(std::string text) {
    RemoteHostError r(Kind::ErrorResponse);
    r.text_ = std::move(text);
    return r;
}

RemoteHostError RemoteHostError::unexpected(foundation::Error error) {
    RemoteHostError r(Kind::UnexpectedError);
    r.general_ = std::move(error);
    return r;
}

std::string_view RemoteHostError::kind_name() const noexcept {
    // Indexed by the value of Kind, so the order must match the enum's; a new kind needs its name
    // at the same position.
    static constexpr std::string_view names[] = {"AuthenticationFailed", "ConnectionRefused", "Disconnected",
                                                 "ErrorResponse", "UnexpectedError"};
    return names[static_cast<int>(kind_)];
}

std::string RemoteHostError::display() const {
    switch (kind_) {
        case Kind::AuthenticationFailed:
        case Kind::Disconnected: return dirq_->display();
        case Kind::ConnectionRefused: return "Remote host refused the connection.";
        case Kind::ErrorResponse: return text_;
        case Kind::UnexpectedError: return general_->message();
    }
    return {};
}

foundation::Error RemoteHostError::to_error() const {
    switch (kind_) {
        case Kind::AuthenticationFailed:
        case Kind::Disconnected: return dirq_->to_error();
        // Here the dirq error goes along beneath the general sentence, as display alone would not
        // tell its details.
        case Kind::ConnectionRefused: return foundation::Error(display(), dirq_->to_error());
        case Kind::ErrorResponse: return foundation::Error(text_);
        case Kind::UnexpectedError: return *general_;
    }
    return foundation::Error(display());
}

std::string RemoteHostError::debug() const {
    switch (kind_) {
        case Kind::ConnectionRefused:
            return fmt::format("ConnectionRefused {{ source: {}, addr: {} }}", dirq_->debug(), dq(addr_));
        case Kind::ErrorResponse: return "ErrorResponse(" + dq(text_) + ")";
        case Kind::UnexpectedError: return "UnexpectedError(" + dq(general_->alternate()) + ")";
        // Reached by AuthenticationFailed and Disconnected, which both hold a dirq error.
        default: return fmt::format("{}({})", kind_name(), dirq_->debug());
    }
}

// ───────────────────────────────────────── entries ──────────────────────────────────────────

std::optional<std::string> rfc3339_millis(std::uint64_t mtime) {
    const auto secs = static_cast<std::int64_t>(mtime);
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    // Times before 1970 leave a negative remainder. For -1 second, day 0 and -1 become day -1 and
    // 86399, written as 1969-12-31T23:59:59.000Z.
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    if (y < kMinYear || y > kMaxYear) return std::nullopt;
    // Years outside four digits carry a sign, which counts toward the width of five: -1 is written
    // -0001 and 10000 is written +10000.
    const std::string year = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", year, m, d, sod / 3600, (sod / 60) % 60, sod % 60);
}

std::expected<std::vector<RemoteEntry>, RemoteHostError> parse_remote_entries(const std::vector<dirq::DirqFileStat>& stats) {
    std::vector<RemoteEntry> out;
    out.reserve(stats.size());
    for (const auto& s : stats) {
        RemoteEntry e;
        e.file_type = "file";
        // Ten bytes are one type character and nine permissions: "drwxr-xr-x" gives a folder with
        // mode "rwxr-xr-x". Any other length, or an unlisted type character, stays "file".
        if (s.zmode.size() == 10) {
            switch (s.zmode[0]) {
                case 'b':
                case 'c': e.file_type = "special"; break;
                case 'l': e.file_type = "link"; break;
                case 'd': e.file_type = "folder"; break;
                default: break;
            }
        }
        e.name = s.name;
        // The permissions follow the type character when it is a whole character.
        if (s.zmode.size() >= 2 && (static_cast<unsigned char>(s.zmode[1]) & 0xC0) != 0x80) e.mode = s.zmode.substr(1);
        auto t = rfc3339_millis(s.mtime);
        // One unwritable time fails the whole listing, and the entries built so far are dropped.
        if (!t) return std::unexpected(RemoteHostError::unexpected(foundation::Error("Invalid timestamp.")));
        e.modified_time = std::move(*t);
        e.size = s.size;
        out.push_back(std::move(e));
    }
    return out;
}

// ───────────────────────────────────────── host ─────────────────────────────────────────────

DirqHost::DirqHost(std::string host, std::string username, std::optional<std::string> password,
                   std::optional<std::filesystem::path> private_key_file, std::optional<std::uint16_t> port)
    : client_(std::move(host), std::move(username), std::move(password), std::move(private_key_file), port) {
    // Filled in the body because settings_ is declared before client_ and is therefore constructed
    // first; the initializer list could not read it from the client.
    settings_ = client_.settings();
    // Held for both the test and the read, so the connection cannot be replaced in between by code
    // that takes the same mutex.
    std::lock_guard lock(client_.state().mutex);
    if (client_.state().connected) browse_caps_ = client_.state().connected->info.browse_caps;
}

std::expected<std::vector<RemoteEntry>, RemoteHostError> DirqHost::ls(const std::filesystem::path& path) {
    auto r = client_.run(dirq::DirqCommand::ls(path));
    if (!r) return std::unexpected(RemoteHostError::from(std::move(r.error())));
    if (const auto* l = r->get<dirq::DirqReply::StatList>()) return parse_remote_entries(l->stats);
    // A single stat record is accepted too and becomes a list of one entry.
    if (const auto* s = r->get<dirq::DirqReply::Stat>()) return parse_remote_entries({s->stat});
    if (const auto* e = r->get<dirq::DirqReply::Error>()) return std::unexpected(RemoteHostError::error_response(e->error.text()));
    return std::unexpected(RemoteHostError::unexpected(foundation::Error(kUnexpected)));
}

// Shared by cp, mv, mkdir and rm, whose success carries no data. An error does not prove that
// nothing changed: run does not repeat a change once its line was sent, so a lost reply is
// reported although the server may have carried it out.
std::expected<void, RemoteHostError> DirqHost::expect_success(const dirq::DirqCommand& command) {
    auto r = client_.run(command);
    if (!r) return std::unexpected(RemoteHostError::from(std::move(r.error())));
    if (r->get<dirq::DirqReply::Success>()) return {};
    if (const auto* e = r->get<dirq::DirqReply::Error>()) return std::unexpected(RemoteHostError::error_response(e->error.text()));
    return std::unexpected(RemoteHostError::unexpected(foundation::Error(kUnexpected)));
}

std::expected<void, RemoteHostError> DirqHost::cp(const std::filesystem::path& source, const std::filesystem::path& destination) {
    return expect_success(dirq::DirqCommand::cp(source, destination));
}

std::expected<void, RemoteHostError> DirqHost::mv(const std::filesystem::path& source, const std::filesystem::path& destination) {
    return expect_success(dirq::DirqCommand::mv(source, destination));
}

std::expected<void, RemoteHostError> DirqHost::mkdir(const std::filesystem::path& path) {
    return expect_success(dirq::DirqCommand::mkdir(path));
}

std::expected<void, RemoteHostError> DirqHost::rm(const std::filesystem::path& path) {
    return expect_success(dirq::DirqCommand::rm(path));
}

std::expected<RemoteProperties, RemoteHostError> DirqHost::du(const std::filesystem::path& path) {
    auto r = client_.run(dirq::DirqCommand::du(path));
    if (!r) return std::unexpected(RemoteHostError::from(std::move(r.error())));
    // Size, file count and directory count are passed in the declaration order of
    // RemoteProperties; both counts are 32-bit, so swapping them would still compile.
    if (const auto* d = r->get<dirq::DirqReply::Du>()) return RemoteProperties{d->du.size, d->du.fcount, d->du.dcount};
    if (const auto* e = r->get<dirq::DirqReply::Error>()) return std::unexpected(RemoteHostError::error_response(e->error.text()));
    return std::unexpected(RemoteHostError::unexpected(foundation::Error(kUnexpected)));
}

}  // namespace remote
