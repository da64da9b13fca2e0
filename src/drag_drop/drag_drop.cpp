#include "drag_drop/drag_drop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "foundation/utf8.hpp"
#include "telemetry/telemetry.hpp"

namespace drag_drop {

namespace {

// The message endpoint's identifier handed to helpers (the "message window").
constexpr std::uint64_t kMessageWindow = 0x4F52'5641;

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

std::string hex_list(const std::vector<std::uint64_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + fmt::format("{:#x}", v[i]);
    return s + "]";
}

// Whether the program of a process is a 32-bit ELF image.
bool is_32bit_process(std::uint32_t pid) {
    std::ifstream exe("/proc/" + std::to_string(pid) + "/exe", std::ios::binary);
    char head[5] = {};
    if (!exe.read(head, 5)) return false;
    return std::memcmp(head, "\x7f" "ELF", 4) == 0 && head[4] == 1;
}

}  // namespace

// ------------------------------------------------------------------ protocol

std::string encode_frame(const Frame& f) {
    std::string out;
    put_le(out, f.message, 4);
    put_le(out, f.wparam, 8);
    put_le(out, f.lparam, 8);
    out += f.data;
    return out;
}

std::optional<Frame> decode_frame(std::string_view b) {
    if (b.size() < 20 || b.size() > kMaxFrame) return std::nullopt;
    Frame f;
    f.message = static_cast<std::uint32_t>(get_le(b, 0, 4));
    f.wparam = get_le(b, 4, 8);
    f.lparam = get_le(b, 12, 8);
    f.data = std::string(b.substr(20));
    return f;
}

std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>(get_le(bytes, 2 * i, 2)); };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            foundation::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            foundation::append_utf8(out, 0xFFFD);
        } else {
            foundation::append_utf8(out, u);
        }
    }
    return out;
}

std::string utf8_to_utf16le(std::string_view text) {
    std::string valid = foundation::lossy_utf8(text);
    std::string out;
    for (std::size_t i = 0; i < valid.size();) {
        const auto c = static_cast<unsigned char>(valid[i]);
        std::uint32_t cp;
        int n;
        if (c < 0x80) cp = c, n = 1;
        else if (c < 0xE0) cp = c & 0x1F, n = 2;
        else if (c < 0xF0) cp = c & 0x0F, n = 3;
        else cp = c & 0x07, n = 4;
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_le(out, 0xD800 + (cp >> 10), 2);
            put_le(out, 0xDC00 + (cp & 0x3FF), 2);
        } else {
            put_le(out, cp, 2);
        }
    }
    return out;
}

std::string helper_error_message(std::uint64_t category, std::uint64_t context) {
    switch (static_cast<std::uint32_t>(category)) {
        case 0x200: {
            const int code = static_cast<int>(static_cast<std::uint32_t>(context));
            return fmt::format("[GET_LAST_ERROR] {} (os error {})", std::strerror(code), code);
        }
        case 0x201: return "[GET_PROP] OleDropTargetInterface property not found on browser window";
        case 0x202: return "[DRAG_QUERY_NO_FILES] drop event contained no files";
        case 0x203: return fmt::format("[DRAG_QUERY_FAILED] DragQueryFileW returned cch={}", context);
        default: return fmt::format("[UNKNOWN] category={:#x} context={:#x}", category, context);
    }
}

bool is_browser_class(std::string_view c) {
    // The first three are the Windows browsers' classes; the rest are the WM_CLASS classes of Linux browsers.
    for (std::string_view text : {"Chrome", "Mozilla", "ApplicationFrameWindow", "Chromium", "chromium", "Google-chrome",
                                  "firefox", "Firefox", "Navigator", "Brave-browser", "Microsoft-edge", "Vivaldi", "Opera"})
        if (c.find(text) != std::string_view::npos) return true;
    return false;
}

std::optional<std::vector<std::string>> file_names_of(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (std::string_view p : paths) {
        while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
        const auto sep = p.find_last_of("/\\");
        std::string_view name = sep == std::string_view::npos ? p : p.substr(sep + 1);
        // A leading drive ("C:") is no part of the name.
        if (sep == std::string_view::npos && name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
            name.remove_prefix(2);
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        out.emplace_back(name);
    }
    return out;
}

// ------------------------------------------------------------------ helpers

struct DragDrop::Helper {
    pid_t pid = -1;
    int fd = -1;
    std::uint32_t browser_pid = 0;
    std::mutex send_m;
    // Once reaped, the process id may soon name another process: it is never signalled again.
    std::mutex life_m;
    bool reaped = false;

    bool send(const Frame& f) {
        std::lock_guard l(send_m);
        const auto bytes = encode_frame(f);
        return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Ends the helper unless it was reaped already; 0 or the error of the signal.
    int terminate() {
        std::lock_guard l(life_m);
        if (reaped || pid <= 0) return 0;
        return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
    }
    // Ends the helper and reaps it (under the same lock, so no signal can fall between the two).
    void end() {
        std::lock_guard l(life_m);
        if (reaped || pid <= 0) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
};

namespace {

// Reads the helper's frames until its channel closes, then reaps it.
void read_helper(std::shared_ptr<DragDrop::Helper> helper, std::weak_ptr<DragDrop> bridge,
                 std::shared_ptr<core::MainThreadRunner> runner) {
    std::string buf(kMaxFrame + 1, '\0');
    while (true) {
        ssize_t n = ::recv(helper->fd, buf.data(), buf.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (static_cast<std::size_t>(n) > kMaxFrame) continue;  // oversized: dropped
        auto frame = decode_frame(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        if (!frame) continue;
        runner->run_on_main_thread([bridge, pid = helper->browser_pid, f = std::move(*frame)] {
            if (auto b = bridge.lock()) b->handle_frame(pid, f);
        });
    }
    helper->end();
}

}  // namespace

// ------------------------------------------------------------------ DragDrop

DragDrop::DragDrop(std::shared_ptr<core::MainThreadRunner> runner, std::shared_ptr<WindowSystem> windows)
    : runner_(std::move(runner)), windows_(std::move(windows)) {}

DragDrop::~DragDrop() {
    // Helpers see their channel close and end; their readers reap them.
    for (auto& h : helpers_) ::shutdown(h->fd, SHUT_RDWR);
}

void DragDrop::start(const std::shared_ptr<core::AppState>& app) {
    auto bridge = std::make_shared<DragDrop>(app->main_thread_runner(), x11_window_system());
    auto path = app->platform()->resolve_resource_executable(kHelperResource);
    if (path) bridge->set_helper_executable_path(*path);
    else OV_ERROR(kTarget, "Failed to resolve drag-drop helper path: " + path.error().display());
    app->insert_global(bridge);
}

std::shared_ptr<DragDrop> DragDrop::global(const core::AppState& app) { return app.require_global<DragDrop>(); }

void DragDrop::shutdown(const std::shared_ptr<core::AppState>& app, bool) {
    if (auto b = app->global<DragDrop>(); b) (*b)->cleanup();
}

void DragDrop::set_helper_executable_path(std::filesystem::path path) {
    std::lock_guard l(once_m_);
    if (!helper_path_) helper_path_ = std::move(path);
}

bool DragDrop::has_message_window() const {
    std::lock_guard l(once_m_);
    return message_window_.has_value();
}

std::expected<std::uint64_t, foundation::Error> DragDrop::create_message_window() {
    auto promise = std::make_shared<std::promise<std::uint64_t>>();
    auto future = promise->get_future();
    std::weak_ptr<DragDrop> weak = weak_from_this();
    // The task alone holds the promise: a task dropped unrun breaks it and the wait ends.
    runner_->run_on_main_thread([promise = std::move(promise), weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard l(self->once_m_);
            if (!self->message_window_) self->message_window_ = kMessageWindow;
        }
        promise->set_value(kMessageWindow);
    });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::unexpected(foundation::Error("Failed to create message window"));
    }
}

std::expected<void, foundation::Error> DragDrop::initialize() {
    if (!has_message_window()) {
        auto made = create_message_window();
        if (!made) return std::unexpected(made.error());
    }
    auto fg = windows_->foreground();
    std::optional<std::string> fg_class = fg ? windows_->class_name(*fg) : std::nullopt;
    const bool matched = fg_class && is_browser_class(*fg_class);
    OV_DEBUG(kTarget, fmt::format("register: foreground hwnd={:#x} class={} matched={}", fg.value_or(0),
                                  fg_class ? "Some(\"" + *fg_class + "\")" : std::string("None"), matched));
    if (matched) {
        register_browser_window(*fg);
        return {};
    }
    auto all = windows_->top_level_windows();
    if (!all) return std::unexpected(all.error());
    for (auto w : *all) {
        auto c = windows_->class_name(w);
        if (c && is_browser_class(*c)) register_browser_window(w);
    }
    return {};
}

void DragDrop::register_browser_window(std::uint64_t window) {
    auto pid = windows_->process_of(window);
    if (!pid || *pid == 0) {
        OV_ERROR(kTarget, "Failed to get thread id for browser window");
        return;
    }
    if (is_32bit_process(*pid)) {
        OV_ERROR(kTarget, fmt::format("Drag and drop unsupported for 32-bit browser: pid={} hwnd={:#x} class={}", *pid, window,
                                      windows_->class_name(window).value_or("")));
        return;
    }
    std::unique_lock lock(state_m_);
    if (std::find(served_.begin(), served_.end(), *pid) != served_.end()) {
        if (std::find(tracked_.begin(), tracked_.end(), window) != tracked_.end()) {
            OV_DEBUG(kTarget, "Browser window already registered for drag drop");
            return;
        }
        lock.unlock();
        if (!has_message_window()) {
            OV_ERROR(kTarget, "Cannot install IDropTarget: message window not initialized");
            return;
        }
        post_to_window(window, WM_LINKOR_INIT_DRAGDROP, kMessageWindow, window);
        return;
    }
    // Launched with the lock held, so a process is never served twice.
    telemetry::Span span(telemetry::Level::Info, kTarget, "Launching the drag drop helper",
                         {telemetry::field("thread_id", *pid), telemetry::field("window", window)});
    auto entered = span.enter();
    std::optional<std::filesystem::path> path;
    {
        std::lock_guard l(once_m_);
        path = helper_path_;
    }
    if (!path) {
        OV_ERROR(kTarget, "Failed to hook process: no drag-drop helper");
        return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        OV_ERROR(kTarget, fmt::format("Failed to hook process: {}", std::strerror(errno)));
        return;
    }
    const std::string program = path->string(), t = std::to_string(*pid), w = std::to_string(window),
                      m = std::to_string(kMessageWindow);
    const char* argv[] = {program.c_str(), t.c_str(), w.c_str(), m.c_str(), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (pair[1] == 3) ::fcntl(3, F_SETFD, 0);
        else ::dup2(pair[1], 3);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(pair[1]);
    if (child < 0) {
        ::close(pair[0]);
        OV_ERROR(kTarget, fmt::format("Failed to hook process: Failed to create process: {}", std::strerror(errno)));
        return;
    }
    auto helper = std::make_shared<Helper>();
    helper->pid = child;
    helper->fd = pair[0];
    helper->browser_pid = *pid;
    helpers_.push_back(helper);
    if (!stored_helper_) {
        OV_DEBUG(kTarget, fmt::format("set_process_info: hProcess={}", child));
        stored_helper_ = helper;
    }
    served_.push_back(*pid);
    std::thread(read_helper, helper, weak_from_this(), runner_).detach();
}

void DragDrop::post_to_window(std::uint64_t window, std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam) {
    auto pid = windows_->process_of(window);
    std::shared_ptr<Helper> helper;
    {
        std::lock_guard l(state_m_);
        for (auto& h : helpers_)
            if (pid && h->browser_pid == *pid) helper = h;
    }
    const char* name = message == WM_LINKOR_INIT_DRAGDROP ? "WM_LINKOR_INIT_DRAGDROP" : "WM_LINKOR_CLEANWINDOW";
    if (!helper || !helper->send(Frame{message, wparam, lparam, {}})) {
        const std::string why = helper ? std::strerror(errno) : "no helper serves the window's process";
        if (message == WM_LINKOR_INIT_DRAGDROP) OV_ERROR(kTarget, fmt::format("Failed to post {}: {}", name, why));
        else OV_WARN(kTarget, fmt::format("Failed to post {} for {:#x}: {}", name, window, why));
    }
}

void DragDrop::handle_frame(std::uint32_t, const Frame& f) {
    if (f.message == WM_COPYDATA) {
        std::string text = utf16le_to_utf8(f.data);
        const auto first = text.find_first_not_of('\0');
        text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of('\0') - first + 1);
        OV_DEBUG(kTarget, "File dropped: " + text);
        std::lock_guard l(captured_m_);
        captured_.push_front(std::move(text));
        return;
    }
    if (f.message == WM_LINKOR_ERROR) {
        OV_ERROR(kTarget, "WM_LINKOR_ERROR " + helper_error_message(f.wparam, f.lparam));
        return;
    }
    if (f.message != WM_LINKOR_INFO) return;
    switch (static_cast<std::uint32_t>(f.wparam)) {
        case INFO_MESSAGE_REGISTER_OK: {
            OV_DEBUG(kTarget, fmt::format("Message [INFO_MESSAGE_REGISTER_OK] hwnd={:#x}", f.lparam));
            std::lock_guard l(state_m_);
            if (std::find(tracked_.begin(), tracked_.end(), f.lparam) == tracked_.end()) tracked_.push_back(f.lparam);
            OV_DEBUG(kTarget, "Tracked windows: " + hex_list(tracked_));
            break;
        }
        case INFO_MESSAGE_CLEANUP_RECEIVED: OV_DEBUG(kTarget, "Message [INFO_MESSAGE_CLEANUP_RECEIVED]"); break;
        case INFO_MESSAGE_DROP: OV_DEBUG(kTarget, "Message [INFO_MESSAGE_DROP]"); break;
        case INFO_MESSAGE_PROCESS_EXIT: {
            const auto pid = static_cast<std::uint32_t>(f.lparam);
            OV_DEBUG(kTarget, fmt::format("Message [INFO_MESSAGE_PROCESS_EXIT] pid={}", pid));
            process_exit(pid);
            break;
        }
        case INFO_MESSAGE_WINDOW_CREATED:
            OV_DEBUG(kTarget, fmt::format("Message [INFO_MESSAGE_WINDOW_CREATED] hwnd={:#x}", f.lparam));
            register_browser_window(f.lparam);
            break;
        case INFO_MESSAGE_WINDOW_DESTROYED: {
            OV_DEBUG(kTarget, fmt::format("Message [INFO_MESSAGE_WINDOW_DESTROYED] hwnd={:#x}", f.lparam));
            std::lock_guard l(state_m_);
            std::erase(tracked_, f.lparam);
            OV_DEBUG(kTarget, "Tracked windows: " + hex_list(tracked_));
            break;
        }
        default: OV_DEBUG(kTarget, "Message [UNKNOWN]"); break;
    }
}

void DragDrop::process_exit(std::uint32_t pid) {
    std::lock_guard l(state_m_);
    auto it = std::find(served_.begin(), served_.end(), pid);
    if (it == served_.end()) return;
    served_.erase(it);
    if (served_.empty() && stored_helper_) {
        if (const int err = stored_helper_->terminate(); err != 0 && err != ESRCH)
            OV_ERROR(kTarget, fmt::format("Failed to terminate drag drop executable process handle: {}", std::strerror(err)));
        stored_helper_.reset();
    }
}

std::vector<std::string> DragDrop::take_captured_paths() {
    std::lock_guard l(captured_m_);
    std::vector<std::string> out(captured_.begin(), captured_.end());
    captured_.clear();
    return out;
}

std::vector<std::string> DragDrop::match_dropped_files(const std::vector<std::string>& reported) {
    auto captured = take_captured_paths();
    const auto n = captured.size(), m = reported.size();
    OV_DEBUG(kTarget, fmt::format("{} file(s) dropped, {} file(s) received by RPC", n, m));
    if (n == 0) {
        OV_ERROR(kTarget, "No dropped paths were captured internally");
        return {};
    }
    if (n < m) {
        OV_ERROR(kTarget, "Insufficient dropped file(s) retrieved internally");
        return {};
    }
    captured.resize(m);
    auto kept = file_names_of(captured);
    auto wanted = file_names_of(reported);
    if (!kept || !wanted) {
        OV_ERROR(kTarget, "Failed to extract one or more file names while matching dropped paths");
        return {};
    }
    std::sort(kept->begin(), kept->end());
    std::sort(wanted->begin(), wanted->end());
    if (*kept != *wanted) {
        OV_ERROR(kTarget, "Dropped files failed to match input in RPC");
        return {};
    }
    OV_INFO(kTarget, fmt::format("Dropped files count [{}]", m));
    return captured;
}

void DragDrop::cleanup() {
    std::vector<std::uint64_t> windows;
    {
        std::lock_guard l(state_m_);
        windows = tracked_;
    }
    for (auto w : windows) post_to_window(w, WM_LINKOR_CLEANWINDOW, w, 0);
    if (has_message_window()) OV_INFO(kTarget, "Cleaning drag drop.");
}

std::vector<std::uint64_t> DragDrop::tracked_windows() const {
    std::lock_guard l(state_m_);
    return tracked_;
}

std::vector<std::uint32_t> DragDrop::served_processes() const {
    std::lock_guard l(state_m_);
    return served_;
}

}  // namespace drag_drop
