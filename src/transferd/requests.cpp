/*
 * Turns settings and identifiers into daemon messages, and runs the start, stop and rate change
 * requests as coroutines. Each request builds its message, awaits the client, and folds two
 * sources of failure into one TransferServiceError: a call that failed, and a reply that carries
 * an error. The outcome is logged inside the request's span before it is returned.
 * start_failure_text later turns such an error into the wording for a transfer record.
 */
#include "transferd/requests.hpp"

#include <fmt/format.h>

#include "foundation/utf8.hpp"
#include "telemetry/telemetry.hpp"

namespace transferd {

namespace {
constexpr const char* kTarget = "transfer_manager::transfer";

}  // namespace

// The match is exact and case-sensitive, so "Debug" gives 0.
std::uint8_t debug_level_for(std::string_view level_name) {
    if (level_name == "debug") return 1;
    if (level_name == "trace") return 2;
    return 0;
}

std::string serialize_modify_spec(const ModifyTransferSpec& spec) {
    std::string out;
    // Enough for one allocation: 20 characters up to the colon, at most 20 digits for a 64-bit
    // number and the closing brace make 41.
    out.reserve(128);
    out += "{\"target_rate_kbps\":";
    // Presence is tested, not the value, so a rate of 0 is written as 0 and only a missing one as
    // null. Digits and null need no JSON escaping.
    out += spec.target_rate_kbps ? fmt::format("{}", *spec.target_rate_kbps) : std::string("null");
    out += '}';
    return out;
}

msg::TransferConfig transfer_config(const StartSettings& settings) {
    msg::TransferConfig config;
    // With retry disabled the policy stays absent, whatever attempts and interval say. Enabled
    // with attempts 3 and interval 10, it becomes an interval policy of 3 and 10.
    if (settings.retry.enabled)
        config.retry_policy = msg::RetryPolicy{.interval = msg::IntervalRetry{settings.retry.attempts, settings.retry.interval}};
    config.debug_level = settings.debug_level;
    // A path may hold bytes that are not UTF-8, while a protobuf string field is meant to hold
    // valid UTF-8.
    if (settings.conf_path) config.conf_path = foundation::lossy_utf8(settings.conf_path->native());
    return config;
}

msg::StartTransferRequest start_request(std::string transfer_spec_json, const StartSettings& settings) {
    return {.transfer_type = kTransferTypeTransfer, .config = transfer_config(settings), .transfer_spec = std::move(transfer_spec_json)};
}

msg::StartTransferRequest sync_start_request(std::string spec_json) {
    // config is not named, so it stays an empty optional and to_message writes no such field.
    return {.transfer_type = kTransferTypeSync, .transfer_spec = std::move(spec_json)};
}

msg::StopTransferRequest stop_request(std::string_view transfer_id) {
    return {.transfer_ids = {std::string(transfer_id)}};
}

msg::TransferModificationRequest modify_request(std::string_view transfer_id, const ModifyTransferSpec& spec) {
    return {.transfer_id = std::string(transfer_id), .transfer_spec = serialize_modify_spec(spec)};
}

msg::MonitorTransfersRequest monitor_request(std::string_view transfer_id) {
    return {.transfer_ids = {std::string(transfer_id)}};
}

msg::PeerCheckRequest peer_check_request(std::string transfer_spec_json) {
    return {.transfer_spec = std::move(transfer_spec_json)};
}

msg::StartTransferRequest start_request(const transfer_exports::TransferSpec& spec, const StartSettings& settings) {
    return start_request(spec.serialize(), settings);
}

msg::PeerCheckRequest peer_check_request(const transfer_exports::TransferSpec& spec) {
    return peer_check_request(spec.serialize());
}

// An ordinary function, not a coroutine: it has no co_await, so serialize runs during the call
// itself. Making it a coroutine would keep only a reference to spec in the frame, and a lazily
// started task could read it too late.
core::executor::Task<std::expected<void, TransferServiceError>> request_start(TransferServiceClient client,
                                                                        const transfer_exports::TransferSpec& spec,
                                                                        StartSettings settings) {
    // Written before the first suspension, so the caller's specification need not outlive the call.
    return request_start(std::move(client), spec.serialize(), std::move(settings));
}

core::executor::Task<std::expected<void, TransferServiceError>> request_start(TransferServiceClient client,
                                                                        std::string transfer_spec_json,
                                                                        StartSettings settings) {
    telemetry::Span span(telemetry::Level::Info, kTarget, "Start transfer request to transferd");
    auto reply = co_await client.start_transfer(start_request(std::move(transfer_spec_json), settings));
    std::expected<void, TransferServiceError> result;
    // The failed call is tested first, because reply->error may be read only when reply holds a
    // value.
    if (!reply) result = std::unexpected(TransferServiceError::request(std::move(reply.error())));
    else if (reply->error)
        result = std::unexpected(TransferServiceError::response(reply->error->code, reply->error->description));
    if (!result) {
        // Entered only after the co_await, so the entered scope never stretches over a suspension,
        // when other work may run on this thread. A successful start logs nothing here.
        auto entered = span.enter();
        OV_ERROR(kTarget, "", telemetry::display("error", result.error().display()));
    }
    co_return result;
}

core::executor::Task<std::expected<void, TransferServiceError>> request_stop(TransferServiceClient client,
                                                                       std::string transfer_id) {
    telemetry::Span span(telemetry::Level::Info, kTarget, "Stop transfer request to transferd");
    auto reply = co_await client.stop_transfer(stop_request(transfer_id));
    std::expected<void, TransferServiceError> result;
    if (!reply) {
        result = std::unexpected(TransferServiceError::request(std::move(reply.error())));
    } else {
        // The first entry with an error decides the result and the rest are not read: entries with
        // no error, code 5 and code 9 give code 5.
        for (const auto& info : reply->stop_result) {
            if (info.error) {
                result = std::unexpected(TransferServiceError::response(info.error->code, info.error->description));
                break;
            }
        }
    }
    auto entered = span.enter();
    if (!result) OV_ERROR(kTarget, "", telemetry::display("error", result.error().display()));
    else OV_INFO(kTarget, "", telemetry::display("return", "Ok(())"));
    co_return result;
}

core::executor::Task<std::expected<void, TransferServiceError>> request_modify(TransferServiceClient client,
                                                                         std::string transfer_id,
                                                                         ModifyTransferSpec spec) {
    telemetry::Span span(telemetry::Level::Info, kTarget, "Modify transfer request to transferd");
    // modify_request copies the identifier and writes the specification to text, so the message
    // holds no reference to this frame's parameters.
    auto reply = co_await client.modify_transfer(modify_request(transfer_id, spec));
    std::expected<void, TransferServiceError> result;
    if (!reply) result = std::unexpected(TransferServiceError::request(std::move(reply.error())));
    else if (reply->error)
        result = std::unexpected(TransferServiceError::response(reply->error->code, reply->error->description));
    auto entered = span.enter();
    if (!result) OV_ERROR(kTarget, "", telemetry::display("error", result.error().display()));
    else OV_INFO(kTarget, "", telemetry::display("return", "Ok(())"));
    co_return result;
}

std::string start_failure_text(const TransferServiceError& error) {
    if (auto* s = error.status()) {
        // A call the channel refused found no daemon to take it, as an unreachable one does.
        if (s->is(Code::Unavailable) || s->not_ready())
            return "The transfer service is not available. Please restart the application.";
        return "Transfer request failed: " + s->message;
    }
    // An error is built either by request, which sets the status, or by response, which sets this
    // part; the constructor is private. Without a status the pointer is therefore set. Only the
    // daemon's description is returned, without the code that display would add.
    return error.response_error()->message;
}

}  // namespace transferd
