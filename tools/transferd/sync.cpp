// Folder synchronisation sessions of the stand-in (transfer type 7): the specification's `name` is the
// transfer identifier; with a remote host of "localhost" or "127.0.0.1" the session really syncs
// `local.path` with `remote.path` below the remote root. A session keeps its snapshot (the files in
// sync, with size and modification time) and its counters in
// "<local_db_dir>/~private-orv/<name>/snap.db".
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <expected>
#include <unordered_map>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "standin.hpp"

namespace standin {

namespace fs = std::filesystem;

namespace {

constexpr int kQueued = 1, kRunning = 2, kCompleted = 3, kFailed = 4, kCanceled = 5;

struct SyncFailure {
    int code;
    std::string description;
};

struct Entry {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Entry&) const = default;
};
using Tree = std::unordered_map<std::string, Entry>;  // relative path -> attributes

// A name used as a path component must be one plain component.
bool plain_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Glob over a relative path: "**" crosses "/", "*" and "?" do not.
bool glob(std::string_view p, std::string_view s) {
    if (p.empty()) return s.empty();
    if (p.starts_with("**")) {
        std::string_view rest = p.substr(2);
        for (std::size_t i = 0; i <= s.size(); ++i)
            if (glob(rest, s.substr(i))) return true;
        return false;
    }
    if (p[0] == '*') {
        std::string_view rest = p.substr(1);
        for (std::size_t i = 0; i <= s.size(); ++i) {
            if (glob(rest, s.substr(i))) return true;
            if (i < s.size() && s[i] == '/') break;
        }
        return false;
    }
    if (s.empty()) return false;
    if (p[0] == '?' ? s[0] != '/' : p[0] == s[0]) return glob(p.substr(1), s.substr(1));
    return false;
}

struct Rule {
    bool include;
    std::string pattern;
};

// First matching rule wins; a leading "/" anchors the pattern at the session's root, otherwise it may
// match any trailing part of the path that starts at a component. No rule matching: included.
bool included(const std::vector<Rule>& rules, const std::string& rel) {
    for (const auto& r : rules) {
        bool hit = false;
        if (r.pattern.starts_with("/")) {
            hit = glob(std::string_view(r.pattern).substr(1), rel);
        } else {
            std::string_view s = rel;
            for (;;) {
                if (glob(r.pattern, s)) {
                    hit = true;
                    break;
                }
                auto slash = s.find('/');
                if (slash == std::string_view::npos) break;
                s = s.substr(slash + 1);
            }
        }
        if (hit) return r.include;
    }
    return true;
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Regular files below root (symbolic links followed), temporary copies of ours skipped.
Tree scan(const fs::path& root, const std::vector<Rule>& rules) {
    Tree out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink |
                                                              fs::directory_options::skip_permission_denied,
                                                    ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string rel = it->path().lexically_relative(root).string();
        if (fs::path(rel).filename().string().starts_with(".orvsync-")) continue;
        if (!included(rules, rel)) continue;
        out.emplace(std::move(rel), Entry{static_cast<std::uint64_t>(st.st_size), mtime_ns(st)});
    }
    return out;
}

// Copies into a temporary file beside the destination, keeps the source's modification time, then
// renames it into place, so an interrupted copy never leaves a half file under the real name.
std::optional<SyncFailure> copy_one(const fs::path& from, const fs::path& to, const Entry& e) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return SyncFailure{36, fmt::format("Cannot open {}: {}", from.native(), std::strerror(errno))};
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    fs::path tmp = to.parent_path() / fmt::format(".orvsync-{}-{}", ::getpid(), to.filename().native());
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return SyncFailure{37, fmt::format("Cannot create {}: {}", to.native(), std::strerror(err))};
    }
    std::optional<SyncFailure> failure;
    std::uint64_t done = 0;
    bool kernel = true;
    std::vector<char> buffer;
    while (done < e.size) {
        ssize_t n;
        if (kernel) {
            n = ::copy_file_range(in, nullptr, out, nullptr, e.size - done, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(1 << 20);
            n = ::read(in, buffer.data(), std::min<std::uint64_t>(buffer.size(), e.size - done));
            for (ssize_t off = 0; n > 0 && off < n;) {
                ssize_t w = ::write(out, buffer.data() + off, static_cast<std::size_t>(n - off));
                if (w < 0 && errno != EINTR) {
                    n = -1;
                    break;
                }
                if (w > 0) off += w;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = SyncFailure{38, fmt::format("Copy of {} failed: {}", from.native(), std::strerror(errno))};
            break;
        }
        if (n == 0) break;  // the source shrank
        done += static_cast<std::uint64_t>(n);
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = e.mtime_ns / 1000000000;
    times[1].tv_nsec = e.mtime_ns % 1000000000;
    if (!failure && ::futimens(out, times) != 0)
        failure = SyncFailure{38, fmt::format("Cannot set the time of {}: {}", to.native(), std::strerror(errno))};
    ::close(in);
    if (::close(out) != 0 && !failure) failure = SyncFailure{38, fmt::format("Write of {} failed", to.native())};
    if (!failure && ::rename(tmp.c_str(), to.c_str()) != 0)
        failure = SyncFailure{38, fmt::format("Cannot rename into {}: {}", to.native(), std::strerror(errno))};
    if (failure) ::unlink(tmp.c_str());
    return failure;
}

// A folder of the session's state: created 0700; one of ours that an earlier run left wider is
// narrowed. Never a link. 0 or an error number.
int private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return errno;
    return 0;
}

// The database file 0600 before SQLite opens it (its journal files take the database's mode).
int private_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    struct stat st{};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (!err && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) err = errno;
    ::close(fd);
    for (const char* suffix : {"-wal", "-shm"}) ::chmod((file.native() + suffix).c_str(), 0600);
    return err;
}

// The snapshot database of one session, in "<db folder>/~private-orv/<name>/snap.db": the file names
// the session's files, so the state folders and the file are the user's alone.
class SnapDb {
public:
    ~SnapDb() {
        if (db_) sqlite3_close(db_);
    }
    std::optional<SyncFailure> open(const fs::path& file, bool reset) {
        const fs::path session = file.parent_path();
        const fs::path state = session.parent_path();
        std::error_code ec;
        fs::create_directories(state.parent_path(), ec);
        int err = private_folder(state);
        if (!err) err = private_folder(session);
        if (!err) err = private_file(file);
        if (err) return SyncFailure{40, fmt::format("Cannot open the snapshot database {}: {}", file.native(), std::strerror(err))};
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            return SyncFailure{40, fmt::format("Cannot open the snapshot database {}", file.native())};
        // The previous run of the session may still be closing its connection (which checkpoints the
        // log) and the program reads the totals: wait for the file rather than fail or skip a step.
        sqlite3_busy_timeout(db_, 10000);
        file_ = file;
        if (!exec("PRAGMA journal_mode=WAL") ||
            !exec("CREATE TABLE IF NOT EXISTS sync_snapmeta_table (path_synced INTEGER NOT NULL, byte_synced INTEGER NOT NULL)") ||
            !exec("CREATE TABLE IF NOT EXISTS sync_snapshot_table (path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
                  "mtime_ns INTEGER NOT NULL)"))
            return failure("open");
        if (reset && !(exec("BEGIN IMMEDIATE") && exec("DELETE FROM sync_snapshot_table") &&
                       exec("DELETE FROM sync_snapmeta_table") && exec("COMMIT"))) {
            exec("ROLLBACK");
            return failure("reset");
        }
        return std::nullopt;
    }
    // The last snapshot; a read that fails fails the run (an empty one would pass no deletion on).
    std::expected<Tree, SyncFailure> load() {
        Tree out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT path, size, mtime_ns FROM sync_snapshot_table", -1, &st, nullptr) != SQLITE_OK)
            return std::unexpected(failure("read"));
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        Entry{static_cast<std::uint64_t>(sqlite3_column_int64(st, 1)), sqlite3_column_int64(st, 2)});
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) return std::unexpected(failure("read"));
        return out;
    }
    // Replaces the snapshot with `tree` and the counters with its size, all or nothing.
    std::optional<SyncFailure> store(const Tree& tree) {
        if (!exec("BEGIN IMMEDIATE")) return failure("write");
        bool ok = exec("DELETE FROM sync_snapshot_table");
        sqlite3_stmt* st = nullptr;
        std::uint64_t bytes = 0;
        if (ok && sqlite3_prepare_v2(db_, "INSERT INTO sync_snapshot_table (path, size, mtime_ns) VALUES (?, ?, ?)", -1, &st,
                                     nullptr) == SQLITE_OK) {
            for (const auto& [path, e] : tree) {
                sqlite3_bind_text(st, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
                sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(e.size));
                sqlite3_bind_int64(st, 3, e.mtime_ns);
                ok = ok && sqlite3_step(st) == SQLITE_DONE;
                sqlite3_reset(st);
                bytes += e.size;
            }
            sqlite3_finalize(st);
        } else {
            ok = false;
        }
        ok = ok && exec("DELETE FROM sync_snapmeta_table") &&
             exec(fmt::format("INSERT INTO sync_snapmeta_table (path_synced, byte_synced) VALUES ({}, {})", tree.size(), bytes));
        if (ok && exec("COMMIT")) return std::nullopt;
        auto f = failure("write");
        exec("ROLLBACK");
        return f;
    }

private:
    bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    SyncFailure failure(std::string_view what) const {
        return SyncFailure{40, fmt::format("Cannot {} the snapshot database {}: {}", what, file_.native(), sqlite3_errmsg(db_))};
    }
    sqlite3* db_ = nullptr;
    fs::path file_;
};

struct Plan {
    fs::path from;
    fs::path to;
    std::string rel;
    Entry entry;
};

std::optional<json> member(const json& spec, const char* key) {
    auto it = spec.find(key);
    if (it == spec.end() || it->is_null()) return std::nullopt;
    return *it;
}

}  // namespace

api::StartTransferResponse Engine::start_sync(const api::StartTransferRequest& request) {
    api::StartTransferResponse response;
    response.set_api_version("1");
    auto refuse = [&](int code, std::string text) {
        response.mutable_error()->set_code(code);
        response.mutable_error()->set_description(std::move(text));
        return response;
    };
    json spec = json::parse(request.transfer_spec(), nullptr, false);
    if (spec.is_discarded() || !spec.is_object() || !spec.contains("name") || !spec["name"].is_string() ||
        !spec.contains("local") || !spec["local"].is_object() || !spec.contains("remote") || !spec["remote"].is_object())
        return refuse(22, "Invalid sync specification");
    const std::string name = spec["name"].get<std::string>();
    if (!plain_component(name)) return refuse(22, fmt::format("Invalid sync session name: {}", name));

    auto t = std::make_shared<Transfer>();
    t->id = name;
    t->title = name;
    t->transfer_type = 7;
    t->direction = spec.value("direction", std::string("bidi"));
    {
        std::lock_guard lock(m_);
        if (auto it = transfers_.find(name); it != transfers_.end()) {
            std::lock_guard ended(it->second->m);
            if (!it->second->finished) return refuse(17, fmt::format("Sync session already running: {}", name));
        }
        transfers_[name] = t;
        api::TransferResponse queued;
        queued.set_status(kQueued);
        t->publish(std::move(queued));
        workers_.emplace_back([this, t, spec = std::move(spec)] { run_sync(t, spec); });
    }
    response.set_transfer_id(name);
    response.set_title(name);
    response.set_transfer_type(request.transfer_type());
    response.set_status(kQueued);
    return response;
}

void Engine::run_sync(std::shared_ptr<Transfer> t, json spec) {
    auto fail = [&](const SyncFailure& f) {
        api::TransferResponse m;
        m.set_status(kFailed);
        m.mutable_error()->set_code(f.code);
        m.mutable_error()->set_description(f.description);
        m.mutable_transfer_info()->set_error_code(std::to_string(f.code));
        m.mutable_transfer_info()->set_error_description(f.description);
        t->publish(std::move(m));
    };
    {
        api::TransferResponse m;
        m.set_status(kRunning);
        t->publish(std::move(m));
    }
    const json& local = spec["local"];
    const json& remote = spec["remote"];
    const std::string host = remote.value("host", std::string());
    if (!is_local_host(host)) {
        fail({15, fmt::format("Failed to establish a connection to the peer {}: host is unreachable", host)});
        return;
    }
    const fs::path local_root = local.value("path", std::string());
    auto remote_root = under_root(settings_.remote_root, remote.value("path", std::string()));
    if (!local_root.is_absolute() || !remote_root) {
        fail({22, "Invalid sync paths"});
        return;
    }
    std::error_code ec;
    if (spec.value("create_dir", true)) {
        fs::create_directories(local_root, ec);
        fs::create_directories(*remote_root, ec);
    }
    if (!fs::is_directory(local_root) || !fs::is_directory(*remote_root)) {
        fail({2, fmt::format("No such directory: {}", fs::is_directory(local_root) ? remote.value("path", std::string())
                                                                                   : local_root.string())});
        return;
    }
    std::vector<Rule> rules;
    if (auto f = member(spec, "filters"); f && f->is_array())
        for (const auto& r : *f)
            if (r.is_object() && r.value("rule", "") != "" && r.contains("value") && r["value"].is_string()) {
                std::string rule = r["rule"].get<std::string>();
                if (rule == "include" || rule == "exclude") rules.push_back({rule == "include", r["value"].get<std::string>()});
            }
    fs::path db_dir = settings_.data_dir / "sync";
    if (auto d = member(spec, "local_db_dir"); d && d->is_string()) db_dir = d->get<std::string>();
    SnapDb db;
    if (auto f = db.open(db_dir / "~private-orv" / t->id / "snap.db", spec.value("reset", false))) {
        fail(*f);
        return;
    }
    const std::string direction = spec.value("direction", std::string("bidi"));
    const bool continuous = spec.value("mode", std::string("one_time")) == "continuous";
    std::uint64_t interval_ms = 1000;
    if (auto i = member(spec, "remote_scan_interval_milliseconds"); i && i->is_number_unsigned())
        interval_ms = std::max<std::uint64_t>(1, i->get<std::uint64_t>());
    std::size_t threads = 4;
    // Deletions at the source reach the target unless `ignore_delete`, and only while each given
    // mount signature is there: a missing one means the folder behind it is not mounted, and its
    // empty view must not wipe the other side. A relative signature is one below the side's folder.
    const bool ignore_delete = spec.value("ignore_delete", false);
    std::optional<fs::path> local_signature, remote_signature;
    bool signature_outside = false;  // a remote signature that leaves the remote root counts as missing
    if (auto sig = member(spec, "local_mount_signature"); sig && sig->is_string()) {
        fs::path p = sig->get<std::string>();
        local_signature = p.is_absolute() ? p : local_root / p;
    }
    if (auto sig = member(spec, "remote_mount_signature"); sig && sig->is_string()) {
        const std::string text = sig->get<std::string>();
        remote_signature = text.starts_with("/") ? under_root(settings_.remote_root, text) : under_root(*remote_root, text);
        signature_outside = !remote_signature;
    }
    auto signatures_present = [&] {
        std::error_code e;
        return !signature_outside && (!local_signature || fs::exists(*local_signature, e)) &&
               (!remote_signature || fs::exists(*remote_signature, e));
    };

    for (;;) {
        auto loaded = db.load();
        if (!loaded) {
            fail(loaded.error());
            return;
        }
        Tree snapshot = std::move(*loaded);
        Tree l = scan(local_root, rules);
        Tree r = scan(*remote_root, rules);
        const bool mounted = signatures_present();
        // A file synced last time, now gone from one side and unchanged on the other, was deleted.
        auto deleted_elsewhere = [&](const std::string& rel, const Entry& e) {
            auto s = snapshot.find(rel);
            return !ignore_delete && s != snapshot.end() && s->second == e;
        };
        std::vector<fs::path> removals;
        // Deletions waiting for a missing mount: neither done nor undone, and kept in the snapshot.
        Tree held;
        std::vector<Plan> plan;
        auto send = [&](const std::string& rel, const Entry& e, bool up) {
            if (up) plan.push_back({local_root / rel, *remote_root / rel, rel, e});
            else plan.push_back({*remote_root / rel, local_root / rel, rel, e});
        };
        // Push and pull copy every file that is new or differs (size or modification time) on the
        // other side. Bidi sends what only one side has; for a file that differs on both sides the side
        // that still matches the last snapshot lost, otherwise (no snapshot, both changed) newer wins.
        for (const auto& [rel, e] : l) {
            auto other = r.find(rel);
            // Deleted at the remote side, which is a source for pull and bidi.
            if (other == r.end() && direction != "push" && deleted_elsewhere(rel, e)) {
                if (mounted) removals.push_back(local_root / rel);
                else held.emplace(rel, e);
                continue;
            }
            if (direction == "pull") continue;
            if (other == r.end()) send(rel, e, true);
            else if (other->second == e) continue;
            else if (direction == "push") send(rel, e, true);
            else {
                auto s = snapshot.find(rel);
                bool local_wins = s != snapshot.end() && s->second == other->second   ? true
                                  : s != snapshot.end() && s->second == e             ? false
                                                                                     : e.mtime_ns >= other->second.mtime_ns;
                if (local_wins) send(rel, e, true);
                else send(rel, other->second, false);
            }
        }
        for (const auto& [rel, e] : r) {
            auto other = l.find(rel);
            // Deleted here, at the source of push and bidi.
            if (other == l.end() && direction != "pull" && deleted_elsewhere(rel, e)) {
                if (mounted) removals.push_back(*remote_root / rel);
                else held.emplace(rel, e);
                continue;
            }
            if (direction == "push") continue;
            if (other == l.end()) send(rel, e, false);
            else if (direction == "pull" && !(other->second == e)) send(rel, e, false);
        }

        for (const auto& gone : removals) {
            std::error_code e;
            fs::remove(gone, e);
        }

        // Copies run on a few threads; each finished file is reported with its path and size.
        std::mutex pm;
        std::size_t next = 0;
        std::optional<SyncFailure> failure;
        Tree synced;
        for (const auto& [rel, e] : l)
            if (auto o = r.find(rel); o != r.end() && o->second == e) synced.emplace(rel, e);
        auto worker = [&] {
            for (;;) {
                std::size_t i;
                {
                    std::lock_guard lock(pm);
                    if (failure || t->stop_requested || next >= plan.size()) return;
                    i = next++;
                }
                const Plan& p = plan[i];
                auto f = copy_one(p.from, p.to, p.entry);
                std::lock_guard lock(pm);
                if (f) {
                    if (!failure) failure = f;
                    return;
                }
                synced[p.rel] = p.entry;
                api::TransferResponse m;
                m.set_status(kRunning);
                auto* fi = m.mutable_file_info();
                fi->set_path(p.rel);
                fi->set_size(p.entry.size);
                fi->set_bytes_written(p.entry.size);
                fi->set_status("finished");
                t->publish(std::move(m));
            }
        };
        std::vector<std::thread> pool;
        for (std::size_t i = 1; i < std::min(threads, plan.size()); ++i) pool.emplace_back(worker);
        worker();
        for (auto& th : pool) th.join();
        synced.merge(held);
        if (auto stored = db.store(synced); stored && !failure) failure = stored;
        if (failure) {
            fail(*failure);
            return;
        }
        if (t->stop_requested) break;
        if (!continuous) {
            api::TransferResponse m;
            m.set_status(kCompleted);
            t->publish(std::move(m));
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms);
        while (!t->stop_requested && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
        if (t->stop_requested) break;
    }
    api::TransferResponse m;
    m.set_status(kCanceled);
    t->publish(std::move(m));
}

}  // namespace standin
