#pragma once
// The drag-and-drop bridge: browser windows get a helper process that captures the files dropped on
// them and reports their full paths, so a page can claim them (RPC `dropped_files`). Each helper we
// launch holds one end of a socketpair as descriptor 3 and speaks frames of the window-message
// protocol (message u32, wParam u64, lParam u64, little-endian; then the UTF-16LE path of a drop).
// Frames are read on their own thread and handled on the main thread; nothing listens on a path.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace core {
class AppState;
class MainThreadRunner;
}  // namespace core

namespace drag_drop {

inline constexpr std::string_view kTarget = "drag_drop::windows";
inline constexpr std::string_view kHelperResource = "drag_drop/orvanedragdrop";

// Messages and codes of the protocol.
inline constexpr std::uint32_t WM_COPYDATA = 0x004A;
inline constexpr std::uint32_t WM_LINKOR_ERROR = 0x04F0;
inline constexpr std::uint32_t WM_LINKOR_INFO = 0x04F2;
inline constexpr std::uint32_t WM_LINKOR_INIT_DRAGDROP = 0x04F8;
inline constexpr std::uint32_t WM_LINKOR_CLEANWINDOW = 0x04FA;
inline constexpr std::uint32_t INFO_MESSAGE_REGISTER_OK = 0x100;
inline constexpr std::uint32_t INFO_MESSAGE_CLEANUP_RECEIVED = 0x101;
inline constexpr std::uint32_t INFO_MESSAGE_DROP = 0x102;
inline constexpr std::uint32_t INFO_MESSAGE_PROCESS_EXIT = 0x103;
inline constexpr std::uint32_t INFO_MESSAGE_WINDOW_CREATED = 0x104;
inline constexpr std::uint32_t INFO_MESSAGE_WINDOW_DESTROYED = 0x105;
// Frames larger than this are dropped unread.
inline constexpr std::size_t kMaxFrame = 64 * 1024;

struct Frame {
    std::uint32_t message = 0;
    std::uint64_t wparam = 0;
    std::uint64_t lparam = 0;
    std::string data;  // the UTF-16LE payload of WM_COPYDATA
};
std::string encode_frame(const Frame& f);
std::optional<Frame> decode_frame(std::string_view bytes);

// UTF-16LE units to UTF-8 (unpaired surrogates become U+FFFD, an odd last byte is ignored), and back.
std::string utf16le_to_utf8(std::string_view bytes);
std::string utf8_to_utf16le(std::string_view text);

// The text of a helper's error report.
std::string helper_error_message(std::uint64_t category, std::uint64_t context);
// Whether a window class names a browser.
bool is_browser_class(std::string_view class_name);

// The top-level windows of the desktop (X11 on Linux; none without a display).
class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    virtual std::optional<std::uint64_t> foreground() = 0;
    virtual std::expected<std::vector<std::uint64_t>, foundation::Error> top_level_windows() = 0;
    virtual std::optional<std::string> class_name(std::uint64_t window) = 0;
    virtual std::optional<std::uint32_t> process_of(std::uint64_t window) = 0;  // 0/none: unknown
};
std::shared_ptr<WindowSystem> x11_window_system();

// The file names of paths (last normal component, "/" and "\" both separating); none when any path has none.
std::optional<std::vector<std::string>> file_names_of(const std::vector<std::string>& paths);

class DragDrop : public std::enable_shared_from_this<DragDrop> {
public:
    DragDrop(std::shared_ptr<core::MainThreadRunner> runner, std::shared_ptr<WindowSystem> windows);
    ~DragDrop();

    // Start-up: resolves the helper through the platform and registers the bridge.
    static void start(const std::shared_ptr<core::AppState>& app);
    static std::shared_ptr<DragDrop> global(const core::AppState& app);
    // Shutdown: tracked windows are told to clean up; helpers are stopped with the program.
    static void shutdown(const std::shared_ptr<core::AppState>& app, bool reset);

    // The first path set is kept.
    void set_helper_executable_path(std::filesystem::path path);
    // Makes the message endpoint (on the main thread) and registers the foreground browser window,
    // or every browser window when another window is in front.
    std::expected<void, foundation::Error> initialize();
    void register_browser_window(std::uint64_t window);
    // Every captured path, newest first; the queue is left empty.
    std::vector<std::string> take_captured_paths();
    // The body of `dropped_files`: the captured paths whose names match the reported ones (empty on
    // any mismatch, which is logged); the queue is emptied whatever the outcome.
    std::vector<std::string> match_dropped_files(const std::vector<std::string>& reported);
    void cleanup();

    // Handles one frame of the helper serving `browser_pid` (main thread).
    void handle_frame(std::uint32_t browser_pid, const Frame& frame);

    // Observation (tests).
    std::vector<std::uint64_t> tracked_windows() const;
    std::vector<std::uint32_t> served_processes() const;
    bool has_message_window() const;

    struct Helper;

private:
    std::expected<std::uint64_t, foundation::Error> create_message_window();
    void post_to_window(std::uint64_t window, std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam);
    void process_exit(std::uint32_t pid);

    std::shared_ptr<core::MainThreadRunner> runner_;
    std::shared_ptr<WindowSystem> windows_;
    mutable std::mutex once_m_;
    std::optional<std::filesystem::path> helper_path_;
    std::optional<std::uint64_t> message_window_;
    std::mutex captured_m_;
    std::deque<std::string> captured_;
    mutable std::mutex state_m_;
    std::vector<std::uint64_t> tracked_;
    std::vector<std::uint32_t> served_;
    std::vector<std::shared_ptr<Helper>> helpers_;  // every helper launched and not yet gone
    std::shared_ptr<Helper> stored_helper_;         // the first helper launched while none was stored
};

}  // namespace drag_drop
