// The logging pipeline: filter, line formatting on the calling thread, one writer thread.
#include "telemetry/telemetry.hpp"

#include "foundation/xdg.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "telemetry/capture.hpp"
#include "telemetry/filter.hpp"
#include "telemetry/format.hpp"
#include "telemetry/setup.hpp"
#include "telemetry/writer.hpp"

namespace telemetry {

namespace detail {
// Starts at Info to agree with the fallback filter "info", so events logged before init pass the
// cheap check in enabled() just as that filter would let them.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};
}  // namespace detail

namespace {

// Filled before it is published and not changed afterwards, so logging threads read the filter,
// the colour flag and the path without a lock. The queue is shared with the writer thread and its
// guard, so a push stays valid after the writer has stopped.
struct Pipeline {
    Filter filter;
    bool colour = false;
    std::shared_ptr<LineQueue> queue;  // null: written straight to standard error (before init)
    std::optional<std::filesystem::path> file;  // the log file written; none: standard output
};

// Pipelines are never freed: a logging thread may still hold one while a new one is installed.
std::atomic<Pipeline*> g_pipeline{nullptr};

// Allocated once and left allocated, so code that logs during static destruction still finds a
// usable pipeline. The omitted file member stays empty, which makes log_files() return nothing
// before init.
Pipeline* fallback_pipeline() {
    static Pipeline* p = new Pipeline{*Filter::parse("info"), false, nullptr};
    return p;
}

// The acquire load pairs with the release store in init: a thread that sees the new pointer also
// sees the finished Pipeline behind it.
Pipeline* current() {
    Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    return p != nullptr ? p : fallback_pipeline();
}

// Guards g_captures. deliver() holds it while appending to the captures, so a LogCapture cannot
// finish its destructor while a line is being handed to it. Code that runs under it must not log,
// since the same thread would lock it twice.
std::mutex g_capture_mutex;
std::vector<LogCapture*> g_captures;
// The most verbose level among the live captures, 0 when there are none. It is kept as an atomic
// beside the list so that the event path can skip the mutex when nobody captures.
std::atomic<std::uint8_t> g_capture_level{0};

// Needed after each change of pipeline or captures, since enabled() rejects above this level
// before any filter is asked. With a filter that goes up to Info (3) and a capture at Debug (4),
// it publishes 4; when that capture goes, it publishes 3 again.
void publish_max_level() {
    std::uint8_t m = std::max(current()->filter.max_level(), g_capture_level.load(std::memory_order_relaxed));
    detail::g_max_level.store(m, std::memory_order_relaxed);
}

using foundation::env_text;

std::string render_fields_plain(std::initializer_list<Field> fields) {
    std::string out;
    format::append_fields(out, fields, false, false);
    return out;
}

// Field values as the filter sees them: text stays without the quotes and escapes of a log line,
// while numbers and booleans take the form append_value prints.
std::string raw_value(const FieldValue& v) {
    return std::visit([](const auto& x) -> std::string {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, std::string>) return x;
        else if constexpr (std::is_same_v<V, Display>) return x.text;
        else {
            std::string out;
            format::append_value(out, FieldValue{x});
            return out;
        }
    }, v);
}

}  // namespace

// Shared by the Span, its Entered guards and the per-thread stacks, so it outlives the Span while
// a stack still refers to it. The prefixes are built once at creation; entering the span later
// under another parent does not change them.
struct Span::State {
    Level level;
    std::string target;
    SpanInfo info;
    std::string prefix_plain;   // every span from the outermost to this one, "a{x=1}:b:"
    std::string prefix_colour;
    std::chrono::steady_clock::time_point created;
    // Start of the current busy stretch; meaningful only while depth is above 0.
    std::chrono::steady_clock::time_point entered_at;
    std::mutex m;                 // guards the timing below (enters may happen on several threads)
    std::chrono::nanoseconds busy{0};
    int depth = 0;                // enters not yet exited
};

namespace {

// Spans entered on this thread, innermost last. Entries whose span was exited on another thread
// (a task that moved) are dropped when they reach the end.
thread_local std::vector<std::shared_ptr<Span::State>> t_entered;

// Takes the lock because another thread may be entering or leaving the same span at this moment.
bool exited(Span::State& s) {
    std::lock_guard lock(s.m);
    return s.depth == 0;
}

// Stops at the first span from the end that is still entered, so an exited one below it stays on
// the stack until those above are gone.
void drop_stale() {
    while (!t_entered.empty() && exited(*t_entered.back())) t_entered.pop_back();
}

// Builds the list of entered spans only when a directive asks about spans, sparing the allocation
// otherwise. The list runs from outermost to innermost, and `extra` goes last: it is the span
// being created or closed, which need not be on the stack. The pointers are borrowed and hold only
// for this call.
bool filter_passes(const Pipeline* p, Level level, std::string_view target, const SpanInfo* extra = nullptr) {
    if (!p->filter.has_span_directives()) return p->filter.enabled(level, target, {});
    std::vector<const SpanInfo*> spans;
    spans.reserve(t_entered.size() + 1);
    for (const auto& s : t_entered) spans.push_back(&s->info);
    if (extra != nullptr) spans.push_back(extra);
    return p->filter.enabled(level, target, spans);
}

std::mutex g_stderr_mutex;

// Sends one event to two independent places. `to_sink` carries the filter's verdict for the log
// itself, while captures go by their own levels, so a line the filter refuses can still reach a
// capture. Both lines use the same `now`.
void deliver(Level level, std::string_view target, std::string_view prefix_plain, std::string_view prefix_colour,
             std::string_view message, std::initializer_list<Field> fields, bool to_sink) {
    Pipeline* p = current();
    auto now = std::chrono::system_clock::now();
    if (to_sink) {
        std::string line =
            format::line(now, level, p->colour ? prefix_colour : prefix_plain, target, message, fields, p->colour);
        if (p->queue) {
            // The queue refuses the line when it is full or closed and counts it as dropped; the
            // logging thread does not wait for space.
            p->queue->push(std::move(line));
        } else {
            std::lock_guard lock(g_stderr_mutex);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
    auto cap = g_capture_level.load(std::memory_order_relaxed);
    if (cap != 0 && static_cast<std::uint8_t>(level) <= cap) {
        // Formatted anew without colour, because the line above may hold colour codes and has
        // already been moved into the queue.
        std::string line = format::line(now, level, prefix_plain, target, message, fields, false);
        std::lock_guard lock(g_capture_mutex);
        for (auto* c : g_captures)
            if (level <= c->level()) c->append(line);
    }
}

// Routes the other common logging facade (spdlog, used by some libraries) into this pipeline.
class BridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    // Runs on the thread that called spdlog, so the line also gets the prefix of the spans entered
    // there. The null mutex is enough because the sink keeps no state of its own and deliver()
    // does its own locking.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        Level l;
        switch (msg.level) {
            case spdlog::level::trace: l = Level::Trace; break;
            case spdlog::level::debug: l = Level::Debug; break;
            case spdlog::level::info: l = Level::Info; break;
            case spdlog::level::warn: l = Level::Warn; break;
            case spdlog::level::err:
            case spdlog::level::critical: l = Level::Error; break;
            // Levels without a counterpart here, such as off, are ignored.
            default: return;
        }
        std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        if (target.empty()) target = "spdlog";
        // spdlog's logger level is only a coarse gate; the directives for this target are checked
        // here.
        if (!enabled(l, target)) return;
        emit(l, target, std::string_view(msg.payload.data(), msg.payload.size()));
    }
    // Nothing is buffered in the sink: the writer thread flushes after each batch.
    void flush_() override {}
};

void install_spdlog_bridge(std::uint8_t max_level) {
    // Indexed by our level number, which grows with verbosity while spdlog's grows with severity:
    // 0 gives off, 3 gives info, 5 gives trace. The clamp below keeps the index inside the table.
    static const spdlog::level::level_enum levels[] = {spdlog::level::off,  spdlog::level::err,
                                                       spdlog::level::warn, spdlog::level::info,
                                                       spdlog::level::debug, spdlog::level::trace};
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<BridgeSink>());
    logger->set_level(levels[std::min<std::uint8_t>(max_level, 5)]);
    spdlog::set_default_logger(std::move(logger));
}

}  // namespace

namespace detail {
// A capture that wants the level is enough to answer true; emit() asks the filter again to keep
// such an event out of the log. Building the span list can throw, and as this function is
// noexcept, a failure there counts as disabled.
bool target_enabled(Level level, std::string_view target) noexcept {
    auto cap = g_capture_level.load(std::memory_order_relaxed);
    if (cap != 0 && static_cast<std::uint8_t>(level) <= cap) return true;
    try {
        return filter_passes(current(), level, target);
    } catch (...) {
        return false;
    }
}
}  // namespace detail

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    drop_stale();
    std::string_view prefix_plain, prefix_colour;
    // The innermost span's prefix already contains those of its parents, so the last entry
    // suffices. The views point into a State that the stack keeps alive during deliver().
    if (!t_entered.empty()) {
        prefix_plain = t_entered.back()->prefix_plain;
        prefix_colour = t_entered.back()->prefix_colour;
    }
    deliver(level, target, prefix_plain, prefix_colour, message, fields, filter_passes(current(), level, target));
}

// Returning early leaves state_ null, which makes enter() and the destructor do nothing. The cheap
// level check comes first so that a disabled span copies no names or fields.
Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
    if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return;
    SpanInfo info{std::string(name), {}};
    for (const auto& f : fields) info.fields.emplace_back(std::string(f.name), raw_value(f.value));
    Pipeline* p = current();
    bool to_sink = filter_passes(p, level, target, &info);
    auto cap = g_capture_level.load(std::memory_order_relaxed);
    if (!to_sink && !(cap != 0 && static_cast<std::uint8_t>(level) <= cap)) return;

    auto st = std::make_shared<State>();
    st->level = level;
    st->target = std::string(target);
    st->info = std::move(info);
    drop_stale();
    if (!t_entered.empty()) {
        // Copies the parent's prefix, to which the new span is then appended. The parent is
        // whichever span is innermost on this thread now, not when the new one is entered.
        st->prefix_plain = t_entered.back()->prefix_plain;
        st->prefix_colour = t_entered.back()->prefix_colour;
    }
    std::string rendered = render_fields_plain(fields);
    format::append_span(st->prefix_plain, name, rendered, false);
    std::string rendered_colour;
    format::append_fields(rendered_colour, fields, true, false);
    format::append_span(st->prefix_colour, name, rendered_colour, true);
    st->created = std::chrono::steady_clock::now();
    state_ = st;
    deliver(level, st->target, st->prefix_plain, st->prefix_colour, "new", {}, to_sink);
}

// Writes the "close" event. The filter is asked again rather than the first answer kept, since the
// pipeline may have been replaced in between. A span created 10 ms ago and entered for 4 ms
// reports 4 ms busy and 6 ms idle.
Span::~Span() {
    if (!state_) return;
    auto& st = *state_;
    auto total = std::chrono::steady_clock::now() - st.created;
    std::chrono::nanoseconds busy;
    {
        std::lock_guard lock(st.m);
        busy = st.busy;
    }
    auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(total) - busy;
    // `total` is measured before `busy` is read, so a thread leaving the span in between could
    // push busy past it.
    if (idle.count() < 0) idle = std::chrono::nanoseconds(0);
    Pipeline* p = current();
    bool to_sink = filter_passes(p, st.level, st.target, &st.info);
    deliver(st.level, st.target, st.prefix_plain, st.prefix_colour, "close",
            {display("time.busy", format::duration(busy)), display("time.idle", format::duration(idle))}, to_sink);
}

// The source is left with a null state, so only the new object writes the "close" event.
Span::Span(Span&& other) noexcept : state_(std::move(other.state_)) {}

Span::Entered::Entered(Span* span) {
    if (span == nullptr || !span->state_) return;
    state_ = span->state_;
    {
        std::lock_guard lock(state_->m);
        // Only the first of overlapping enters starts the clock, so shared time counts once. If
        // one thread is inside from 0 to 5 ms and another from 2 to 7 ms, busy grows by 7 ms, not
        // 10.
        if (state_->depth++ == 0) state_->entered_at = std::chrono::steady_clock::now();
    }
    t_entered.push_back(state_);
}

Span::Entered::~Entered() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->m);
        if (--state_->depth == 0) state_->busy += std::chrono::steady_clock::now() - state_->entered_at;
    }
    // Searches from the end because the same span may be entered more than once and the latest
    // entry is the likely match. If this runs on another thread than the enter, nothing is found
    // here, and the entering thread drops its entry later through drop_stale(). next(it).base()
    // turns the reverse iterator into a forward one to the same element.
    auto it = std::find(t_entered.rbegin(), t_entered.rend(), state_);
    if (it != t_entered.rend()) t_entered.erase(std::next(it).base());
    drop_stale();
}

// Digits are compared as text, so a long number cannot overflow. "+003" loses its sign and zeros
// and gives Info; "0", "6" and "12" fail with the range message. An empty text or a lone "+" falls
// through to the names and fails there.
std::expected<Level, foundation::Error> parse_span_level(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '5') return static_cast<Level>(digits[0] - '0');
        return std::unexpected(foundation::Error("error parsing level: level number must be between 1 and 5"));
    }
    static constexpr std::string_view names[] = {"error", "warn", "info", "debug", "trace"};
    // The names stand in the order of Level, so index 2, "info", becomes level 3.
    for (int i = 0; i < 5; ++i) {
        auto n = names[i];
        if (n.size() == text.size() && std::equal(n.begin(), n.end(), text.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            return static_cast<Level>(i + 1);
    }
    return std::unexpected(foundation::Error(
        "error parsing level: expected one of \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 1-5"));
}

std::expected<TelemetryConfig, foundation::Error> TelemetryConfig::from_env(const std::filesystem::path& default_log_file) {
    TelemetryConfig c;
    c.log_file = default_log_file;
    // Only the presence of a value counts here, not its content. ORVANE_LOG_FILE is read
    // afterwards and therefore wins when both are set.
    if (env_text("ORVANE_LOG_STDOUT")) c.log_file.reset();
    if (auto f = env_text("ORVANE_LOG_FILE")) {
        // An empty value names no file: said as such, rather than as a file that cannot be opened.
        if (f->empty())
            return std::unexpected(foundation::Error(
                "ORVANE_LOG_FILE is set but empty: unset it to log to the default file, or set it to the file to log to"));
        c.log_file = std::filesystem::path(*f);
    }
    if (auto s = env_text("ORVANE_SPAN_LEVEL")) {
        auto l = parse_span_level(*s);
        if (!l) return std::unexpected(foundation::Error("Cannot parse ORVANE_SPAN_LEVEL", l.error()));
        c.span_level = *l;
    }
    return c;
}

bool stdout_wants_colour() {
    // NO_COLOR counts whatever its value (even an empty one): set, it turns colours off.
    return std::getenv("NO_COLOR") == nullptr && ::isatty(STDOUT_FILENO) == 1;
}

struct WriterGuard::Impl {
    std::shared_ptr<LineQueue> queue;
    std::thread thread;
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Held by the writer thread as well, so a thread that was detached can still signal after this
    // Impl is gone.
    std::shared_ptr<Done> done = std::make_shared<Done>();

    // Closing the queue lets the writer drain what is left and then finish. The wait is limited to
    // one second so that a stuck disk or pipe cannot hang the exit; after that the thread is left
    // to itself and lines still queued may be lost.
    ~Impl() {
        queue->close();
        std::unique_lock lock(done->m);
        bool finished = done->cv.wait_for(lock, std::chrono::seconds(1), [&] { return done->done; });
        lock.unlock();
        if (finished) thread.join();
        else thread.detach();
    }
};

WriterGuard::WriterGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs that to delete it. A moved-from
// guard holds null and stops nothing; assigning over a live guard stops the writer it held.
WriterGuard::WriterGuard(WriterGuard&&) noexcept = default;
WriterGuard& WriterGuard::operator=(WriterGuard&&) noexcept = default;
WriterGuard::~WriterGuard() = default;

// The guard is destroyed when `g` goes out of scope, after the lock is released, so the wait for
// the writer does not block others on guard_mutex. A second call finds nothing to stop.
void TelemetryHandle::stop_writer() {
    std::optional<WriterGuard> g;
    {
        std::lock_guard lock(guard_mutex);
        g.swap(writer_guard);
    }
}

std::expected<std::shared_ptr<TelemetryHandle>, foundation::Error> init(const TelemetryConfig& config) {
    Filter filter = Filter::from_env_value(env_text("ORVANE_LOG"), config.default_filter);
    std::unique_ptr<RotatingFile> file;
    std::string mode_note;
    if (config.log_file) {
        auto f = RotatingFile::open(*config.log_file);
        if (!f) return std::unexpected(f.error());
        file = std::move(*f);
        // Read now because the file is moved into the writer thread below; from then on only that
        // thread touches it.
        mode_note = file->mode_note();
    }
    auto queue = std::make_shared<LineQueue>();
    auto impl = std::make_unique<WriterGuard::Impl>();
    impl->queue = queue;
    try {
        impl->thread = std::thread([queue, done = impl->done, file = std::move(file)]() mutable {
            // Linux allows at most 15 characters for a thread name; a longer one is refused.
            pthread_setname_np(pthread_self(), "ov-log-writer");
            std::vector<std::string> batch;
            // pop_all returns false only once the queue is closed and empty, so lines queued
            // before the stop are still written.
            while (queue->pop_all(batch)) {
                for (const auto& line : batch) {
                    if (file) file->write(line);
                    else std::fwrite(line.data(), 1, line.size(), stdout);
                }
                if (file) file->flush();
                else std::fflush(stdout);
                batch.clear();
                // Let lines gather for a moment: loggers then find the queue non-empty and need not
                // wake this thread for every line.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (file && !file->flush()) std::fprintf(stderr, "WARNING: Failed to flush the log file at stop\n");
            // The file is closed before `done` is set, so a guard that sees the signal in time
            // knows that the log is complete on the program's side.
            file.reset();
            std::lock_guard lock(done->m);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(foundation::Error(fmt::format("Failed to start the log writer thread: {}", e.what())));
    }
    auto* p = new Pipeline{std::move(filter), !config.log_file.has_value() && stdout_wants_colour(), queue, config.log_file};
    {
        // Every installed pipeline stays reachable for the process's life (no leak reports).
        static std::mutex installed_mutex;
        static auto* installed = new std::vector<Pipeline*>();
        std::lock_guard lock(installed_mutex);
        installed->push_back(p);
    }
    // Order matters from here: publish_max_level() reads the current pipeline, and the warning
    // below must pass through the new one to land in the file it speaks of.
    g_pipeline.store(p, std::memory_order_release);
    publish_max_level();
    install_spdlog_bridge(p->filter.max_level());
    if (!mode_note.empty())
        OV_WARN("telemetry", "The log file is written, but its mode could not be narrowed",
                field("path", config.log_file->string()), field("reason", mode_note));

    auto handle = std::make_shared<TelemetryHandle>();
    handle->config = config;
    // The handle now owns the writer: when its last reference goes, the writer stops and later
    // lines are counted as dropped. The caller has to keep it for as long as it wants to log.
    handle->writer_guard.emplace(std::move(impl));
    return handle;
}

// Older files carry a number after the full name, "x.log.1" being the newest of them; missing
// numbers are skipped. The current file is listed without a check that it exists.
std::vector<std::filesystem::path> log_files() {
    std::vector<std::filesystem::path> out;
    const Pipeline* p = current();
    if (!p->file) return out;
    out.push_back(*p->file);
    for (int i = 1; i <= kKeptFiles; ++i) {
        std::filesystem::path older = *p->file;
        older += "." + std::to_string(i);
        // Does not follow links, so a link whose target is gone is still listed.
        if (std::error_code ec; std::filesystem::exists(std::filesystem::symlink_status(older, ec))) out.push_back(std::move(older));
    }
    return out;
}

// Counts for the current pipeline's queue only, so another init starts again from 0.
std::uint64_t dropped_lines() noexcept {
    Pipeline* p = current();
    return p->queue ? p->queue->dropped() : 0;
}

// Registers its own address, so the object must stay where it is until the destructor removes it.
// The level is published last, when the list can already receive lines.
LogCapture::LogCapture(Level level) : level_(level) {
    std::lock_guard lock(g_capture_mutex);
    g_captures.push_back(this);
    std::uint8_t m = 0;
    for (auto* c : g_captures) m = std::max(m, static_cast<std::uint8_t>(c->level_));
    g_capture_level.store(m, std::memory_order_relaxed);
    publish_max_level();
}

// The maximum is computed anew because another capture may still need the same or a higher level;
// with none left it falls to 0 and the filter alone decides.
LogCapture::~LogCapture() {
    std::lock_guard lock(g_capture_mutex);
    std::erase(g_captures, this);
    std::uint8_t m = 0;
    for (auto* c : g_captures) m = std::max(m, static_cast<std::uint8_t>(c->level_));
    g_capture_level.store(m, std::memory_order_relaxed);
    publish_max_level();
}

// Returns a copy, since other threads may append as soon as the lock is released.
std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(m_);
    return lines_;
}

bool LogCapture::contains(std::string_view text) const {
    std::lock_guard lock(m_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

void LogCapture::clear() {
    std::lock_guard lock(m_);
    lines_.clear();
}

// Called by deliver() with g_capture_mutex held, so the lock order is that mutex first, then m_.
void LogCapture::append(std::string line) {
    std::lock_guard lock(m_);
    lines_.push_back(std::move(line));
}

}  // namespace telemetry
