#pragma once
// The one application object every component receives: the platform, a registry of long-lived
// objects keyed by type, change subscriptions, front-end events, the exit routine and the runtime.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/events.hpp"
#include "core/executor.hpp"
#include "core/platform.hpp"

namespace core {

// The full, readable name of a type ("sync::manager::SyncManager"). A type whose C++ name cannot be
// its registry name (a namespace the C library already uses) states it as `kRegistryName`.
std::string type_name(const std::type_info& t);
template <typename T>
std::string type_name() {
    if constexpr (requires { T::kRegistryName; }) return std::string(T::kRegistryName);
    else return type_name(typeid(T));
}

// Why a registry lookup failed.
class AppError {
public:
    enum class Kind { GlobalMissing, GlobalMistyped };
    AppError(Kind kind, std::string type) : kind_(kind), type_(std::move(type)) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& type() const noexcept { return type_; }
    // "Global does not exist: {}" / "Failed to downcast global to {}".
    std::string display() const;
    std::string long_form() const { return display(); }

private:
    Kind kind_;
    std::string type_;
};

enum class ReleaseChannel : std::uint8_t { Dev = 0, Preview = 1, Nightly = 2, Stable = 3 };
std::string_view release_channel_name(ReleaseChannel c) noexcept;
// The channel this program was built for.
inline constexpr ReleaseChannel kReleaseChannel = ReleaseChannel::Stable;

// The opaque handle of the one HTTP client. The client lives in a component above core and derives
// from this handle; that component gives typed access to the handle the application carries. The
// program entry builds it; core only carries it.
class HttpClientHandle {
public:
    virtual ~HttpClientHandle() = default;

protected:
    HttpClientHandle() = default;
    HttpClientHandle(const HttpClientHandle&) = default;
    HttpClientHandle& operator=(const HttpClientHandle&) = default;
};

class AppState;

// Returned by subscribe: activate() lets publications reach the subscriber; cancel() removes it.
// Dropping it without cancelling leaves the subscriber registered.
class Subscription {
public:
    struct Flag {
        std::mutex m;
        bool active = false;
    };
    Subscription(std::shared_ptr<Flag> flag, std::function<void()> cancel)
        : flag_(std::move(flag)), cancel_(std::move(cancel)) {}
    void activate();
    void cancel();  // runs the cancel action once

private:
    std::shared_ptr<Flag> flag_;
    std::function<void()> cancel_;
};

class AppState {
public:
    using Callback = std::function<bool(const std::shared_ptr<AppState>&)>;  // false: remove me
    using ExitRoutine = std::function<void(std::shared_ptr<AppState>, bool reset)>;
    using EventHandler = std::function<void(std::string_view data, const std::shared_ptr<AppState>&)>;

    // Reads the build and system information from the platform, then calls init_hook and main_thread_runner.
    static std::shared_ptr<AppState> create(std::shared_ptr<Platform> platform, std::shared_ptr<HttpClientHandle> http_client);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    // A strong reference to this object; stops the program with "app was released" when it is gone.
    std::shared_ptr<AppState> strong() const;

    // ------------------------------------------------ registry
    template <typename T>
    void insert_global(std::shared_ptr<T> value) {
        insert_global_erased(std::type_index(typeid(T)), std::type_index(typeid(T)), std::move(value));
    }
    template <typename T>
    std::expected<std::shared_ptr<T>, AppError> global() const {
        auto found = find_global(std::type_index(typeid(T)));
        if (!found) return std::unexpected(AppError(AppError::Kind::GlobalMissing, type_name<T>()));
        if (found->first != std::type_index(typeid(T)))
            return std::unexpected(AppError(AppError::Kind::GlobalMistyped, type_name<T>()));
        return std::static_pointer_cast<T>(found->second);
    }
    // The registered object; a missing or mistyped one stops the program with the error's text.
    template <typename T>
    std::shared_ptr<T> require_global() const {
        auto g = global<T>();
        if (!g) core::executor::fatal(g.error().display());
        return *g;
    }
    // Stores `value` (of type `actual`) under `key`; replaces and releases what was there.
    void insert_global_erased(std::type_index key, std::type_index actual, std::shared_ptr<void> value);

    // ------------------------------------------------ subscriptions
    template <typename T>
    Subscription subscribe(Callback callback) {
        return subscribe_erased(std::type_index(typeid(T)), std::move(callback));
    }
    template <typename T>
    void publish() {
        publish_erased(std::type_index(typeid(T)));
    }
    Subscription subscribe_erased(std::type_index type, Callback callback);
    void publish_erased(std::type_index type);

    // ------------------------------------------------ front-end events
    // Registers a handler for a front-end event through the platform; returns its listener identifier.
    std::uint32_t listen(std::string event_name, EventHandler handler);
    void dispatch_event(std::uint32_t listener, std::string_view data);

    // ------------------------------------------------ exit routine
    void set_exit_handler(ExitRoutine routine);
    // Runs the stored routine once; later calls return at once.
    void run_exit_handler(bool reset);

    // ------------------------------------------------ runtime
    // Builds the task from a strong reference and spawns it; the task keeps the reference until it ends.
    template <typename F>
    auto spawn(F&& make_task) {
        auto self = strong();
        auto task = std::forward<F>(make_task)(self);
        return core::executor::spawn(hold(std::move(self), std::move(task)));
    }
    template <typename F>
    auto block_on(F&& make_task) {
        auto self = strong();
        auto task = std::forward<F>(make_task)(self);
        return core::executor::block_on(hold(std::move(self), std::move(task)));
    }

    // ------------------------------------------------ dialogs
    core::executor::Task<OpenDialogResult> show_open_dialog(OpenDialogRequest request);
    core::executor::Task<PathDialogResult> show_folder_dialog();
    core::executor::Task<PathDialogResult> show_save_dialog(std::vector<FileFilter> filters,
                                                      std::optional<std::string> suggested_name);
    core::executor::Task<MessageDialogResult> show_message_dialog(MessageKind kind, std::string title, std::string message,
                                                            MessageButtons buttons);

    // ------------------------------------------------ UI events (fire and forget)
    // Each takes the record's JSON value as its owner builds it.
    void emit_transfers_updated(const nlohmann::json& transfer);
    void emit_transfer_removed(const nlohmann::json& transfer);
    void emit_settings_updated(const nlohmann::json& settings);
    void emit_accounts_updated(const nlohmann::json& accounts);
    void emit_account_updated(const nlohmann::json& account);
    void emit_sync_updated(const events::SyncUpdated& status);
    void emit_decrypt_task_info(const events::DecryptTaskInfo& info);
    // Any other event (issues, inbox, drag-drop, updater, …).
    void emit(std::string_view name, nlohmann::ordered_json payload);
    // An event whose payload is given as its JSON text (valid UTF-8), about the record `subject`.
    void emit_text(std::string_view name, std::string text, std::string subject);
    // Builds the payload with `build`; a failure is logged "Failed to create event: {name}" and nothing is sent.
    void emit_built(std::string_view name, const std::function<nlohmann::ordered_json()>& build);

    // ------------------------------------------------ accessors
    const std::shared_ptr<Platform>& platform() const noexcept { return platform_; }
    const std::shared_ptr<HttpClientHandle>& http_client() const noexcept { return http_client_; }
    const std::shared_ptr<MainThreadRunner>& main_thread_runner() const noexcept { return main_thread_runner_; }
    const std::optional<OsVersion>& os_version() const noexcept { return os_version_; }
    const std::string& os_name() const noexcept { return os_name_; }
    const std::string& commit() const noexcept { return commit_; }
    const std::string& build() const noexcept { return build_; }
    const AppVersion& version() const noexcept { return version_; }
    ReleaseChannel release_channel() const noexcept { return release_channel_; }
    // Starts with a line feed, then the version, OS and architecture lines.
    std::string system_info_text() const;

private:
    AppState() = default;

    // `self` is only held: the state lives as long as the task.
    template <typename T>
    static core::executor::Task<T> hold([[maybe_unused]] std::shared_ptr<AppState> self, core::executor::Task<T> task) {
        co_return co_await std::move(task);
    }

    std::optional<std::pair<std::type_index, std::shared_ptr<void>>> find_global(std::type_index key) const;

    static constexpr std::size_t kShards = 16;
    struct GlobalEntry {
        std::type_index actual;
        std::shared_ptr<void> value;
    };
    struct GlobalShard {
        mutable std::shared_mutex m;
        std::unordered_map<std::type_index, GlobalEntry> map;
    };
    struct HandlerShard {
        mutable std::shared_mutex m;
        std::unordered_map<std::uint32_t, std::shared_ptr<EventHandler>> map;
    };
    struct Subscriber {
        std::shared_ptr<Subscription::Flag> flag;
        std::shared_ptr<Callback> callback;
    };
    using SubscriberMap = std::map<std::uint64_t, Subscriber>;
    struct Subscriptions {
        std::mutex m;
        std::map<std::type_index, std::optional<SubscriberMap>> by_type;  // empty slot: publication under way
        std::map<std::type_index, SubscriberMap> added_during_publish;
        std::vector<std::uint64_t> cancelled_during_publish;
        // Types published again while their delivery was under way: delivered once more after it.
        std::set<std::type_index> publish_again;
        std::map<std::type_index, std::thread::id> delivering;  // the thread delivering each type
        std::uint64_t next_id = 0;
    };

    std::optional<OsVersion> os_version_;
    std::string os_name_;
    std::string commit_;
    std::string build_;
    AppVersion version_;
    ReleaseChannel release_channel_ = kReleaseChannel;
    std::weak_ptr<AppState> self_ref_;
    std::shared_ptr<Platform> platform_;
    std::shared_ptr<MainThreadRunner> main_thread_runner_;
    std::array<GlobalShard, kShards> globals_;
    std::array<HandlerShard, kShards> event_handlers_;
    std::shared_ptr<Subscriptions> subscriptions_ = std::make_shared<Subscriptions>();
    std::shared_ptr<std::mutex> exit_mutex_ = std::make_shared<std::mutex>();
    std::optional<ExitRoutine> exit_handler_;
    std::shared_ptr<HttpClientHandle> http_client_;
};

}  // namespace core
