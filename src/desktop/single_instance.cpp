/*
 * Makes one process per folder the running instance and turns later starts into messages to it.
 * acquire prepares the folder and then loops: a process that gets the file lock binds the socket
 * and starts a listener thread, one that finds it held sends a single JSON line and waits for a
 * one-line reply. On the listener thread a line passes through serve_one, decode_start and
 * deliver, which calls the handler or queues the start until set_handler drains the queue. The
 * lock is held until the object is destroyed, and only its holder may remove or create the socket
 * file.
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <expected>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "foundation/base64.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "foundation/xdg.hpp"
#include "telemetry/telemetry.hpp"

namespace desktop::wire {

// A second start as it travels: the arguments and folder as text, and, when one of them is not
// UTF-8 (a file name of raw bytes), all of them again as base64 of their bytes. A running instance of
// an earlier build reads the text and ignores the rest.
struct RawStart {
    std::vector<std::string> args;
    std::string cwd;
};
struct WireStart {
    std::vector<std::string> args;
    std::string cwd;
    std::optional<RawStart> raw;
};

}  // namespace desktop::wire

template <>
struct foundation::json::Record<desktop::wire::RawStart> {
    static constexpr std::string_view name = "RawStart";
    static constexpr auto members = std::tuple{
        json::member("args", &desktop::wire::RawStart::args),
        json::member("cwd", &desktop::wire::RawStart::cwd),
    };
};

template <>
struct foundation::json::Record<desktop::wire::WireStart> {
    static constexpr std::string_view name = "SecondStart";
    static constexpr auto members = std::tuple{
        json::member("args", &desktop::wire::WireStart::args),
        json::member("cwd", &desktop::wire::WireStart::cwd),
        json::member("raw", &desktop::wire::WireStart::raw),
    };
};

namespace desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSingleInstanceTarget = "orvane_desktop::orvane_desktop::single_instance";
// 1 << 20 is 1,048,576 bytes. acquire checks it before sending and read_line while receiving, so
// both ends have to agree on it.
constexpr std::size_t kMaxMessage = 1 << 20;
// forward compares the reply with this word and takes any other line for a refusal, so a changed
// word would make a sender of another build report a failure for a start that was delivered.
constexpr std::string_view kAcceptedReply = "ok";
constexpr std::string_view kRefusedReply = "refused";

foundation::Error os_error(std::string_view what, int err) {
    return foundation::Error(fmt::format("{}: {}", what, std::error_code(err, std::system_category()).message()));
}

// Sole owner of a file descriptor, closed on destruction. -1 means empty; 0 is a valid descriptor,
// hence the tests against >= 0.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // The source is left at -1, otherwise both destructors would close the same number, which the
    // system may have given to another file in between.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Creates the folder or accepts an existing one, then checks what is really there, because EEXIST
// says nothing about the kind, owner or mode of what was found.
std::expected<void, foundation::Error> ensure_private_folder(const fs::path& folder) {
    std::error_code ec;
    // The error code is not looked at: when the parent is still absent, the mkdir below fails and
    // reports it.
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(folder.string(), errno));
    struct stat st {};
    // lstat does not follow a link, so a link at this path fails the S_ISDIR test even when it
    // points to a folder of this user.
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error(folder.string(), errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::unexpected(foundation::Error(fmt::format("{} is not a folder of this user", folder.string())));
    // The mask covers the set-id and sticky bits too: 0755 and 02700 are both set back to 0700,
    // while an exact 0700 needs no call.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(os_error(folder.string(), errno));
    return {};
}

std::expected<sockaddr_un, foundation::Error> address_of(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    // The terminating zero has to fit as well: with the 108 bytes of sun_path on Linux the longest
    // path accepted is 107 bytes, and the copy below then fills the array exactly.
    if (s.size() >= sizeof(addr.sun_path))
        return std::unexpected(foundation::Error(fmt::format("Socket path is too long: {}", s)));
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// Bounds each single recv and send on the socket, not the whole exchange. When the time runs out
// the call fails with EAGAIN, which read_line and write_all report as a failure.
void set_timeout(int fd, std::chrono::milliseconds t) {
    // timeval wants seconds and microseconds apart: 2500 ms becomes 2 s and 500,000 us.
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take only part of the data, so the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// serve_one tells the two apart: it drops the connection silently on Ended but answers TooLong
// with a refusal.
enum class ReadFailure { Ended, TooLong };

// Reads up to the first line feed. Ended: an error, a time-out or the end of the stream first.
std::expected<std::string, ReadFailure> read_line(int fd) {
    std::string out;
    char buf[4096];
    // The size is tested before each recv, so a line of exactly the limit still gets through and
    // the buffer can grow past the limit by at most one read of 4096 bytes.
    while (out.size() <= kMaxMessage) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(ReadFailure::Ended);
        out.append(buf, static_cast<std::size_t>(n));
        // Whatever follows the first line feed is dropped, so a connection carries one message in
        // each direction.
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    }
    return std::unexpected(ReadFailure::TooLong);
}

// The message line of a second start, line feed included.
std::string encode_start(const SecondStart& start) {
    wire::WireStart w;
    // Stays true only while the folder and all arguments are valid UTF-8; a single bad string
    // switches the whole message to carrying raw as well.
    bool lossless = foundation::valid_utf8(start.cwd);
    for (const auto& a : start.args) {
        lossless = lossless && foundation::valid_utf8(a);
        w.args.push_back(foundation::lossy_utf8(a));
    }
    w.cwd = foundation::lossy_utf8(start.cwd);
    // For the arguments "app" and "caf\xE9" only the second is invalid, yet both go into raw,
    // because decode_start takes every argument from there and expects equal counts.
    if (!lossless) {
        wire::RawStart raw;
        for (const auto& a : start.args) raw.args.push_back(foundation::base64::encode(a));
        raw.cwd = foundation::base64::encode(start.cwd);
        w.raw = std::move(raw);
    }
    // read_line stops at the first line feed, so the JSON before it has to stay on one line.
    return foundation::json::write(w) + "\n";
}

std::optional<std::string> bytes_of(std::string_view base64) {
    auto bytes = foundation::base64::decode(base64);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Gives nothing for a line that is not the expected JSON, for raw and text lists of different
// length, and for bad base64; serve_one answers each of these with a refusal.
std::optional<SecondStart> decode_start(std::string_view line) {
    auto w = foundation::json::read<wire::WireStart>(line);
    if (!w) return std::nullopt;
    // Without raw the text is exact and is used as it is. With raw the text serves only for the
    // count check below.
    if (!w->raw) return SecondStart{std::move(w->args), std::move(w->cwd)};
    if (w->raw->args.size() != w->args.size()) return std::nullopt;
    SecondStart start;
    for (const auto& a : w->raw->args) {
        auto bytes = bytes_of(a);
        if (!bytes) return std::nullopt;
        start.args.push_back(std::move(*bytes));
    }
    auto cwd = bytes_of(w->raw->cwd);
    if (!cwd) return std::nullopt;
    start.cwd = std::move(*cwd);
    return start;
}

// What acquire does next: Taken makes this process the first instance, Held leads to forward,
// Stale opens the path again and Failed ends with an error.
enum class Lock { Taken, Held, Stale, Failed };

// The lock file is removed by its holder on exit, so a lock taken on a file that is no longer the
// one at the path is worth nothing: the caller opens the path again.
Lock try_lock(int fd, const fs::path& path) {
    // LOCK_NB makes a held lock return at once with EWOULDBLOCK, so the caller can go on to
    // contact the holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Lock::Held : Lock::Failed;
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return Lock::Failed;
    // Device and inode together identify a file. Say B opened the file while A held it, A then
    // removed it and C created and locked a new one: B now gets the old file's lock, and without
    // this comparison B and C would both act as first instance.
    if (::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev) return Lock::Stale;
    return Lock::Taken;
}

}  // namespace

// State shared by the owner and the listener thread. The thread keeps a plain pointer to it, so it
// must not be freed before the thread is joined. m guards handler and pending.
struct SingleInstance::Impl {
    fs::path lock_path;
    Fd lock;
    Fd listener;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex m;
    Handler handler;
    std::deque<SecondStart> pending;

    // Runs on the listener thread. The handler is copied under the mutex and called after its
    // release, so it may call set_handler without a deadlock; while it runs, no further connection
    // is accepted.
    void deliver(SecondStart start) {
        Handler h;
        {
            std::lock_guard l(m);
            if (!handler) {
                pending.push_back(std::move(start));
                return;
            }
            h = handler;
        }
        h(std::move(start));
    }

    // Takes the connection by value, so every return closes it.
    void serve_one(Fd conn) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's user id, so the check does not depend on anything the
        // peer sends.
        if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            OV_WARN(kSingleInstanceTarget, "Refused a second start from another user");
            return;
        }
        set_timeout(conn.get(), 2s);
        auto line = read_line(conn.get());
        // No reply is sent here, so a sender still waiting sees the stream end, counts it as
        // NoAnswer and tries again.
        if (!line && line.error() == ReadFailure::Ended) return;
        std::optional<SecondStart> start;
        if (line) start = decode_start(*line);
        if (!start) {
            // One line, not what was sent (a link can carry a session); then the answer, at once, so
            // the sender ends instead of trying again.
            OV_WARN(kSingleInstanceTarget, "Refused a second start whose arguments could not be read",
                    telemetry::field("bytes", static_cast<std::uint64_t>(line ? line->size() : kMaxMessage)));
            write_all(conn.get(), std::string(kRefusedReply) + "\n");
            return;
        }
        // Answering before deliver keeps the sender from waiting for the handler, which may take
        // long.
        write_all(conn.get(), std::string(kAcceptedReply) + "\n");
        deliver(std::move(*start));
    }

    // A permanent reader: it has its own thread and never occupies the runtime's pools.
    void run() {
        while (!stopping.load()) {
            int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // The destructor's shutdown makes accept4 fail; with stopping already set, the
                // thread leaves here without logging an error.
                if (stopping.load()) return;
                // When descriptors or memory run out, the waiting connection stays queued and
                // accept4 would fail again at once, so the pause keeps the loop from spinning.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                OV_ERROR(kSingleInstanceTarget, os_error("Single-instance listener stopped", errno).display());
                return;
            }
            serve_one(Fd(c));
        }
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl, fs::path socket_path)
    : impl_(std::move(impl)), socket_path_(std::move(socket_path)) {}

// Stops the thread before anything it uses goes away. It must not run inside the handler, since
// that is the listener thread and a thread cannot join itself.
SingleInstance::~SingleInstance() {
    // Has to come before the shutdown, or the woken thread could still read false and log a
    // listener failure.
    impl_->stopping = true;
    ::shutdown(impl_->listener.get(), SHUT_RDWR);
    if (impl_->thread.joinable()) impl_->thread.join();
    // Both files go while the lock is held, so neither can be a successor's.
    ::unlink(socket_path_.c_str());
    ::unlink(impl_->lock_path.c_str());
    impl_->listener.reset();
    // Released last: from here on another process may become the first instance and create its own
    // files.
    impl_->lock.reset();
}

// Queued starts are replayed on the caller's thread, outside the mutex. A start arriving meanwhile
// goes to the same handler on the listener thread, so the handler must cope with both threads at
// once.
void SingleInstance::set_handler(Handler handler) {
    std::deque<SecondStart> pending;
    {
        std::lock_guard l(impl_->m);
        impl_->handler = handler;
        pending.swap(impl_->pending);
    }
    for (auto& p : pending) handler(std::move(p));
}

fs::path SingleInstance::default_folder(const fs::path& app_config_dir) {
    // Only the last component of the config folder is kept: /home/u/.config/app with the runtime
    // folder /run/user/1000 gives /run/user/1000/app.
    if (auto run = foundation::xdg::runtime_dir()) return *run / app_config_dir.filename();
    return app_config_dir / "run";
}

namespace {

// Owns the lock from the call on: each early error return destroys the parameter and so releases
// it for another start.
std::expected<std::unique_ptr<SingleInstance>, foundation::Error> become_first(Fd lock, const fs::path& lock_path,
                                                                               const fs::path& socket_path,
                                                                               const sockaddr_un& addr) {
    // Holding the lock, any socket file is a leftover of an instance that is gone.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_error("Failed to remove a stale socket", errno));
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected(os_error("socket", errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(os_error(fmt::format("Failed to bind {}", socket_path.string()), errno));
    ::chmod(socket_path.c_str(), 0600);
    // Once listen returns, clients can connect and queue even before the thread accepts. Until
    // then their connect fails, which forward reports as NoAnswer and acquire retries.
    if (::listen(listener.get(), 16) != 0) return std::unexpected(os_error("listen", errno));
    auto impl = std::make_unique<SingleInstance::Impl>();
    impl->lock = std::move(lock);
    impl->lock_path = lock_path;
    impl->listener = std::move(listener);
    // Moving the unique_ptr later does not move the Impl itself, so this pointer stays valid for
    // the thread. The thread starts after the fields are filled because it reads listener at once.
    auto* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::make_unique<SingleInstance>(std::move(impl), socket_path);
}

// Accepted and Refused are final for acquire; only NoAnswer leads to another try.
enum class Handed { Accepted, Refused, NoAnswer };

// Sends the start to the running instance.
Handed forward(const sockaddr_un& addr, const std::string& message) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return Handed::NoAnswer;
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Handed::NoAnswer;
    set_timeout(s.get(), 5s);
    if (!write_all(s.get(), message)) return Handed::NoAnswer;
    auto reply = read_line(s.get());
    if (!reply) return Handed::NoAnswer;
    return *reply == kAcceptedReply ? Handed::Accepted : Handed::Refused;
}

}  // namespace

// Ends in one of three ways: with the instance when the lock was free, with Forwarded when the
// holder said it took the start, or with an error.
std::expected<SingleInstance::Outcome, foundation::Error> SingleInstance::acquire(const fs::path& folder,
                                                                                   const SecondStart& start) {
    if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
    const fs::path socket_path = folder / "instance.sock";
    auto addr = address_of(socket_path);
    if (!addr) return std::unexpected(addr.error());
    const fs::path lock_path = folder / "instance.lock";
    // O_CLOEXEC matters for the lock itself: a child program that inherited the descriptor would
    // keep the lock alive after this process ended. O_NOFOLLOW makes the open fail when the path
    // is a link.
    auto open_lock = [&lock_path] { return Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)); };
    Fd lock = open_lock();
    if (!lock) return std::unexpected(os_error(fmt::format("Failed to open {}", lock_path.string()), errno));

    const std::string message = encode_start(start);
    // The holder may still be binding its socket, or may end while we try: retry for a while.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
        switch (try_lock(lock.get(), lock_path)) {
            case Lock::Stale:
                // The assignment closes the old descriptor and with it drops the lock on the
                // removed file. The new file is then tried at once, without the pause below.
                lock = open_lock();
                if (!lock) return std::unexpected(os_error(fmt::format("Failed to open {}", lock_path.string()), errno));
                continue;
            case Lock::Taken: {
                // The lock is moved away here, which is fine only because both paths after it
                // leave the loop.
                auto first = become_first(std::move(lock), lock_path, socket_path, *addr);
                if (!first) return std::unexpected(first.error());
                return Outcome(std::move(*first));
            }
            case Lock::Failed: return std::unexpected(os_error(fmt::format("Failed to lock {}", lock_path.string()), errno));
            case Lock::Held: break;
        }
        // The running instance reads no more than this; a longer message would only be refused.
        if (message.size() > kMaxMessage)
            return std::unexpected(foundation::Error("The arguments are too long to hand to the running instance"));
        switch (forward(*addr, message)) {
            case Handed::Accepted: return Outcome(Forwarded{});
            case Handed::Refused:
                return std::unexpected(
                    foundation::Error("The running instance refused this start: it could not read its arguments"));
            case Handed::NoAnswer: break;
        }
        // Tested after a failed try, so at least one is always made. A try begun just before the
        // 10 s are over still gets its full waits, so the call can last longer than that.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(foundation::Error("Another instance is running but does not answer"));
        std::this_thread::sleep_for(50ms);
    }
}

std::optional<std::string> deep_link_of(const std::vector<std::string>& args) {
    // Two entries are the program path and one argument.
    if (args.size() != 2) return std::nullopt;
    const std::string& a = args[1];
    // A link is text: raw bytes (a link repaired with U+FFFD would not be the one that was sent) only
    // raise the window.
    if (!foundation::valid_utf8(a)) return std::nullopt;
    constexpr std::string_view scheme = "orvane:";
    // The scheme with its colon is 7 bytes, so at least 8 are needed and a bare "orvane:" is no
    // link.
    if (a.size() <= scheme.size()) return std::nullopt;
    // Only the argument's side is lower-cased, so the constant has to be in lower case. "ORVANE:x"
    // passes and is returned with its letters unchanged.
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != scheme[i]) return std::nullopt;
    return a;
}

}  // namespace desktop
