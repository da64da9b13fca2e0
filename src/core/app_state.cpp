/*
 * Keeps the state the application shares: values registered by type, subscribers by type, handlers
 * for front-end events and one exit routine. create() wires it to the platform, which carries
 * dialogs and outgoing events and calls back into dispatch_event. A publication takes the type's
 * subscribers out of their slot, calls them with no lock on the subscriptions held, then puts them
 * back; an empty slot therefore means that a delivery is running. Globals and event handlers are
 * spread over shards with a lock each, so unrelated lookups seldom wait for one another.
 */
#include "core/app_state.hpp"
#include "core/lock_app.hpp"

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/build_info.hpp"
#include "telemetry/telemetry.hpp"

namespace core {

namespace {
constexpr std::string_view kTarget = "ov_core::app";
}

// The demangled text comes from malloc, hence the copy and the free. If demangling fails, the
// mangled name is returned, so an error message still names the type.
std::string type_name(const std::type_info& t) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    if (status != 0 || demangled == nullptr) return t.name();
    std::string out(demangled);
    std::free(demangled);
    return out;
}

std::string AppError::display() const {
    switch (kind_) {
        case Kind::GlobalMissing: return fmt::format("Global does not exist: {}", type_);
        case Kind::GlobalMistyped: return fmt::format("Failed to downcast global to {}", type_);
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can point out a kind added later.
    return {};
}

std::string_view release_channel_name(ReleaseChannel c) noexcept {
    switch (c) {
        case ReleaseChannel::Dev: return "dev";
        case ReleaseChannel::Preview: return "preview";
        case ReleaseChannel::Nightly: return "nightly";
        case ReleaseChannel::Stable: return "stable";
    }
    return "stable";
}

// The flag has a mutex of its own because publish_erased reads it from whichever thread publishes.
// While it is unset, a publication passes the subscriber over but keeps it in the map.
void Subscription::activate() {
    std::lock_guard lock(flag_->m);
    flag_->active = true;
}

void Subscription::cancel() {
    // The function is taken out before it is called, so a second cancel finds nothing to do.
    if (auto c = std::exchange(cancel_, nullptr)) c();
}

std::shared_ptr<AppState> AppState::create(std::shared_ptr<Platform> platform, std::shared_ptr<HttpClientHandle> http_client) {
    std::shared_ptr<AppState> app(new AppState());
    app->os_name_ = std::string(platform->os_name());
    // Without a version from the platform the member stays empty, and system_info_text() writes
    // "unknown".
    if (auto v = platform->os_version()) app->os_version_ = *v;
    app->version_ = platform->app_version();
    app->commit_ = std::string(platform->build_commit());
    app->build_ = std::string(platform->build_number());
    platform->init_hook();
    app->main_thread_runner_ = platform->main_thread_runner();
    // Set before the dispatcher is installed: an event that arrives goes through strong(), which
    // needs this reference.
    app->self_ref_ = app;
    std::weak_ptr<AppState> weak = app;
    // A weak reference, because the app owns the platform: a strong one kept in the dispatcher
    // would make the two hold each other alive. An event that comes after the app is gone is
    // dropped.
    platform->set_event_dispatcher([weak](std::uint32_t id, std::string_view data) {
        if (auto a = weak.lock()) a->dispatch_event(id, data);
    });
    app->platform_ = std::move(platform);
    app->http_client_ = std::move(http_client);
    return app;
}

AppState::~AppState() = default;

// A released app ends in fatal() instead of a null pointer that each caller would have to test.
std::shared_ptr<AppState> lock_app(const std::weak_ptr<AppState>& weak) {
    auto app = weak.lock();
    if (!app) core::executor::fatal("app was released");
    return app;
}

// Usable only once create() has set self_ref_, and not from the destructor, where the weak
// reference has already expired.
std::shared_ptr<AppState> AppState::strong() const { return lock_app(self_ref_); }

// ---------------------------------------------------------------- registry

void AppState::insert_global_erased(std::type_index key, std::type_index actual, std::shared_ptr<void> value) {
    // find_global must pick the shard by the same calculation, or it would search a map the value
    // was never put in.
    auto& shard = globals_[std::hash<std::type_index>{}(key) % kShards];
    // Keeps a replaced value alive past the lock: its destructor may run arbitrary code, and one
    // that looked up a global of this shard would wait for the lock held here.
    std::shared_ptr<void> old;
    {
        std::unique_lock lock(shard.m);
        auto it = shard.map.find(key);
        if (it != shard.map.end()) {
            old = std::move(it->second.value);
            it->second = GlobalEntry{actual, std::move(value)};
        } else {
            shard.map.emplace(key, GlobalEntry{actual, std::move(value)});
        }
    }
    // `old` is released here, outside the shard lock.
}

// The shared pointer is copied under the lock, so the value stays valid for the caller even if
// another thread replaces the global right after. The stored type comes with it, to be compared
// before the untyped pointer is cast.
std::optional<std::pair<std::type_index, std::shared_ptr<void>>> AppState::find_global(std::type_index key) const {
    const auto& shard = globals_[std::hash<std::type_index>{}(key) % kShards];
    std::shared_lock lock(shard.m);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return std::make_pair(it->second.actual, it->second.value);
}

// ---------------------------------------------------------------- subscriptions

Subscription AppState::subscribe_erased(std::type_index type, Callback callback) {
    auto flag = std::make_shared<Subscription::Flag>();
    auto subs = subscriptions_;
    std::uint64_t id;
    {
        std::lock_guard lock(subs->m);
        id = subs->next_id++;
        Subscriber s{flag, std::make_shared<Callback>(std::move(callback))};
        auto it = subs->by_type.find(type);
        // A type is in one of three states: no entry (nobody has subscribed yet), an entry with a
        // map (idle), or an entry without one (its map is out with a running publish_erased).
        if (it != subs->by_type.end() && !it->second) {
            // A publication of this type is under way: it merges this subscriber back when it ends.
            subs->added_during_publish[type].emplace(id, std::move(s));
        } else {
            auto& slot = subs->by_type[type];
            if (!slot) slot.emplace();
            slot->emplace(id, std::move(s));
        }
    }
    // Weak, so a Subscription that outlives the app state neither keeps the lists alive nor
    // touches freed ones; cancelling it then does nothing.
    std::weak_ptr<Subscriptions> weak = subs;
    return Subscription(std::move(flag), [weak, type, id] {
        auto subs = weak.lock();
        if (!subs) return;
        std::lock_guard lock(subs->m);
        auto it = subs->by_type.find(type);
        if (it == subs->by_type.end()) return;
        if (it->second) {
            it->second->erase(id);
            return;
        }
        // Subscribed and cancelled within the same delivery: the subscriber is still in the
        // waiting list and is removed before it is ever merged.
        auto added = subs->added_during_publish.find(type);
        if (added != subs->added_during_publish.end() && added->second.erase(id) > 0) return;
        subs->cancelled_during_publish.push_back(id);
    });
}

void AppState::publish_erased(std::type_index type) {
    // Held for the whole delivery, so the app survives even if a callback drops the last other
    // reference to it.
    auto self = strong();
    auto subs = subscriptions_;
    SubscriberMap map;
    {
        std::lock_guard lock(subs->m);
        auto it = subs->by_type.find(type);
        if (it == subs->by_type.end()) return;
        if (!it->second) {
            // Another thread is delivering this type: it delivers once more when done, so the
            // subscribers always see the newest state instead of missing this publication.
            // A subscriber publishing its own type from inside its delivery is not repeated.
            auto d = subs->delivering.find(type);
            if (d == subs->delivering.end() || d->second != std::this_thread::get_id()) subs->publish_again.insert(type);
            return;
        }
        // Moving the map out leaves the optional still engaged, so the reset below is what marks
        // the type as being delivered for subscribe, cancel and other publications.
        map = std::move(*it->second);
        it->second.reset();
        subs->delivering[type] = std::this_thread::get_id();
    }
    for (;;) {
        for (auto it = map.begin(); it != map.end();) {
            bool active;
            {
                // The flag's lock is released before the callback runs, so a callback can activate
                // subscriptions, its own included, without blocking on it.
                std::lock_guard lock(it->second.flag->m);
                active = it->second.flag->active;
            }
            // A callback that returns false ends its own subscription; an inactive one is not
            // called and stays.
            if (active && !(*it->second.callback)(self)) {
                it = map.erase(it);
            } else {
                ++it;
            }
        }
        // Held from here until the map is back in its slot. A publication from another thread thus
        // either gets its repeat noted before the test of publish_again or finds the slot filled
        // and delivers by itself. Five publications made during one pass cause a single further
        // pass, not five.
        std::lock_guard lock(subs->m);
        auto added = subs->added_during_publish.find(type);
        if (added != subs->added_during_publish.end()) {
            // Those who subscribed during the pass were not called in it; they join from the next
            // pass or publication on.
            map.merge(added->second);
            subs->added_during_publish.erase(added);
        }
        auto cancelled = std::exchange(subs->cancelled_during_publish, {});
        for (auto id : cancelled) map.erase(id);
        if (subs->publish_again.erase(type) > 0) continue;  // keep the slot empty and deliver again
        // An emptied map stays in place, so later subscriptions are not mistaken for ones made during delivery.
        subs->by_type[type] = std::move(map);
        subs->delivering.erase(type);
        return;
    }
}

// ---------------------------------------------------------------- events from the front-end

std::uint32_t AppState::listen(std::string event_name, EventHandler handler) {
    // The platform hands out the id, and dispatch_event later finds the handler by that same id,
    // in the shard its hash selects.
    std::uint32_t id = platform_->listen_event(std::move(event_name));
    auto& shard = event_handlers_[std::hash<std::uint32_t>{}(id) % kShards];
    std::unique_lock lock(shard.m);
    shard.map[id] = std::make_shared<EventHandler>(std::move(handler));
    return id;
}

void AppState::dispatch_event(std::uint32_t listener, std::string_view data) {
    auto& shard = event_handlers_[std::hash<std::uint32_t>{}(listener) % kShards];
    // The shared lock is held while the handler runs: events can be dispatched from several
    // threads at once, while a listen() that falls in this shard waits until they return.
    std::shared_lock lock(shard.m);
    auto it = shard.map.find(listener);
    if (it == shard.map.end()) return;
    auto self = strong();
    (*it->second)(data, self);
}

// ---------------------------------------------------------------- exit routine

void AppState::set_exit_handler(ExitRoutine routine) {
    std::lock_guard lock(*exit_mutex_);
    exit_handler_ = std::move(routine);
}

void AppState::run_exit_handler(bool reset) {
    telemetry::Span span(telemetry::Level::Info, kTarget, "App shutdown");
    auto entered = span.enter();
    std::lock_guard lock(*exit_mutex_);
    // Taking the routine out makes it run once for each time it is set. The mutex stays held
    // meanwhile, so a second caller waits for the shutdown to finish and then finds no routine.
    std::optional<ExitRoutine> routine = std::exchange(exit_handler_, std::nullopt);
    if (routine) (*routine)(strong(), reset);
}

// ---------------------------------------------------------------- dialogs

core::executor::Task<OpenDialogResult> AppState::show_open_dialog(OpenDialogRequest request) {
    // The copy lives in the coroutine's frame and keeps the platform alive while the dialog is
    // open, even if the app state is released in the meantime. The other dialogs below do the
    // same.
    auto platform = platform_;
    co_return co_await platform->show_open_dialog(std::move(request));
}

core::executor::Task<PathDialogResult> AppState::show_folder_dialog() {
    auto platform = platform_;
    co_return co_await platform->pick_folder();
}

core::executor::Task<PathDialogResult> AppState::show_save_dialog(std::vector<FileFilter> filters,
                                                            std::optional<std::string> suggested_name) {
    auto platform = platform_;
    co_return co_await platform->show_save_dialog(std::move(filters), std::move(suggested_name));
}

core::executor::Task<MessageDialogResult> AppState::show_message_dialog(MessageKind kind, std::string title,
                                                                  std::string message, MessageButtons buttons) {
    auto platform = platform_;
    co_return co_await platform->show_message_dialog(kind, std::move(title), std::move(message), std::move(buttons));
}

// ---------------------------------------------------------------- UI events

void AppState::emit(std::string_view name, nlohmann::ordered_json payload) {
    platform_->emit_event(AppEvent{std::string(name), std::make_shared<const nlohmann::ordered_json>(std::move(payload))});
}

void AppState::emit_text(std::string_view name, std::string text, std::string subject) {
    // The counterpart of emit() for a payload already written as text: the JSON pointer is null
    // and the text is set instead.
    platform_->emit_event(AppEvent{std::string(name), nullptr, std::make_shared<const std::string>(std::move(text)),
                                   std::move(subject)});
}

// A payload that cannot be built costs only its event: the exception is logged by the event's
// name, and the caller goes on as if it had been sent. The emit itself is outside the try, so a
// failure there is not mistaken for one of the builder.
void AppState::emit_built(std::string_view name, const std::function<nlohmann::ordered_json()>& build) {
    std::optional<nlohmann::ordered_json> payload;
    try {
        payload = build();
    } catch (const std::exception&) {
    }
    if (!payload) {
        OV_ERROR(kTarget, fmt::format("Failed to create event: {}", name));
        return;
    }
    emit(name, std::move(*payload));
}

namespace {

// {"transfers": [transfer]}; pushed, not listed: a braced list would copy the whole transfer once more.
nlohmann::ordered_json transfers_payload(nlohmann::ordered_json transfer) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    auto& list = v["transfers"] = nlohmann::ordered_json::array();
    list.push_back(std::move(transfer));
    return v;
}

}  // namespace

void AppState::emit_transfers_updated(const nlohmann::json& transfer) {
    emit_built(events::kTransfersUpdated, [&] { return transfers_payload(events::to_ordered(transfer)); });
}

void AppState::emit_transfer_removed(const nlohmann::json& transfer) {
    emit_built(events::kTransferRemoved, [&] {
        // Without this test a null would pass: indexing a null JSON value by a key turns it into
        // an object, and the event would carry nothing but the status.
        if (!transfer.is_object()) throw std::invalid_argument("Expected an object");
        auto v = events::to_ordered(transfer);
        // Replaces the status the record had, or adds one; the caller's record is left as it was.
        v["status"] = "removed";
        return v;
    });
}

void AppState::emit_settings_updated(const nlohmann::json& settings) {
    emit_built(events::kSettingsUpdated, [&] { return events::to_ordered(settings); });
}

void AppState::emit_accounts_updated(const nlohmann::json& accounts) {
    emit_built(events::kAccountsUpdated, [&] {
        // Thrown for emit_built to catch: a value that is no list is logged and not sent.
        if (!accounts.is_array()) throw std::invalid_argument("Expected an array");
        return events::to_ordered(accounts);
    });
}

void AppState::emit_account_updated(const nlohmann::json& account) {
    emit_built(events::kAccountUpdated, [&] { return events::to_ordered(account); });
}

void AppState::emit_sync_updated(const events::SyncUpdated& status) {
    emit_built(events::kSyncUpdated, [&] { return events::to_payload(status); });
}

void AppState::emit_decrypt_task_info(const events::DecryptTaskInfo& info) {
    emit_built(events::kDecryptTaskInfo, [&] { return events::to_payload(info); });
}

// ---------------------------------------------------------------- information

std::string AppState::system_info_text() const {
    std::string os = os_version_ ? fmt::format("{}.{}.{}", os_version_->major, os_version_->minor, os_version_->build)
                                 : std::string("unknown");
    // The commit is cut to seven characters, "0123456789ab" to "0123456"; a shorter or empty one
    // is written whole, as substr from 0 accepts either.
    return fmt::format("\nZelmora Orvane: v{} ({}) ({}) ({})\nOS: {} {}\nArchitecture: {}", version_.text(), build_,
                       commit_.substr(0, 7), release_channel_name(release_channel_), os_name_, os, build_info::architecture());
}

std::string AppVersion::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::string MonitorInfo::debug_text() const {
    // The name is put between quotes without escaping, and a missing one is a bare None: `Monitor
    // { name: "Main", size: 1920x1080 }` or `Monitor { name: None, size: 1920x1080 }`.
    return fmt::format("Monitor {{ name: {}, size: {}x{} }}", name ? "\"" + *name + "\"" : std::string("None"), width,
                       height);
}

}  // namespace core
