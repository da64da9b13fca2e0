// The transfer activity subscription: one task per subscription reads the server's activity channel
// and notifies its page of the transfers of its own application identifier.
#include <functional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/app_state.hpp"
#include "rpc_api/areas.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "rpc_api/transfer_params.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transfer_manager/view.hpp"

namespace rpc_api {

struct SubscribeParams {
    std::string app_id;
    static constexpr std::array<std::string_view, 1> types{"AppId"};
};

}  // namespace rpc_api

template <>
struct foundation::json::Record<rpc_api::SubscribeParams> {
    using P = rpc_api::SubscribeParams;
    static constexpr std::string_view name = "ParamsObject";
    static constexpr RecordOptions options{.array_form = false};
    static constexpr auto members = std::tuple{member("app_id", &P::app_id).alias("appId")};
};

namespace rpc_api {

// Carries the transfer manager's changes over to the activity channel while at least one
// subscription holds it. Following the manager costs a hand-off between threads per change
// (thousands a second while many small files go), worth paying only when a page listens.
class ActivityForwarding : public std::enable_shared_from_this<ActivityForwarding> {
public:
    class Hold {
    public:
        explicit Hold(std::shared_ptr<ActivityForwarding> owner) : owner_(std::move(owner)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { owner_->release(); }

    private:
        std::shared_ptr<ActivityForwarding> owner_;
    };

    ActivityForwarding(std::weak_ptr<core::AppState> app, std::weak_ptr<transfer_manager::TransferManager> manager)
        : app_(std::move(app)), manager_(std::move(manager)) {}

    // Taken by a subscription once its own reader of the activity channel exists: every change the
    // manager makes from then on is carried over. Forwarding stops after the last hold is gone.
    std::unique_ptr<Hold> hold() {
        std::shared_ptr<transfer_manager::ChangeFeed> feed;
        {
            std::lock_guard lock(m_);
            ++holders_;
            if (!running_ && !ended_) {
                // Joined under the lock: a forwarder that is just stopping cannot miss this hold.
                if (auto manager = manager_.lock()) {
                    feed = manager->follow_changes();
                    running_ = true;
                }
            }
        }
        if (feed) {
            auto task = forward_from_manager(shared_from_this(), std::move(feed));
            core::executor::spawn(std::move(task)).detach();
        }
        return std::make_unique<Hold>(shared_from_this());
    }

    // Tests: while held back the forwarder takes nothing (the changes wait in its feed).
    void hold_back(bool held) {
        core::executor::detail::WaitList::Woken woken;
        std::lock_guard lock(m_);
        held_back_ = held;
        if (!held) woken = released_.take_all();
    }

private:
    void release() {
        std::lock_guard lock(m_);
        --holders_;
    }

    // Carries the manager's changes over to the server's activity channel, with the payload written
    // once per change. The feed keeps each transfer's newest state for it, so a forwarder that falls
    // behind skips nothing but superseded figures; changes the feed still had to let go end the
    // subscriptions of their applications with the count lost. The manager's end ends it for good.
    static Task<void> forward_from_manager(std::shared_ptr<ActivityForwarding> self,
                                           std::shared_ptr<transfer_manager::ChangeFeed> feed);

    std::weak_ptr<core::AppState> app_;
    std::weak_ptr<transfer_manager::TransferManager> manager_;
    std::mutex m_;
    std::size_t holders_ = 0;
    bool running_ = false;
    bool ended_ = false;
    bool held_back_ = false;
    core::executor::detail::WaitList released_;
};

namespace {

using transfer_exports::TransferProperties;

constexpr std::string_view kActivityApiTarget = "rpc_api::activity_api";
constexpr std::string_view kNotification = "transfer_activity";
constexpr std::string_view kNoLongerTrusted = "site no longer trusted";

// What a subscription is held to: whether its site may still read (empty: nothing takes that away),
// and the ring of every replacement of the settings, where the trusted hosts lose sites.
struct SiteWatch {
    std::function<bool()> still_allowed;
    core::channel::broadcast::Receiver<SettingsReplaced> replaced;

    bool withdrawn() const { return still_allowed && !still_allowed(); }
};

std::expected<void, std::string> lagged_by(std::uint64_t missed) {
    OV_WARN(kActivityApiTarget, fmt::format("Error on activity channel: Lagged({})", missed));
    return std::unexpected(fmt::format("channel lagged by {}", missed));
}

// Ends without an error when the subscription closes or cannot be delivered to; with the error text
// when it fell behind or a payload could not be written. Takes everything waiting at once and waits
// only when nothing is: a wait per item cost more than the manager spends on a change.
Task<std::expected<void, std::string>> forward_transfer_activity(std::shared_ptr<SubscriptionSink> sink,
                                                                 ActivityChannel::Receiver reader,
                                                                 std::unique_ptr<ActivityForwarding::Hold> held,
                                                                 SiteWatch watch) {
    using namespace boost::asio::experimental::awaitable_operators;
    telemetry::Span span(telemetry::Level::Info, kActivityApiTarget, "Set up broadcast");
    // Ends in this order: the hold on forwarding before the reader, so no reader is left without it.
    auto rx = std::move(reader);
    auto hold = std::move(held);
    // A site taken off the trusted hosts reads nothing more: its subscription ends at the change, and
    // an item that comes before the change is rung is held back as well.
    auto withdrawn = [&] {
        if (!watch.withdrawn()) return false;
        OV_INFO(kActivityApiTarget, "Subscription ended: the site is no longer trusted");
        return true;
    };
    for (;;) {
        auto taken = rx.take();
        if (auto* lagged = std::get_if<ActivityChannel::Lagged>(&taken)) {
            auto entered = span.enter();
            co_return lagged_by(lagged->missed);
        }
        if (std::holds_alternative<ActivityChannel::Closed>(taken)) co_return std::expected<void, std::string>{};
        auto& items = std::get<std::vector<TransferActivity>>(taken);
        if (items.empty()) {
            auto closed = sink->closed();
            auto next = rx.ready();
            auto replaced = watch.replaced.recv();
            auto first = co_await (std::move(closed) || std::move(next) || std::move(replaced));
            auto entered = span.enter();
            if (first.index() == 0) {
                OV_INFO(kActivityApiTarget, "Subscription closed");
                co_return std::expected<void, std::string>{};
            }
            // Closed only with the server, whose activity channel ends with it.
            if (first.index() == 2 && std::holds_alternative<core::channel::broadcast::Closed>(std::get<2>(first)))
                co_return std::expected<void, std::string>{};
            if (first.index() == 2 && withdrawn()) co_return std::unexpected(std::string(kNoLongerTrusted));
            continue;
        }
        auto entered = span.enter();
        for (auto& item : items) {
            if (withdrawn()) co_return std::unexpected(std::string(kNoLongerTrusted));
            if (!item.payload || !*item.payload)
                co_return std::unexpected(item.payload ? item.payload->error() : std::string("Expected an object"));
            const auto offer = sink->try_send(**item.payload);
            if (offer == SubscriptionSink::Offer::Queued) continue;
            if (offer == SubscriptionSink::Offer::Closed) co_return std::expected<void, std::string>{};
            // The page reads slowly: while the connection's queue is full, what comes meanwhile is
            // kept item by item, and falling too far behind ends the subscription.
            rx.set_waiting_for_page(true);
            std::string payload = **item.payload;
            const bool sent = co_await sink->send(std::move(payload));
            rx.set_waiting_for_page(false);
            if (!sent) co_return std::expected<void, std::string>{};
            if (rx.lagged()) break;
        }
    }
}

Task<Reply> subscribe(std::weak_ptr<JsonRpcServer> server, CallInfo call, std::optional<std::string> raw, std::string id) {
    auto params = decode_params<SubscribeParams>(raw);
    if (!params) co_return std::unexpected(std::move(params.error()));
    telemetry::Span span(telemetry::Level::Info, kActivityApiTarget, "New subscription", {telemetry::field("app_id", params->app_id)});

    auto srv = server.lock();
    if (!srv) co_return std::unexpected(RpcError::internal("Failed to subscribe").to_error_object());
    // Reading begins before the answer, and forwarding once this reader exists: the page hears of
    // every change made after its subscription was answered. No sender is kept here: the channel
    // closes with the server, which ends this reader's wait even when nothing cancels it any more
    // (the runtime ending first).
    auto rx = srv->activity().subscribe(params->app_id);
    SiteWatch watch{std::move(call.still_allowed), srv->settings_replaced().subscribe()};
    auto forwarding = srv->forwarding();
    srv.reset();

    auto hold = forwarding ? forwarding->hold() : nullptr;
    auto sink = co_await call.connection->accept_subscription(std::string(kNotification), id);
    if (!sink) {
        co_return std::unexpected(ErrorObject{-32006, "Too many subscriptions on the connection",
                                              fmt::format("\"Exceeded max limit of {}\"", kMaxSubscriptionsPerConnection)});
    }
    // A change made while the subscription was being accepted is looked at before anything is read.
    if (watch.withdrawn()) {
        co_await call.connection->end_subscription(sink->id(), std::string(kNotification), std::string(kNoLongerTrusted));
        co_return std::string();
    }
    auto outcome = co_await forward_transfer_activity(sink, std::move(rx), std::move(hold), std::move(watch));
    std::optional<std::string> error;
    if (!outcome) error = std::move(outcome.error());
    co_await call.connection->end_subscription(sink->id(), std::string(kNotification), std::move(error));
    co_return std::string();  // answered by the subscription itself
}

// Reads exactly one identifier by position; any other shape answers false.
Task<Reply> unsubscribe(CallInfo call, std::optional<std::string> raw, std::string) {
    std::optional<std::uint64_t> id;
    if (raw) {
        if (auto value = foundation::json::parse(*raw); value && value->is_array() && value->size() == 1) {
            const auto& v = (*value)[0];
            if (v.is_number_unsigned()) id = v.get<std::uint64_t>();
            else if (v.is_string()) id = std::nullopt;  // our identifiers are numbers: a text names none
            else OV_WARN("rpc_api", "Unsubscribe: the subscription identifier is neither a number nor a text");
        } else {
            OV_WARN("rpc_api", "Unsubscribe: expected the subscription identifier as the one element of an array");
        }
    } else {
        OV_WARN("rpc_api", "Unsubscribe: no subscription identifier");
    }
    bool removed = id && call.connection->unsubscribe(*id);
    co_return std::string(removed ? "true" : "false");
}

// The notification payload of one change, written once for every subscription.
TransferActivity make_activity(transfer_manager::TransferChange::Kind kind, const TransferProperties& t) {
    TransferActivity a;
    a.app_id = t.app_id;
    a.transfer_id = t.id;
    a.status = static_cast<int>(t.status);
    // The rendering needs none of the per-file entries: they are not kept for it.
    auto record = std::make_shared<TransferProperties>(t);
    record->file_stats = {};
    if (kind == transfer_manager::TransferChange::Kind::Removed) {
        a.kind = TransferActivity::Kind::TransferRemoved;
        auto value = transfer_manager::to_json_value(t);
        std::expected<std::string, std::string> payload = std::unexpected(std::string("Expected an object"));
        if (!value) payload = std::unexpected(value.error().message());
        else if (value->is_object()) {
            (*value)["status"] = "removed";
            payload = "{\"type\":\"transferRemoved\",\"data\":" + foundation::json::dump(*value) + "}";
        }
        a.payload = std::make_shared<const std::expected<std::string, std::string>>(std::move(payload));
        a.debug = [record] { return "TransferRemoved(RemovedTransfer(" + transfer_debug(*record) + "))"; };
    } else {
        a.kind = TransferActivity::Kind::TransferUpdated;
        auto text = transfer_manager::serialize_transfer(t);
        std::expected<std::string, std::string> payload = std::unexpected(text ? std::string() : text.error().message());
        if (text) payload = "{\"type\":\"transferUpdated\",\"data\":{\"transfers\":[" + *text + "]}}";
        a.payload = std::make_shared<const std::expected<std::string, std::string>>(std::move(payload));
        a.debug = [record] { return "TransferUpdated(AllTransfers { transfers: [" + transfer_debug(*record) + "] })"; };
    }
    return a;
}

}  // namespace

Task<void> ActivityForwarding::forward_from_manager(std::shared_ptr<ActivityForwarding> self,
                                                    std::shared_ptr<transfer_manager::ChangeFeed> feed) {
    for (;;) {
        auto not_held = [self] { return !self->held_back_; };
        for (;;) {
            {
                std::lock_guard lock(self->m_);
                if (!self->held_back_) break;
            }
            auto released = self->released_.wait(self, self->m_, not_held);
            co_await std::move(released);
        }
        auto taken = feed->take();
        if (taken.items.empty() && taken.lost.empty() && !taken.closed) {
            auto next = feed->ready();
            co_await std::move(next);
            continue;
        }
        auto app = self->app_.lock();
        if (!app) co_return;
        // An item that comes before the server is registered has nobody to reach yet.
        auto server = app->global<JsonRpcServer>();
        app.reset();
        if (server) {
            auto& activity = (*server)->activity();
            // Changes the feed had to let go: every subscription of their applications may miss one.
            for (const auto& [app_id, missed] : taken.lost) {
                OV_WARN("rpc_api", fmt::format("Transfer activity forwarding lost {} updates of application {}", missed,
                                               foundation::lossy_utf8(app_id)));
                activity.lose(app_id, missed);
            }
            // Only an application with a page subscribed has its payloads written.
            for (const auto& item : taken.items)
                if (activity.has_receiver_for(item.transfer->app_id))
                    (*server)->notify(make_activity(item.kind, *item.transfer));
        }
        taken.items.clear();  // the records (and their file tables) go now
        std::lock_guard lock(self->m_);
        if (taken.closed) {
            self->running_ = false;
            self->ended_ = true;
            co_return;
        }
        if (self->holders_ == 0) {
            self->running_ = false;
            co_return;
        }
    }
}

void JsonRpcServer::hold_back_forwarding(bool held) {
    if (auto forwarding = this->forwarding()) forwarding->hold_back(held);
}

void add_activity_methods(MethodTable& table, const AreaHandles& handles) {
    std::weak_ptr<JsonRpcServer> server = handles.server;
    MethodEntry unsub;
    unsub.options = {.kind = MethodKind::Unsubscription, .open = true};
    unsub.handler = unsubscribe;
    MethodEntry sub;
    // Guarded: a subscription reads transfers.
    sub.options = {.kind = MethodKind::Subscription, .open = false};
    sub.notification = std::string(kNotification);
    sub.handler = [server](CallInfo call, std::optional<std::string> raw, std::string id) {
        return subscribe(server, std::move(call), std::move(raw), std::move(id));
    };
    if (table.find("subscribe_transfer_activity") || table.find("unsubscribe_transfer_activity")) return;
    table.add("unsubscribe_transfer_activity", std::move(unsub));
    table.add("subscribe_transfer_activity", std::move(sub));
}

void register_activity_forwarding(const std::shared_ptr<core::AppState>& app, const std::shared_ptr<JsonRpcServer>& server) {
    // Without a transfer manager (some tests) there is nothing to forward.
    auto manager = app->global<transfer_manager::TransferManager>();
    if (!manager) return;
    server->set_forwarding(std::make_shared<ActivityForwarding>(app, *manager));
}

}  // namespace rpc_api
