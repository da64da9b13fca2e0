#include "settings/settings_store.hpp"

#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/lock_app.hpp"
#include "settings/settings_file.hpp"
#include "telemetry/telemetry.hpp"
#include <nlohmann/json.hpp>

namespace settings {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsStoreTarget = "settings::settings_store";

using SignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Sending side of a completion: sends once on success; dropping it unsent closes the channel.
class CompletionSender {
public:
    explicit CompletionSender(std::shared_ptr<SignalChannel> ch) : ch_(std::move(ch)) {}
    CompletionSender(const CompletionSender&) = delete;
    CompletionSender& operator=(const CompletionSender&) = delete;
    ~CompletionSender() {
        if (ch_ && !sent_) ch_->close();
    }
    void send() {
        sent_ = ch_->try_send(boost::system::error_code{});
    }

private:
    std::shared_ptr<SignalChannel> ch_;
    bool sent_ = false;
};

struct Operation {
    std::string member;
    nlohmann::json value;
    SettingsStore::Producer produce;  // when set, makes the value at write time
    // Every caller this write answers; more join a producing operation while it waits (under the
    // queue's lock, until the writer takes it).
    std::vector<std::unique_ptr<CompletionSender>> senders;
};

// A null operation is the end marker: queued operations before it still run.
using QueueChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Operation>)>;

// What the callers and the writer share: the queue's lock and, per member, the producing operation
// last queued while the writer has not taken it yet (the one a later call of that member may join).
struct Joinable {
    std::mutex m;
    bool closed = false;
    std::map<std::string, std::shared_ptr<Operation>, std::less<>> waiting;
};

core::executor::Task<void> run_writer(std::shared_ptr<QueueChannel> queue, std::shared_ptr<Joinable> joinable,
                                      SettingsStore::PathSource path_source) {
    for (;;) {
        auto [ec, op] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !op) co_return;
        {
            // Taken: from now on a call of the same member queues a write of its own.
            std::lock_guard lock(joinable->m);
            auto it = joinable->waiting.find(op->member);
            if (it != joinable->waiting.end() && it->second == op) joinable->waiting.erase(it);
        }
        // Making the value and the file work belong on the blocking pool.
        auto job = [&]() -> std::expected<void, SettingsError> {
            if (op->produce) {
                auto made = op->produce();
                op->produce = nullptr;
                if (!made)
                    return std::unexpected(SettingsError(SettingsError::Kind::Update, made.error().to_error())
                                               .with("member", op->member));
                op->value = std::move(*made);
            }
            return SettingsFile::write_section(path_source(), op->member, std::move(op->value));
        };
        auto result = co_await core::executor::run_blocking(std::move(job));
        if (result) {
            for (auto& sender : op->senders) sender->send();
        } else {
            OV_ERROR(kSettingsStoreTarget, result.error().long_form());
        }
        op.reset();  // drops unsent completions, closing their channels
    }
}

}  // namespace

struct Completion::State {
    std::shared_ptr<SignalChannel> channel;
};

core::executor::Task<bool> Completion::wait() {
    if (!state_ || !state_->channel) co_return false;
    auto [ec] = co_await state_->channel->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

struct SettingsStore::Impl {
    asio::any_io_executor executor;
    std::shared_ptr<QueueChannel> queue;
    std::shared_ptr<Joinable> joinable = std::make_shared<Joinable>();
    core::executor::JoinHandle<void> writer;

    // Queues `op` (or joins it to the waiting producing operation of its member); false when closed.
    bool queue_operation(std::shared_ptr<Operation>& op) {
        std::lock_guard lock(joinable->m);
        if (joinable->closed) return false;
        auto it = joinable->waiting.find(op->member);
        if (op->produce && it != joinable->waiting.end()) {
            auto& senders = it->second->senders;
            senders.insert(senders.end(), std::make_move_iterator(op->senders.begin()),
                           std::make_move_iterator(op->senders.end()));
            op->senders.clear();
            return true;
        }
        if (!queue->try_send(boost::system::error_code{}, op)) return false;
        // A plain value ends what a later call may join: it must not land before this one.
        if (op->produce) joinable->waiting[op->member] = op;
        else if (it != joinable->waiting.end()) joinable->waiting.erase(it);
        return true;
    }
    Completion queue_new(std::shared_ptr<Operation> op) {
        auto channel = std::make_shared<SignalChannel>(executor, 1);
        auto state = std::make_shared<Completion::State>(Completion::State{channel});
        op->senders.push_back(std::make_unique<CompletionSender>(channel));
        if (!queue_operation(op)) {
            OV_WARN(kSettingsStoreTarget, fmt::format("Failed to update settings file: {}", "channel closed"));
            op.reset();  // the receiver finds the channel closed
        }
        return Completion(std::move(state));
    }
};

SettingsStore::SettingsStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<SettingsStore> SettingsStore::create(PathSource settings_file_path) {
    auto impl = std::make_unique<Impl>();
    core::executor::Runtime& rt = core::executor::detail::require_runtime();
    impl->executor = rt.executor();
    impl->queue = std::make_shared<QueueChannel>(impl->executor, std::numeric_limits<std::size_t>::max());
    impl->writer = core::executor::spawn(run_writer(impl->queue, impl->joinable, std::move(settings_file_path)));
    return std::make_shared<SettingsStore>(std::move(impl));
}

std::shared_ptr<SettingsStore> SettingsStore::start(const std::shared_ptr<core::AppState>& app) {
    // A write cut short (a crash, a kill) leaves its temporary folder, a full copy of the settings.
    auto removed = SettingsFile::remove_leftovers(app->platform()->settings_file_path());
    if (!removed.empty())
        OV_INFO(kSettingsStoreTarget, "Removed temporary folders of interrupted settings writes",
                telemetry::field("count", static_cast<std::uint64_t>(removed.size())));
    std::weak_ptr<core::AppState> weak = app;
    auto store = create([weak] {
        return core::lock_app(weak)->platform()->settings_file_path();
    });
    app->insert_global<SettingsStore>(store);
    return store;
}

std::shared_ptr<SettingsStore> SettingsStore::global(const core::AppState& app) { return app.require_global<SettingsStore>(); }

void SettingsStore::shutdown(const std::shared_ptr<core::AppState>& app, bool reset) {
    // Drained even without a reset: a write still queued at exit would otherwise be lost, and on a
    // reset it would bring the file back after its deletion.
    auto store = global(*app);
    app->block_on([&store](std::shared_ptr<core::AppState>) { return store->close_and_drain(); });
    if (!reset) return;
    fs::path path = app->platform()->settings_file_path();
    std::error_code ec;
    if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) OV_ERROR("settings", fmt::format("Failed to delete {}: {}", path.string(), ec.message()));
}

SettingsStore::~SettingsStore() {
    if (impl_) close();
}

void SettingsStore::close() {
    std::lock_guard lock(impl_->joinable->m);
    if (impl_->joinable->closed) return;
    impl_->joinable->closed = true;
    impl_->queue->try_send(boost::system::error_code{}, std::shared_ptr<Operation>{});
}

core::executor::Task<void> SettingsStore::close_and_drain() {
    close();
    auto writer = impl_->writer;
    if (writer.valid()) (void)co_await writer.try_join();
}

Completion SettingsStore::update(std::string member, nlohmann::json value) {
    auto op = std::make_shared<Operation>();
    op->member = std::move(member);
    op->value = std::move(value);
    return impl_->queue_new(std::move(op));
}

Completion SettingsStore::update_with(std::string member, Producer produce) {
    auto op = std::make_shared<Operation>();
    op->member = std::move(member);
    op->produce = std::move(produce);
    return impl_->queue_new(std::move(op));
}

}  // namespace settings
