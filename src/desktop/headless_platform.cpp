/*
 * Plays the desktop without opening any window: dialogs take their answers from a script queued
 * beforehand, and what the program shows or emits is kept for reading back. A dialog call sets the
 * visible flag, tries for the gate, takes the next scripted answer and runs it through
 * run_blocking while the coroutine waits. An emitted event goes through its text form to text
 * readers, the kept list, frontend listeners and the base class's listeners. The script and the
 * platform each guard their state with their own mutex, and neither is held while an answer or a
 * listener runs.
 */
#include "desktop/headless_platform.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/build_info.hpp"
#include "language/language.hpp"
#include "telemetry/telemetry.hpp"

namespace desktop {

using PathAnswer = DialogScript::PathAnswer;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeadlessPlatformTarget = "orvane_desktop::orvane_desktop::platform";
// emitted_events() holds at least this many of the latest events (and at most twice as many).
constexpr std::size_t kKeptEvents = 4096;



// A single worker plays the main thread, so tasks run one at a time and off the caller's thread.
// Posting queues the task even when the caller is itself a task on the worker.
class PoolRunner final : public core::MainThreadRunner {
public:
    PoolRunner() : pool_(1) {}
    // Joining lets tasks already posted finish. The pool's own destructor would stop it first and
    // drop those not yet started.
    ~PoolRunner() override { pool_.join(); }
    void run_on_main_thread(std::function<void()> task) override {
        // An exception leaving a task would escape the pool thread and end the process, so it is
        // swallowed here and the poster is not told.
        boost::asio::post(pool_, [t = std::move(task)] {
            try {
                t();
            } catch (...) {
            }
        });
    }

private:
    boost::asio::thread_pool pool_;
};

}  // namespace

// ---------------------------------------------------------------- dialog script

void DialogScript::answer_open(OpenAnswer a) {
    // Answers are used in the order queued, one for each dialog that gets the gate.
    std::lock_guard l(m_);
    open_.push_back(std::move(a));
}
void DialogScript::answer_open(std::vector<fs::path> paths) {
    // The list is captured by value and returned whatever the request says; show_open_dialog cuts
    // it down when only one choice is allowed.
    answer_open([paths](const core::OpenDialogRequest&) { return core::OpenDialogResult(paths); });
}
void DialogScript::answer_folder(PathAnswer a) {
    std::lock_guard l(m_);
    folder_.push_back(std::move(a));
}
void DialogScript::answer_folder(fs::path p) {
    answer_folder([p] { return core::PathDialogResult(p); });
}
void DialogScript::answer_save(PathAnswer a) {
    std::lock_guard l(m_);
    save_.push_back(std::move(a));
}
void DialogScript::answer_save(fs::path p) {
    answer_save([p] { return core::PathDialogResult(p); });
}
void DialogScript::answer_message(MessageAnswer a) {
    std::lock_guard l(m_);
    message_.push_back(std::move(a));
}
void DialogScript::answer_message_choice(bool yes) {
    answer_message([yes](const RecordedMessageDialog&) { return yes; });
}

namespace {
// Moves the front answer out under the lock and returns it to be called later, unlocked, so a
// running answer may queue further ones. An empty queue gives nullopt, which the dialog methods
// treat as nothing chosen.
template <typename T>
std::optional<T> take(std::mutex& m, std::deque<T>& q) {
    std::lock_guard l(m);
    if (q.empty()) return std::nullopt;
    T v = std::move(q.front());
    q.pop_front();
    return v;
}
}  // namespace

std::optional<DialogScript::OpenAnswer> DialogScript::next_open() { return take(m_, open_); }
std::optional<DialogScript::PathAnswer> DialogScript::next_folder() { return take(m_, folder_); }
std::optional<DialogScript::PathAnswer> DialogScript::next_save() { return take(m_, save_); }
std::optional<DialogScript::MessageAnswer> DialogScript::next_message() { return take(m_, message_); }

// ---------------------------------------------------------------- platform

HeadlessPlatform::HeadlessPlatform(HeadlessOptions options)
    : PlatformBase(std::move(options)), runner_(std::make_shared<PoolRunner>()) {
    // Events are recorded from the start; keep_events can change the number or turn recording off
    // with 0.
    kept_events_ = kKeptEvents;
}

HeadlessPlatform::~HeadlessPlatform() = default;

void HeadlessPlatform::show_main_window() { visible_ = true; }
void HeadlessPlatform::hide_main_window() { visible_ = false; }
std::optional<core::MonitorInfo> HeadlessPlatform::current_monitor() { return std::nullopt; }
std::vector<core::MonitorInfo> HeadlessPlatform::available_monitors() { return {}; }

core::executor::Task<core::OpenDialogResult> HeadlessPlatform::show_open_dialog(core::OpenDialogRequest request) {
    // Holds a reference in the coroutine frame, so the platform outlives the wait below even if
    // the caller lets go of it.
    auto self = shared_from_this();
    show_main_window();
    // The gate comes before recording and before the script, so a call turned away as busy is not
    // listed and uses up no answer.
    auto guard = try_take_gate();
    if (!guard) co_return core::DialogBusy{};
    {
        std::lock_guard l(m_);
        open_dialogs_.push_back(request);
    }
    auto answer = script_.next_open();
    if (!answer) co_return core::NoSelection{};
    // The job owns its answer and a copy of the request, so it needs nothing from this frame while
    // it runs; request itself is read again afterwards.
    std::function<core::OpenDialogResult()> job = [a = std::move(*answer), request] { return a(request); };
    // Must exist before the wait: if the coroutine is destroyed while suspended, or the answer
    // throws, its destructor records the dialog as closed.
    CloseWhenDropped dialog(*this, "open", guard);
    core::OpenDialogResult result = co_await core::executor::run_blocking(std::move(job));
    dialog.answered();
    // A single choice comes back as a list of one path.
    if (auto* paths = std::get_if<std::vector<fs::path>>(&result)) {
        // Checked before the resize, which would turn an empty list into one empty path. With two
        // scripted paths and multiple false, only the first is returned.
        if (paths->empty()) co_return core::NoSelection{};
        if (!request.multiple) paths->resize(1);
    }
    co_return result;
}

core::executor::Task<core::PathDialogResult> HeadlessPlatform::pick_folder() {
    auto self = shared_from_this();
    show_main_window();
    auto guard = try_take_gate();
    if (!guard) co_return core::DialogBusy{};
    // Folder picks leave no record of the request, unlike the other dialogs.
    auto answer = script_.next_folder();
    if (!answer) co_return core::NoSelection{};
    PathAnswer job = std::move(*answer);
    CloseWhenDropped dialog(*this, "folder", guard);
    core::PathDialogResult result = co_await core::executor::run_blocking(std::move(job));
    dialog.answered();
    co_return result;
}

core::executor::Task<core::PathDialogResult> HeadlessPlatform::show_save_dialog(std::vector<core::FileFilter> filters,
                                                                          std::optional<std::string> suggested_name) {
    auto self = shared_from_this();
    show_main_window();
    auto guard = try_take_gate();
    if (!guard) co_return core::DialogBusy{};
    {
        std::lock_guard l(m_);
        save_dialogs_.push_back(RecordedSaveDialog{std::move(filters), std::move(suggested_name)});
    }
    auto answer = script_.next_save();
    if (!answer) co_return core::NoSelection{};
    PathAnswer job = std::move(*answer);
    CloseWhenDropped dialog(*this, "save", guard);
    core::PathDialogResult result = co_await core::executor::run_blocking(std::move(job));
    dialog.answered();
    co_return result;
}

// The result has three cases: nullopt when another dialog holds the gate, false when no answer is
// scripted, otherwise what the scripted answer returns. Title and message are translated first, so
// both the record and the answer see the translated text.
core::executor::Task<core::MessageDialogResult> HeadlessPlatform::show_message_dialog(core::MessageKind kind, std::string title,
                                                                                std::string message,
                                                                                core::MessageButtons buttons) {
    auto self = shared_from_this();
    show_main_window();
    auto guard = try_take_gate();
    if (!guard) co_return std::nullopt;
    RecordedMessageDialog d{kind, std::string(language::translate(title)), std::string(language::translate(message)),
                            std::move(buttons)};
    {
        std::lock_guard l(m_);
        message_dialogs_.push_back(d);
    }
    auto answer = script_.next_message();
    if (!answer) co_return false;
    std::function<bool()> job = [a = std::move(*answer), d] { return a(d); };
    CloseWhenDropped dialog(*this, "message", guard);
    bool yes = co_await core::executor::run_blocking(std::move(job));
    dialog.answered();
    co_return yes;
}

std::expected<void, foundation::Error> HeadlessPlatform::setup_tray_and_menus() {
    std::lock_guard l(m_);
    // The failure stays set until fail_tray replaces or clears it, and failed attempts are not
    // counted as rebuilds.
    if (tray_failure_) return std::unexpected(foundation::Error(*tray_failure_));
    ++tray_rebuilds_;
    return {};
}

void HeadlessPlatform::fail_tray(std::optional<std::string> reason) {
    std::lock_guard l(m_);
    tray_failure_ = std::move(reason);
}

// An event without a text form is dropped before anything is recorded or called.
void HeadlessPlatform::emit_event(core::AppEvent event) {
    auto text = event_text(event);
    if (!text) return;
    std::vector<std::function<void(const core::AppEvent&)>> frontend;
    std::vector<std::function<void(std::string_view, std::string_view)>> readers;
    bool want_value = false;
    {
        std::lock_guard l(m_);
        want_value = kept_events_ > 0 || !frontend_listeners_.empty();
        // Listeners are copied under the lock and called after it is released, so they may
        // register others or read the records.
        readers = text_listeners_;
    }
    // An event sent as text gets its value only when something here reads the value.
    if (want_value && !event.payload) {
        // Text that does not parse is logged and reaches no listener. When no value is wanted, the
        // text is passed on unparsed.
        try {
            event.payload = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::parse(*text));
        } catch (const std::exception& e) {
            OV_ERROR(kHeadlessPlatformTarget, fmt::format("Failed to emit event: {}", e.what()));
            return;
        }
    }
    for (auto& r : readers) r(event.name, *text);
    if (!want_value) {
        deliver_to_listeners(event.name, *text);
        return;
    }
    {
        std::lock_guard l(m_);
        // Only the latest are kept, so a long run does not grow without end; dropped in halves so
        // that recording stays cheap.
        if (kept_events_ > 0) events_.push_back(event);
        // With 4096 to keep, the list grows to 8192, then loses its oldest 4096. The count is read
        // again because keep_events may have changed it since the first lock.
        if (kept_events_ > 0 && events_.size() >= 2 * kept_events_)
            events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(kept_events_));
        frontend = frontend_listeners_;
    }
    for (auto& f : frontend) f(event);
    deliver_to_listeners(event.name, *text);
}

void HeadlessPlatform::show_notification(std::string title_key, std::string body, std::optional<std::string> icon,
                                         std::optional<std::string>) {
    // Only the title is a key to translate; the body is kept as given.
    RecordedNotification n{std::string(language::translate(title_key)), std::move(body), std::move(icon)};
    OV_INFO(kHeadlessPlatformTarget, "Notification", telemetry::field("title", n.title), telemetry::field("body", n.body));
    std::lock_guard l(m_);
    notifications_.push_back(std::move(n));
}

std::shared_ptr<core::MainThreadRunner> HeadlessPlatform::main_thread_runner() { return runner_; }

std::vector<core::AppEvent> HeadlessPlatform::emitted_events() const {
    std::lock_guard l(m_);
    return events_;
}

void HeadlessPlatform::keep_events(std::size_t count) {
    std::lock_guard l(m_);
    kept_events_ = count;
    // Swapping with an empty vector also frees the memory, which clear() need not do. Otherwise
    // the list is cut only past twice the count: for 10, 25 events shrink to the last 10, while 15
    // stay.
    if (count == 0) std::vector<core::AppEvent>().swap(events_);
    else if (events_.size() > 2 * count)
        events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(count));
}

void HeadlessPlatform::on_frontend_event(std::function<void(const core::AppEvent&)> listener) {
    std::lock_guard l(m_);
    frontend_listeners_.push_back(std::move(listener));
}

// A text listener does not cause parsing, so with recording off and no frontend listener it still
// gets the raw text.
void HeadlessPlatform::on_frontend_text(std::function<void(std::string_view, std::string_view)> listener) {
    std::lock_guard l(m_);
    text_listeners_.push_back(std::move(listener));
}

std::vector<RecordedNotification> HeadlessPlatform::notifications() const {
    std::lock_guard l(m_);
    return notifications_;
}
std::vector<RecordedMessageDialog> HeadlessPlatform::message_dialogs() const {
    std::lock_guard l(m_);
    return message_dialogs_;
}
std::vector<core::OpenDialogRequest> HeadlessPlatform::open_dialogs() const {
    std::lock_guard l(m_);
    return open_dialogs_;
}
// Does nothing for an answered dialog. Otherwise it lets go of its gate before locking m_, then
// adds the kind, such as "save", to the list closed_dialogs returns.
HeadlessPlatform::CloseWhenDropped::~CloseWhenDropped() {
    if (answered_) return;
    gate_.reset();
    std::lock_guard l(platform_.m_);
    platform_.closed_dialogs_.emplace_back(kind_);
}

std::vector<std::string> HeadlessPlatform::closed_dialogs() const {
    std::lock_guard l(m_);
    return closed_dialogs_;
}

std::vector<RecordedSaveDialog> HeadlessPlatform::save_dialogs() const {
    std::lock_guard l(m_);
    return save_dialogs_;
}
}  // namespace desktop
