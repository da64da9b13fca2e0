#include "transferd/client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <unordered_map>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <arpa/inet.h>

#include <fmt/format.h>

#include <grpc/compression.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include "transferd.pb.h"
#include "transferd/callback_queue.hpp"
#include "transferd/convert.hpp"
#include "transferd/wire.hpp"

namespace transferd {

// One wait for the channel to connect, shared by every call that arrives while it runs.
struct ReadyWait {
    std::mutex m;
    bool over = false;
    std::optional<Status> failure;  // set with `over` when the channel did not become ready
    core::executor::detail::WaitList waiters;
};

struct ChannelImpl {
    std::string endpoint;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
    std::chrono::milliseconds ready_limit{0};
    std::mutex ready_m;
    std::shared_ptr<ReadyWait> ready_wait;  // under ready_m, while a wait runs
    // Under ready_m: why the daemon cannot be reached (a wait found no daemon, or its process
    // exited). Calls fail at once with it until the channel is ready again or a new daemon starts;
    // the library's own reconnect attempts (state changes short of READY) leave it in place.
    std::optional<std::string> unreachable;
    bool daemon_gone = false;  // under ready_m: the launcher saw its process exit (only a new one lifts that)

    // The calls in flight, so that the exit can end them; no call starts once closed.
    std::atomic<bool> closed{false};
    std::mutex calls_m;
    std::condition_variable calls_done;
    std::size_t in_flight = 0;
    std::uint64_t next_call = 0;
    std::unordered_map<std::uint64_t, std::function<void()>> cancellers;
};

namespace {

constexpr const char* kPrefix = "/transferd.api.TransferService/";

grpc::ByteBuffer to_buffer(const google::protobuf::Message& m) {
    std::string bytes;
    m.SerializeToString(&bytes);
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

std::string to_bytes(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Dump(&slices).ok()) return out;
    out.reserve(buffer.Length());
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

Status from_grpc(const grpc::Status& s) {
    return Status{static_cast<int>(s.error_code()), s.error_message(), std::nullopt};
}

void prepare_context(grpc::ClientContext& ctx) {
    // Requests go out uncompressed; no deadline, no metadata of our own.
    ctx.set_compression_algorithm(GRPC_COMPRESS_NONE);
}

Status unavailable(std::string message) { return Status{static_cast<int>(Code::Unavailable), std::move(message), std::nullopt}; }

Status closed_status(const ChannelImpl& ch) {
    return unavailable(fmt::format("transferd at {} is not reachable: the application is shutting down", ch.endpoint));
}

// A call the channel cannot take (closed, or no daemon to reach): refused before it is sent, with
// the channel's text.
Status not_ready(const Status& channel) {
    return Status{static_cast<int>(Code::Unknown), std::string(kNotReadyPrefix) + channel.message, std::nullopt};
}

// One call in flight on the channel, from its start to its end: counted, and ended by close()
// through the canceller it registers. Refused (`ok()` false) once the channel is closed. A monitor
// stream counts until its owner drops it: close() ends it and waits for the owner to let go, so no
// task is left parked on a call that the library ends after the runtime is gone.
class InFlight {
public:
    explicit InFlight(std::shared_ptr<ChannelImpl> ch) : ch_(std::move(ch)) {
        std::lock_guard lock(ch_->calls_m);
        if (ch_->closed) return;
        ok_ = true;
        ++ch_->in_flight;
        key_ = ch_->next_call++;
    }
    ~InFlight() {
        if (!ok_) return;
        {
            std::lock_guard lock(ch_->calls_m);
            ch_->cancellers.erase(key_);
            --ch_->in_flight;
        }
        ch_->calls_done.notify_all();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    bool ok() const { return ok_; }
    // How close() ends the call; run at once when the channel closed meanwhile.
    void set_canceller(std::function<void()> cancel) {
        {
            std::lock_guard lock(ch_->calls_m);
            if (!ch_->closed) {
                ch_->cancellers[key_] = std::move(cancel);
                return;
            }
        }
        cancel();
    }

private:
    std::shared_ptr<ChannelImpl> ch_;
    bool ok_ = false;
    std::uint64_t key_ = 0;
};

// Ends a wait for the channel: its waiters resume with the outcome.
void finish_wait(const std::shared_ptr<ReadyWait>& wait, std::optional<Status> failure) {
    core::executor::detail::WaitList::Woken woken;
    std::lock_guard lock(wait->m);
    if (wait->over) return;
    wait->over = true;
    wait->failure = std::move(failure);
    woken = wait->waiters.take_all();
}

// Waits until the channel is connected, at most its limit; one thread of the blocking pool waits
// for all the calls that arrive meanwhile. A daemon known to be unreachable (a wait found none, or
// its process exited) is not waited for: the call fails at once. Gives the status the call fails
// with (every refusal: Unknown, "Service was not ready: " and the channel's text), or nothing when
// the channel is ready.
core::executor::Task<std::optional<Status>> wait_ready(std::shared_ptr<ChannelImpl> ch) {
    if (ch->closed) co_return not_ready(closed_status(*ch));
    {
        std::lock_guard lock(ch->ready_m);
        if (ch->daemon_gone && ch->unreachable) co_return not_ready(unavailable(*ch->unreachable));
    }
    if (ch->channel->GetState(true) == GRPC_CHANNEL_READY) {
        std::lock_guard lock(ch->ready_m);
        ch->unreachable.reset();
        co_return std::nullopt;
    }
    std::shared_ptr<ReadyWait> wait;
    bool first = false;
    {
        std::lock_guard lock(ch->ready_m);
        if (ch->unreachable) co_return not_ready(unavailable(*ch->unreachable));
        if (!ch->ready_wait) {
            ch->ready_wait = std::make_shared<ReadyWait>();
            first = true;
        }
        wait = ch->ready_wait;
    }
    if (first) {
        auto job = [ch, wait] {
            using clock = std::chrono::steady_clock;
            // Short slices: the exit and the launcher's news of a dead daemon end the wait at once.
            constexpr auto kSlice = std::chrono::milliseconds(25);
            const auto deadline = clock::now() + ch->ready_limit;
            auto state = ch->channel->GetState(true);
            std::optional<Status> failure;
            while (state != GRPC_CHANNEL_READY) {
                if (ch->closed) {
                    failure = closed_status(*ch);
                    break;
                }
                {
                    std::lock_guard lock(ch->ready_m);
                    if (ch->unreachable) {
                        failure = unavailable(*ch->unreachable);
                        break;
                    }
                }
                const auto now = clock::now();
                if (now >= deadline) {
                    const auto seconds = std::chrono::duration<double>(ch->ready_limit).count();
                    failure = unavailable(fmt::format("transferd at {} is not reachable: no connection within {} s",
                                                      ch->endpoint, seconds));
                    break;
                }
                const auto slice = std::min<clock::duration>(deadline - now, kSlice);
                ch->channel->WaitForStateChange(state, std::chrono::system_clock::now() + slice);
                state = ch->channel->GetState(true);
            }
            {
                std::lock_guard lock(ch->ready_m);
                ch->ready_wait.reset();
                if (!failure) ch->unreachable.reset();
                else if (!ch->closed && !ch->unreachable) ch->unreachable = failure->message;
            }
            finish_wait(wait, std::move(failure));
        };
        core::executor::spawn_blocking(std::move(job)).detach();
    }
    auto ready = [wait] { return wait->over; };
    co_await wait->waiters.wait(wait, wait->m, std::move(ready));
    co_await core::executor::detail::throw_if_cancelled();
    std::lock_guard lock(wait->m);
    if (wait->failure) co_return not_ready(*wait->failure);
    co_return std::nullopt;
}

// The outcome of one unary call, handed from a gRPC thread to the awaiting task.
struct UnaryState {
    std::mutex m;
    std::optional<std::expected<std::string, Status>> result;
    core::executor::detail::WaitList waiters;
};

// One request, the replies read to the end; the first reply is the result. Written as a streaming
// call so that an answer without any message is told apart from one with an empty message. The
// call keeps itself alive until OnDone; a cancelled wait may still reach it to cancel it.
class UnaryCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
public:
    static std::shared_ptr<UnaryCall> run(ChannelImpl& ch, const char* method, const google::protobuf::Message& request,
                                          std::shared_ptr<UnaryState> state) {
        std::shared_ptr<UnaryCall> call(new UnaryCall(std::move(state)));
        call->self_ = call;
        call->request_ = to_buffer(request);
        ch.stub->PrepareBidiStreamingCall(&call->ctx_, std::string(kPrefix) + method, grpc::StubOptions(), call.get());
        call->StartWriteLast(&call->request_, grpc::WriteOptions());
        call->StartRead(&call->reply_);
        call->StartCall();
        return call;
    }

    void cancel() { ctx_.TryCancel(); }

    void OnReadDone(bool ok) override {
        if (!ok) return;
        if (!first_) first_ = to_bytes(reply_);
        reply_.Clear();
        StartRead(&reply_);
    }

    void OnDone(const grpc::Status& s) override {
        std::expected<std::string, Status> result;
        if (!s.ok()) result = std::unexpected(from_grpc(s));
        else if (!first_) result = std::unexpected(Status{13, "Missing response message.", std::nullopt});
        else result = std::move(*first_);
        auto st = state_;
        // The call (and its context) goes before the waiter learns the result: the waiter may drop
        // the last reference to the channel, which must never outlive a context of its own.
        self_.reset();
        core::executor::detail::WaitList::Woken woken;
        std::lock_guard lock(st->m);
        st->result = std::move(result);
        woken = st->waiters.take_all();
    }

private:
    explicit UnaryCall(std::shared_ptr<UnaryState> state) : state_(std::move(state)) { prepare_context(ctx_); }
    grpc::ClientContext ctx_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    std::optional<std::string> first_;
    std::shared_ptr<UnaryState> state_;
    std::shared_ptr<UnaryCall> self_;
};

// The peer check (behind `authenticate`, which has its own limit) does not wait for the channel.
enum class Wait { ForChannel, No };

template <typename Resp, typename Req>
core::executor::Task<std::expected<Resp, Status>> unary(std::shared_ptr<ChannelImpl> ch, const char* method, Req request,
                                                        Wait wait) {
    InFlight counted(ch);
    if (!counted.ok()) co_return std::unexpected(not_ready(closed_status(*ch)));
    if (wait == Wait::ForChannel) {
        auto failed = co_await wait_ready(ch);
        if (failed) co_return std::unexpected(std::move(*failed));
    }
    auto st = std::make_shared<UnaryState>();
    std::weak_ptr<UnaryCall> call = UnaryCall::run(*ch, method, request, st);
    counted.set_canceller([call] {
        if (auto c = call.lock()) c->cancel();
    });
    auto ready = [st] { return st->result.has_value(); };
    // Cancelling the task cancels the call; gRPC then ends it at once, and the task goes on as
    // cancelled once the call is gone.
    auto cancel = [call] {
        auto c = call.lock();
        if (c) c->cancel();
        return static_cast<bool>(c);
    };
    co_await st->waiters.wait(st, st->m, std::move(ready), std::move(cancel));
    co_await core::executor::detail::throw_if_cancelled();
    std::expected<std::string, Status> raw;
    {
        std::lock_guard lock(st->m);
        raw = std::move(*st->result);
    }
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    co_return wire::decode<Resp>(*raw);
}

// The same with plain records on both sides.
template <typename ApiResp, typename Resp, typename ApiReq>
core::executor::Task<std::expected<Resp, Status>> plain_unary(std::shared_ptr<ChannelImpl> ch, const char* method,
                                                              ApiReq request, Wait wait = Wait::ForChannel) {
    auto reply = co_await unary<ApiResp>(std::move(ch), method, std::move(request), wait);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return convert::from_api<Resp>(*reply);
}

class MonitorCall;

}  // namespace

namespace api = ::transferd::api;

namespace convert {
void mismatch(const google::protobuf::Descriptor& d, std::size_t index, std::string_view why) {
    core::executor::fatal(fmt::format("daemon record {} member {}: {}", d.name(), index, why));
}
}  // namespace convert

namespace {

// Messages read ahead of the stream's owner: the next read starts as soon as one arrives, so the
// daemon's messages keep coming while the owner handles the earlier ones (and the owner takes
// several per wake-up), up to this many waiting.
constexpr std::size_t kReadAhead = 64;

// The messages read ahead, in slots made once per stream: a decoded message takes several KB, and
// allocating and freeing each one made the allocator hand a full read-ahead's memory back to the
// system and fault it in again, over and over.
class ItemRing {
public:
    explicit ItemRing(std::size_t capacity) : slots_(capacity) {}
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    template <class V>
    void emplace_back(V&& value) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) % slots_.size()].emplace(std::forward<V>(value));
        ++count_;
    }
    StreamItem take_front() {
        auto& slot = slots_[head_];
        StreamItem out = std::move(*slot);
        slot.reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return out;
    }
    void clear() {
        while (count_ > 0) take_front();
    }

private:
    void grow() {
        std::vector<std::optional<StreamItem>> bigger(slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(bigger);
        head_ = 0;
    }
    std::vector<std::optional<StreamItem>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace

struct MonitorStream::State {
    std::mutex m;
    ItemRing items{kReadAhead + 2};  // the read-ahead, an error item and the end
    bool opened = false;               // headers arrived, or the call ended
    std::optional<Status> open_error;  // the call failed before the stream began
    bool ended = false;                // nothing more will be queued
    bool read_pending = false;
    bool hold_released = false;
    MonitorCall* call = nullptr;       // valid while the hold is kept
    core::executor::detail::WaitList waiters;
    // Set by the exit's close(): the status the stream ends with instead of the library's CANCELLED.
    std::optional<Status> closed_by_exit;
    // The stream's place among the channel's calls in flight (an InFlight); held for the owner, and
    // released only when the owner drops the stream.
    std::shared_ptr<void> counted;

    // Gives up the hold on the call; must be called without the lock.
    void release_hold();
    // Cancels the call and gives up the hold; must be called without the lock. True while the call
    // has not ended yet (its end will wake the waiters).
    bool cancel_call();
    // Waits until something changes (an item, the opening, the end); starts a read when needed.
    // A cancelled wait cancels the call.
    static core::executor::Task<void> wait_change(std::shared_ptr<State> self, bool want_read);
    // Under the lock: the call to start the next read on when none is under way and the stream still
    // runs (with a hold taken, dropped by start_read), else null.
    MonitorCall* claim_read();
    static void start_read(MonitorCall* call);
};

namespace {

class MonitorCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
public:
    MonitorCall(ChannelImpl& ch, const google::protobuf::Message& request, std::shared_ptr<MonitorStream::State> st)
        : state_(std::move(st)) {
        prepare_context(ctx_);
        request_ = to_buffer(request);
        state_->call = this;
        ch.stub->PrepareBidiStreamingCall(&ctx_, std::string(kPrefix) + "MonitorTransfers", grpc::StubOptions(), this);
        AddHold();
        StartWriteLast(&request_, grpc::WriteOptions());
        StartCall();
    }

    void read() { StartRead(&reply_); }
    void cancel() { ctx_.TryCancel(); }
    void drop_hold() { RemoveHold(); }
    void add_hold() { AddHold(); }

    void OnReadInitialMetadataDone(bool ok) override {
        if (!ok) {
            // The call failed (or closed without headers): its status comes with OnDone.
            state_->release_hold();
            return;
        }
        core::executor::detail::WaitList::Woken woken;
        std::lock_guard lock(state_->m);
        state_->opened = true;
        woken = state_->waiters.take_all();
    }

    void OnReadDone(bool ok) override {
        bool release = false;
        bool read_on = false;
        core::executor::detail::WaitList::Woken woken;
        // Decoded before the lock: the monitor task takes items under it meanwhile, and a reader
        // left waiting for the lock costs a wake-up per message.
        std::optional<StreamItem> item;
        if (ok) {
            auto decoded = wire::decode<api::TransferResponse>(to_bytes(reply_));
            reply_.Clear();
            if (decoded) item.emplace(convert::from_api<msg::TransferResponse>(*decoded));
            else item.emplace(std::unexpected(std::move(decoded.error())));
        }
        {
        std::lock_guard lock(state_->m);
        state_->read_pending = false;
        if (!ok) {
            release = true;
        } else {
            if (*item) {
                state_->items.emplace_back(std::move(*item));
                // Read on at once, while this callback runs (the call cannot end before it returns).
                if (state_->items.size() < kReadAhead && !state_->ended && !state_->hold_released && state_->call) {
                    state_->read_pending = true;
                    read_on = true;
                }
            } else {
                state_->items.emplace_back(std::move(*item));
                state_->ended = true;
                ctx_.TryCancel();
                release = true;
            }
        }
        woken = state_->waiters.take_all();
        }
        if (read_on) StartRead(&reply_);
        woken.resume();
        if (release) state_->release_hold();
    }

    void OnDone(const grpc::Status& s) override {
        auto st = state_;
        {
            std::lock_guard lock(st->m);
            st->call = nullptr;
            auto failure = [&] { return st->closed_by_exit ? *st->closed_by_exit : from_grpc(s); };
            if (!st->opened) {
                st->opened = true;
                if (!s.ok()) st->open_error = failure();
            } else if (!st->ended && !s.ok()) {
                st->items.emplace_back(std::unexpected(failure()));
            }
            st->ended = true;
        }
        // The call goes before the waiters resume (they may drop the channel).
        delete this;
        core::executor::detail::WaitList::Woken woken;
        std::lock_guard lock(st->m);
        woken = st->waiters.take_all();
    }

private:
    grpc::ClientContext ctx_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    std::shared_ptr<MonitorStream::State> state_;
};

}  // namespace

void MonitorStream::State::release_hold() {
    MonitorCall* c = nullptr;
    {
        std::lock_guard lock(m);
        if (hold_released || !call) return;
        hold_released = true;
        c = call;
    }
    c->drop_hold();
}

namespace {

// Ends the stream's call from any thread; with `why`, the stream ends with that status.
void cancel_stream(const std::weak_ptr<MonitorStream::State>& weak, std::optional<Status> why) {
    auto st = weak.lock();
    if (!st) return;
    MonitorCall* c = nullptr;
    {
        std::lock_guard lock(st->m);
        if (why && !st->closed_by_exit) st->closed_by_exit = std::move(why);
        if (!st->call || st->hold_released) return;
        c = st->call;
        c->add_hold();  // keeps the call alive through the cancel
    }
    c->cancel();
    c->drop_hold();
}

}  // namespace

std::function<void()> MonitorStream::canceller() const {
    std::weak_ptr<State> weak = state_;
    return [weak] { cancel_stream(weak, std::nullopt); };
}

bool MonitorStream::State::cancel_call() {
    MonitorCall* c = nullptr;
    {
        std::lock_guard lock(m);
        if (!hold_released && call) {
            hold_released = true;  // ours now: the call cannot finish before drop_hold
            c = call;
        }
    }
    if (c) {
        c->cancel();
        c->drop_hold();
    }
    // Whoever holds the call will see it end: OnDone wakes the waiters.
    std::lock_guard lock(m);
    return call != nullptr;
}

MonitorCall* MonitorStream::State::claim_read() {
    if (read_pending || !call || hold_released || ended) return nullptr;
    read_pending = true;
    // Keeps the call alive until the read is under way, whoever drops the main hold.
    call->add_hold();
    return call;
}

void MonitorStream::State::start_read(MonitorCall* call) {
    if (!call) return;
    call->read();
    call->drop_hold();
}

core::executor::Task<void> MonitorStream::State::wait_change(std::shared_ptr<State> self, bool want_read) {
    MonitorCall* reader = nullptr;
    {
        std::lock_guard lock(self->m);
        bool ready = want_read ? (!self->items.empty() || self->ended) : self->opened;
        if (!ready && want_read) reader = self->claim_read();
    }
    start_read(reader);
    State* raw = self.get();
    auto ready = [raw, want_read] { return want_read ? (!raw->items.empty() || raw->ended) : raw->opened; };
    auto cancel = [raw] { return raw->cancel_call(); };
    co_await self->waiters.wait(self, self->m, std::move(ready), std::move(cancel));
    co_await core::executor::detail::throw_if_cancelled();
}

MonitorStream::MonitorStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
MonitorStream::MonitorStream(MonitorStream&&) noexcept = default;
MonitorStream& MonitorStream::operator=(MonitorStream&& other) noexcept {
    if (this != &other) {
        MonitorStream old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

MonitorStream::~MonitorStream() {
    if (!state_) return;
    std::shared_ptr<void> counted;
    {
        std::lock_guard lock(state_->m);
        state_->ended = true;
        counted = std::move(state_->counted);
    }
    state_->cancel_call();
    // The owner has let go: the channel's close() no longer waits for this stream.
    counted.reset();
}

MonitorStream::Polled MonitorStream::poll() {
    std::unique_lock lock(state_->m);
    if (!state_->items.empty()) {
        Polled out{true, state_->items.take_front()};
        if (!*out.item) {
            state_->items.clear();
            state_->ended = true;
        }
        // Room again after a full read-ahead: reading goes on while this item is handled.
        MonitorCall* reader = state_->claim_read();
        lock.unlock();
        State::start_read(reader);
        return out;
    }
    return Polled{state_->ended, std::nullopt};
}

core::executor::Task<std::optional<StreamItem>> MonitorStream::next() {
    for (;;) {
        auto polled = poll();
        if (polled.ready) co_return std::move(polled.item);
        co_await State::wait_change(state_, true);
    }
}

namespace {

// One channel that has made a callback call, kept for the life of the process (see
// callback_queue.hpp): the last release of a channel often happens on one of the queue's own
// threads, and the next channel may start a new queue while the old one is still being torn down.
struct KeptUpCall {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
};

}  // namespace

// The kept-up call's root, never freed: a leak check sees the call (and what gRPC hangs on it) as
// still reachable, not lost. A global of external linkage, so no optimiser drops the store of a
// pointer that is never read.
void* kept_up_call_root = nullptr;

void keep_callback_queue_up() {
    static KeptUpCall* const kept = [] {
        auto* k = new KeptUpCall;
        k->channel = grpc::CreateChannel("ipv4:127.0.0.1:1", grpc::InsecureChannelCredentials());
        k->stub = std::make_unique<grpc::GenericStub>(k->channel);
        k->context.set_deadline(std::chrono::system_clock::now());  // ends at once; nothing is sent
        grpc::Slice empty(std::string{});
        k->request = grpc::ByteBuffer(&empty, 1);
        k->stub->UnaryCall(&k->context, "/keep.Up/Call", grpc::StubOptions(), &k->request, &k->response,
                           [](grpc::Status) {});
        kept_up_call_root = k;
        return k;
    }();
    (void)kept;
}

std::expected<TransferServiceClient, foundation::Error> TransferServiceClient::connect_lazy(const std::string& endpoint,
                                                                                             std::chrono::milliseconds ready_limit) {
    constexpr std::string_view scheme = "grpc://";
    std::string_view rest = endpoint;
    if (!rest.starts_with(scheme)) return std::unexpected(foundation::Error("invalid URI: unsupported scheme"));
    rest.remove_prefix(scheme.size());
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(foundation::Error("invalid URI: missing port"));
    std::string host(rest.substr(0, colon));
    std::string_view port_text = rest.substr(colon + 1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    in_addr addr{};
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
        return std::unexpected(foundation::Error("invalid URI: invalid port"));
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1)
        return std::unexpected(foundation::Error("invalid URI: invalid IPv4 address"));

    keep_callback_queue_up();
    grpc::ChannelArguments args;
    // No retries of the library's own, and no compressed answers asked for.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
    // A daemon on this machine that is still starting: try again soon, not after seconds.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // GRPC_ARG_MIN_RECONNECT_BACKOFF_MS is left alone: the library takes it as the time one connection
    // attempt may take (20 s by default). A refused connection fails at once whatever it is, while a
    // daemon on a loaded machine can take long to answer one it accepted; 100 ms failed the peer check,
    // which does not wait for the channel.
    auto impl = std::make_shared<ChannelImpl>();
    impl->endpoint = endpoint;
    impl->ready_limit = ready_limit;
    impl->channel = grpc::CreateCustomChannel(fmt::format("ipv4:{}:{}", host, port),
                                              grpc::InsecureChannelCredentials(), args);
    impl->stub = std::make_unique<grpc::GenericStub>(impl->channel);
    return TransferServiceClient(std::move(impl));
}

const std::string& TransferServiceClient::endpoint() const { return channel_->endpoint; }

void TransferServiceClient::daemon_started() const {
    std::lock_guard lock(channel_->ready_m);
    channel_->unreachable.reset();
    channel_->daemon_gone = false;
}

void TransferServiceClient::daemon_exited(const std::string& why) const {
    std::lock_guard lock(channel_->ready_m);
    channel_->unreachable = fmt::format("transferd at {} is not reachable: {}", channel_->endpoint, why);
    channel_->daemon_gone = true;
}

void TransferServiceClient::close(std::chrono::milliseconds limit) const {
    auto ch = channel_;
    std::vector<std::function<void()>> cancel;
    {
        std::lock_guard lock(ch->calls_m);
        if (ch->closed.exchange(true)) return;
        for (auto& [key, c] : ch->cancellers) cancel.push_back(std::move(c));
        ch->cancellers.clear();
    }
    std::shared_ptr<ReadyWait> wait;
    {
        std::lock_guard lock(ch->ready_m);
        wait = ch->ready_wait;
    }
    if (wait) finish_wait(wait, closed_status(*ch));
    for (auto& c : cancel) c();
    // The calls end on the runtime's workers; a thread that may block waits for them (bounded).
    std::unique_lock lock(ch->calls_m);
    ch->calls_done.wait_for(lock, limit, [&] { return ch->in_flight == 0; });
}

std::size_t TransferServiceClient::calls_in_flight() const {
    std::lock_guard lock(channel_->calls_m);
    return channel_->in_flight;
}

TransferServiceClient::Result<msg::StartTransferResponse>
TransferServiceClient::start_transfer(msg::StartTransferRequest request) const {
    return plain_unary<api::StartTransferResponse, msg::StartTransferResponse>(
        channel_, "StartTransfer", convert::to_api<api::StartTransferRequest>(request));
}
TransferServiceClient::Result<msg::StopTransferResponse>
TransferServiceClient::stop_transfer(msg::StopTransferRequest request) const {
    return plain_unary<api::StopTransferResponse, msg::StopTransferResponse>(
        channel_, "StopTransfer", convert::to_api<api::StopTransferRequest>(request));
}
TransferServiceClient::Result<msg::TransferModificationResponse>
TransferServiceClient::modify_transfer(msg::TransferModificationRequest request) const {
    return plain_unary<api::TransferModificationResponse, msg::TransferModificationResponse>(
        channel_, "ModifyTransfer", convert::to_api<api::TransferModificationRequest>(request));
}
TransferServiceClient::Result<msg::PeerCheckResponse>
TransferServiceClient::is_peer_reachable(msg::PeerCheckRequest request) const {
    return plain_unary<api::PeerCheckResponse, msg::PeerCheckResponse>(
        channel_, "IsPeerReachable", convert::to_api<api::PeerCheckRequest>(request), Wait::No);
}

TransferServiceClient::Result<MonitorStream>
TransferServiceClient::monitor_transfers(msg::MonitorTransfersRequest request) const {
    // The channel is held here: the client itself may go while the call waits.
    std::shared_ptr<ChannelImpl> ch = channel_;
    auto counted = std::make_shared<InFlight>(ch);
    if (!counted->ok()) co_return std::unexpected(not_ready(closed_status(*ch)));
    auto failed = co_await wait_ready(ch);
    if (failed) co_return std::unexpected(std::move(*failed));
    auto st = std::make_shared<MonitorStream::State>();
    new MonitorCall(*ch, convert::to_api<api::MonitorTransfersRequest>(request), st);
    MonitorStream stream(st);
    // The exit ends the stream, its opening as well as the stream handed over, and the stream
    // stays counted until its owner drops it.
    std::weak_ptr<MonitorStream::State> weak = st;
    counted->set_canceller([weak, why = closed_status(*ch)] { cancel_stream(weak, why); });
    {
        std::lock_guard lock(st->m);
        st->counted = std::move(counted);
    }
    co_await MonitorStream::State::wait_change(st, false);
    std::optional<Status> err;
    {
        std::lock_guard lock(st->m);
        err = st->open_error;
    }
    if (err) co_return std::unexpected(std::move(*err));
    co_return stream;
}

}  // namespace transferd
