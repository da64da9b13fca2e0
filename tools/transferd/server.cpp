// The gRPC side of the stand-in: a generic callback service, so that scripted answers can break the
// rules on purpose (no message, a message followed by an error status, raw bytes, oversized messages).
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "standin.hpp"

namespace standin {

namespace {

// Answers every gRPC call through one generic reactor type that deals in raw bytes, so a reply
// need not be a valid message. Service creates a Call per request; it reads one message, then
// moves to a detached thread where handle journals the request, takes the next scripted reply and
// either plays it or asks the engine. That thread blocks on a condition variable until gRPC's
// completion callbacks report each write. Each path must end in one Finish, after which OnDone may
// delete the Call at any moment, so nothing may touch its members afterwards.
std::string to_bytes(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Dump(&slices).ok()) return out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

// A missing code becomes 2, gRPC's UNKNOWN, so an empty object still produces an error status.
grpc::Status status_of(const json& j) {
    return grpc::Status(static_cast<grpc::StatusCode>(j.value("code", 2)), j.value("message", std::string()));
}

void fill_error(api::Error* e, const json& j) {
    e->set_code(j.value("code", 0));
    e->set_description(j.value("description", std::string()));
}

// One call, handled on a thread of its own with blocking writes.
class Call final : public grpc::ServerGenericBidiReactor {
public:
    Call(grpc::GenericCallbackServerContext* ctx, Engine& engine, Scenario& scenario, Journal& journal)
        : ctx_(ctx), engine_(engine), scenario_(scenario), journal_(journal) {
        // Starts the only read of the call. Its completion, OnReadDone, sets everything else
        // going.
        StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
        // ok is false when no message arrived, for instance because the client closed its side
        // first. No thread exists yet, so the call is finished right here.
        if (!ok) {
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, "missing request message"));
            return;
        }
        std::string method = ctx_->method();
        std::string bytes = to_bytes(in_);
        // gRPC's callback threads must not be blocked, while handle sleeps and waits for write
        // completions that those same threads deliver. The method and bytes are moved into the
        // thread's closure, so they stay valid even after the Call is deleted.
        std::thread([this, method = std::move(method), bytes = std::move(bytes)] { handle(method, bytes); }).detach();
    }
    // Serves single writes, batches and headers alike. In a batch of three, the first two
    // completions move batch_at_ to 1 and 2 and start the next write; the third moves it to 3 and
    // falls through to wake the waiting thread. A failed write falls through at once, leaving the
    // rest of the batch unsent.
    void OnWriteDone(bool ok) override {
        if (ok && batch_ && ++batch_at_ < batch_->size()) {
            start_batch_write();
            return;
        }
        std::lock_guard lock(m_);
        write_done_ = true;
        write_ok_ = ok;
        cv_.notify_all();
    }
    // Headers share the write flags, which works because only one operation is outstanding at a
    // time and no batch is active when they are sent.
    void OnSendInitialMetadataDone(bool ok) override { OnWriteDone(ok); }
    void OnCancel() override {
        // Setting the flag under the lock closes the gap between a waiter's check of cancelled_
        // and its going to sleep; otherwise hold_until_cancelled could miss the notification.
        std::lock_guard lock(m_);
        cancelled_ = true;
        cv_.notify_all();
    }
    // The last callback gRPC makes on a reactor. CreateReactor allocated the object with new and
    // nobody else deletes it.
    void OnDone() override { delete this; }

private:
    // Sends one message and blocks until it completes; false means the stream can take no more. It
    // must not run on a gRPC callback thread, and the caller still has to finish the call after a
    // failure.
    bool write(const std::string& bytes) {
        grpc::Slice slice(bytes);
        out_ = grpc::ByteBuffer(&slice, 1);
        {
            std::lock_guard lock(m_);
            // Reset before StartWrite, because the completion may run on another thread before
            // StartWrite returns. Resetting later could erase its signal and leave the wait below
            // without an end.
            write_done_ = false;
        }
        StartWrite(&out_);
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return write_done_; });
        return write_ok_;
    }
    bool send_headers() {
        {
            std::lock_guard lock(m_);
            write_done_ = false;
        }
        // Sends the headers on their own, so a client sees the stream open even while there is no
        // message yet.
        StartSendInitialMetadata();
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return write_done_; });
        return write_ok_;
    }
    void finish(const grpc::Status& s) { Finish(s); }

    // On failure the call is already finished, so the caller must return at once.
    template <typename Req>
    bool parse(const std::string& bytes, Req& req) {
        if (req.ParseFromString(bytes)) return true;
        finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "undecodable request"));
        return false;
    }

    // "never_answer": holds the call until the client cancels it, then notes the cancellation in
    // the journal (method "<name> cancelled").
    void hold_until_cancelled(const std::string& short_name) {
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return cancelled_.load(); });
        }
        // Recorded before finish, since the object may be gone once the call is finished.
        journal_.record(short_name + " cancelled", "");
        finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled by the client"));
    }

    // "until_file": the answer waits until a test made that file (or the client gave up), so a test
    // can look at the client's state while the daemon has not answered, however slow the machine.
    void wait_for_file(const std::string& path) {
        // Ends on whichever comes first: the file, a cancellation or two minutes. The caller isn't
        // told which, so after a timeout the answer goes out as if the file had appeared.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        std::error_code ec;
        while (!std::filesystem::exists(path, ec) && !cancelled_.load() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // A scripted reply: returns true when it answered the call.
    bool scripted(const std::string& short_name, const json& reply, const std::function<std::string(const json&)>& build) {
        // Leaves the answer to the engine. Any delay_ms or until_file was already applied in
        // handle, so {"default": true, "delay_ms": 500} gives the real answer half a second late.
        if (reply.value("default", false)) return false;
        if (reply.value("never_answer", false)) {
            hold_until_cancelled(short_name);
            return true;
        }
        // The checks run in order of precedence: a status wins over no_message, and both win over
        // a message body.
        if (reply.contains("status")) {
            finish(status_of(reply["status"]));
            return true;
        }
        if (reply.value("no_message", false)) {
            finish(grpc::Status::OK);
            return true;
        }
        // raw_hex goes out unchecked in place of a built message, so it can hold bytes the client
        // cannot decode. build runs only when no earlier case applied.
        std::string bytes = reply.contains("raw_hex") ? from_hex(reply["raw_hex"].get<std::string>()) : build(reply);
        write(bytes);
        // then_status follows the message, which lets a reply deliver a body and still end in an
        // error.
        finish(reply.contains("then_status") ? status_of(reply["then_status"]) : grpc::Status::OK);
        return true;
    }

    void handle(const std::string& method, const std::string& bytes) {
        const std::string prefix = "/transferd.api.TransferService/";
        // rfind with position 0 tests only the start of the string.
        // "/transferd.api.TransferService/StopTransfer" leaves "StopTransfer"; a method of another
        // service is refused without a journal line or a used reply.
        if (method.rfind(prefix, 0) != 0) {
            finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
            return;
        }
        const std::string name = method.substr(prefix.size());
        journal_.record(name, bytes);
        // The reply is consumed before the request is decoded, so an undecodable request uses one
        // up too.
        auto reply = scenario_.next_reply(name);
        if (reply && reply->contains("delay_ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds(reply->at("delay_ms").get<int>()));
        if (reply && reply->contains("until_file")) wait_for_file(reply->at("until_file").get<std::string>());
        // "monitor_gate": a busy daemon that answers no monitor until that file exists (then all of them,
        // each finding the transfer the identifier names at that moment).
        if (name == "MonitorTransfers")
            if (auto gate = scenario_.document().find("monitor_gate"); gate != scenario_.document().end() && gate->is_string())
                wait_for_file(gate->get<std::string>());

        if (name == "StartTransfer") {
            api::StartTransferRequest req;
            // Decoding comes first in every branch, so a malformed request gets INVALID_ARGUMENT
            // even when a reply is scripted for it.
            if (!parse(bytes, req)) return;
            if (reply && scripted(name, *reply, [&](const json& r) {
                    api::StartTransferResponse resp;
                    resp.set_api_version("1");
                    resp.set_status(r.value("daemon_status", 1));
                    if (r.contains("error")) fill_error(resp.mutable_error(), r["error"]);
                    return resp.SerializeAsString();
                }))
                return;
            write(engine_.start(req).SerializeAsString());
            finish(grpc::Status::OK);
        } else if (name == "StopTransfer") {
            api::StopTransferRequest req;
            if (!parse(bytes, req)) return;
            if (reply && scripted(name, *reply, [&](const json& r) {
                    api::StopTransferResponse resp;
                    resp.set_api_version("1");
                    // Without stop_results the response carries no results, whatever identifiers
                    // the request named.
                    for (const auto& e : r.value("stop_results", json::array())) {
                        auto* info = resp.add_stop_result();
                        info->set_transfer_id(e.value("transfer_id", std::string()));
                        info->set_stopped(e.value("stopped", false));
                        if (e.contains("error")) fill_error(info->mutable_error(), e["error"]);
                    }
                    return resp.SerializeAsString();
                }))
                return;
            write(engine_.stop(req).SerializeAsString());
            finish(grpc::Status::OK);
        } else if (name == "ModifyTransfer") {
            api::TransferModificationRequest req;
            if (!parse(bytes, req)) return;
            if (reply && scripted(name, *reply, [&](const json& r) {
                    api::TransferModificationResponse resp;
                    resp.set_api_version("1");
                    resp.set_status(r.value("daemon_status", 2));
                    if (r.contains("error")) fill_error(resp.mutable_error(), r["error"]);
                    return resp.SerializeAsString();
                }))
                return;
            write(engine_.modify(req).SerializeAsString());
            finish(grpc::Status::OK);
        } else if (name == "IsPeerReachable") {
            api::PeerCheckRequest req;
            if (!parse(bytes, req)) return;
            if (reply && scripted(name, *reply, [&](const json& r) {
                    api::PeerCheckResponse resp;
                    resp.set_api_version("1");
                    resp.set_reachable(r.value("reachable", false));
                    if (r.contains("error")) fill_error(resp.mutable_error(), r["error"]);
                    return resp.SerializeAsString();
                }))
                return;
            write(engine_.peer_check(req).SerializeAsString());
            finish(grpc::Status::OK);
        } else if (name == "MonitorTransfers") {
            api::MonitorTransfersRequest req;
            if (!parse(bytes, req)) return;
            // Monitors bypass scripted because their answer is a stream. Here never_answer is
            // tested before default, the reverse of scripted, and the call is held without sending
            // headers.
            if (reply && reply->value("never_answer", false)) {
                hold_until_cancelled(name);
                return;
            }
            if (reply && !reply->value("default", false)) {
                monitor_scripted(*reply);
                return;
            }
            monitor(req);
        } else {
            finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
        }
    }

    void monitor_scripted(const json& reply) {
        // A bare status ends the call before any headers are sent explicitly, unlike then_status,
        // which comes after the messages.
        if (reply.contains("status")) {
            finish(status_of(reply["status"]));
            return;
        }
        send_headers();
        for (const auto& m : reply.value("messages", json::array())) {
            // {"until_file":path} among the messages: the later ones wait until that file exists.
            if (m.contains("until_file")) {
                wait_for_file(m["until_file"].get<std::string>());
                // wait_for_file also returns on cancellation, when further messages would have no
                // reader.
                if (cancelled_.load()) break;
                continue;
            }
            std::string bytes;
            if (m.contains("raw_hex")) {
                bytes = from_hex(m["raw_hex"].get<std::string>());
            } else {
                api::TransferResponse r;
                r.set_transfer_id(m.value("transfer_id", std::string()));
                r.set_status(m.value("status", 0));
                r.set_transfer_event(m.value("transfer_event", 0));
                if (m.contains("message")) r.set_message(m["message"].get<std::string>());
                // Set after message, so oversize_bytes replaces the text when both are given. A
                // value of 5000000 makes a message of that many 'x' characters, enough to pass
                // gRPC's default 4 MB receive limit.
                if (m.contains("oversize_bytes")) r.set_message(std::string(m["oversize_bytes"].get<std::size_t>(), 'x'));
                if (m.contains("file_info")) {
                    const auto& f = m["file_info"];
                    r.mutable_file_info()->set_path(f.value("path", std::string()));
                    r.mutable_file_info()->set_bytes_written(f.value("bytes_written", std::uint64_t{0}));
                    r.mutable_file_info()->set_size(f.value("size", std::uint64_t{0}));
                }
                if (m.contains("error")) fill_error(r.mutable_error(), m["error"]);
                bytes = r.SerializeAsString();
            }
            // A failed write stops the messages but still reaches the code below, because the call
            // has to be finished either way.
            if (!write(bytes)) break;
        }
        // Keeps the stream open after its last message until the client cancels; then_status is
        // ignored in that case.
        if (reply.value("then_hold", false)) {
            hold_until_cancelled("MonitorTransfers");
            return;
        }
        finish(reply.contains("then_status") ? status_of(reply["then_status"]) : grpc::Status::OK);
    }

    void monitor(const api::MonitorTransfersRequest& req) {
        if (req.transfer_ids_size() != 1) {
            finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "exactly one transfer id expected"));
            return;
        }
        // The transfer is looked up once, and t is used for the rest of the stream.
        auto t = engine_.find(req.transfer_ids(0));
        if (!t) {
            finish(grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("Transfer not found: {}", req.transfer_ids(0))));
            return;
        }
        send_headers();
        std::size_t next = 0;  // the first message of the history not yet looked at
        std::vector<std::string> batch;
        for (;;) {
            bool finished;
            batch.clear();
            {
                std::unique_lock lock(t->m);
                // OnCancel signals the call's own cv_ and not the transfer's, so the 200 ms
                // timeout is what makes a quiet monitor notice a cancellation.
                t->cv.wait_for(lock, std::chrono::milliseconds(200),
                               [&] { return t->history.size() > next || t->finished || cancelled_.load(); });
                // Messages are copied so that the transfer's lock is released before the slow
                // network write. Empty history entries are skipped, yet next still moves past
                // them, and they don't count towards the batch size.
                for (; next < t->history.size() && batch.size() < kBatch; ++next)
                    if (!t->history[next].empty()) batch.push_back(t->history[next]);
                // Finished only once the history is used up as well. With 600 non-empty entries in
                // a finished transfer, the batches are 256, 256 and 88, and only the third sets
                // this.
                finished = t->finished && next == t->history.size();
            }
            if (!write_batch(batch) || cancelled_) {
                finish(grpc::Status(grpc::StatusCode::CANCELLED, "monitor cancelled"));
                return;
            }
            // Tested after the write, so the last batch reaches the stream before the OK status.
            if (finished) break;
        }
        finish(grpc::Status::OK);
    }

    // Writes the messages in order; each next write starts from the completion of the one before
    // (no thread switch per message), and all but the last may be held back and sent together.
    bool write_batch(const std::vector<std::string>& batch) {
        // With nothing to write no completion would come, and the wait below would never end. This
        // is the usual case after a timeout.
        if (batch.empty()) return true;
        {
            std::lock_guard lock(m_);
            write_done_ = false;
            // Points at the caller's vector, which must stay unchanged until this method returns.
            // Set before the first write, so its completion already finds the batch.
            batch_ = &batch;
            batch_at_ = 0;
        }
        start_batch_write();
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return write_done_; });
        // Cleared so that the completion of a later single write isn't taken for part of this
        // batch.
        batch_ = nullptr;
        return write_ok_;
    }
    void start_batch_write() {
        // Runs on the monitor thread for the first message and on a callback thread for the
        // others. out_ can be reused because the write before it has completed.
        grpc::Slice slice((*batch_)[batch_at_]);
        out_ = grpc::ByteBuffer(&slice, 1);
        grpc::WriteOptions options;
        // The hint lets gRPC hold a message back. The last one goes without it, so that the batch
        // is flushed; in a batch of three, messages 0 and 1 carry the hint.
        if (batch_at_ + 1 < batch_->size()) options.set_buffer_hint();
        StartWrite(&out_, options);
    }

    grpc::GenericCallbackServerContext* ctx_;
    Engine& engine_;
    Scenario& scenario_;
    Journal& journal_;
    grpc::ByteBuffer in_;
    // A member and not a local, as gRPC needs the buffer until the write completes.
    grpc::ByteBuffer out_;
    // Guards write_done_ and write_ok_ and pairs with cv_. It is never held while an operation is
    // started.
    std::mutex m_;
    std::condition_variable cv_;
    bool write_done_ = false;
    bool write_ok_ = false;
    // Atomic because the file polling and monitor loops read it without holding m_.
    std::atomic<bool> cancelled_{false};
    // The batch being written by write_batch (set before its first write, read by the completions).
    static constexpr std::size_t kBatch = 256;
    const std::vector<std::string>* batch_ = nullptr;
    std::size_t batch_at_ = 0;
};

// One instance serves all calls, so the engine, scenario and journal it refers to must outlive the
// server.
class Service final : public grpc::CallbackGenericService {
public:
    Service(Engine& e, Scenario& s, Journal& j) : engine_(e), scenario_(s), journal_(j) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
        return new Call(ctx, engine_, scenario_, journal_);
    }

private:
    Engine& engine_;
    Scenario& scenario_;
    Journal& journal_;
};

}  // namespace

int serve(const Settings& settings, Engine& engine, Scenario& scenario, Journal& journal) {
    // Declared before the server, so it is destroyed after it.
    Service service(engine, scenario, journal);
    grpc::ServerBuilder builder;
    // Receives the port actually bound, which differs from the setting when that is 0. It stays 0
    // when binding fails, hence the second test below.
    int bound = 0;
    builder.AddListeningPort(fmt::format("{}:{}", settings.address, settings.port), grpc::InsecureServerCredentials(), &bound);
    builder.RegisterCallbackGenericService(&service);
    auto server = builder.BuildAndStart();
    if (!server || bound == 0) {
        fmt::print(stderr, "transferd: cannot listen on {}:{}\n", settings.address, settings.port);
        return 1;
    }
    // Blocks until the server is shut down; calls are handled on other threads meanwhile.
    server->Wait();
    return 0;
}

}  // namespace standin
