#include "transferd/requests.hpp"

#include <fmt/format.h>

#include "telemetry/telemetry.hpp"

namespace transferd {

namespace {
constexpr const char* kTarget = "transfer_manager::transfer";

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; ok && k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}
}  // namespace

std::uint8_t debug_level_for(std::string_view level_name) {
    if (level_name == "debug") return 1;
    if (level_name == "trace") return 2;
    return 0;
}

std::string serialize_modify_spec(const ModifyTransferSpec& spec) {
    std::string out;
    out.reserve(128);
    out += "{\"target_rate_kbps\":";
    out += spec.target_rate_kbps ? fmt::format("{}", *spec.target_rate_kbps) : std::string("null");
    out += '}';
    return out;
}

api::TransferConfig transfer_config(const StartSettings& settings) {
    api::TransferConfig config;
    if (settings.retry.enabled) {
        auto* interval = config.mutable_retry_policy()->mutable_interval();
        interval->set_attempts(settings.retry.attempts);
        interval->set_interval(settings.retry.interval);
    }
    config.set_debug_level(settings.debug_level);
    if (settings.conf_path) config.set_conf_path(lossy_utf8(settings.conf_path->native()));
    return config;
}

api::StartTransferRequest start_request(std::string transfer_spec_json, const StartSettings& settings) {
    api::StartTransferRequest request;
    request.set_transfer_type(kTransferTypeTransfer);
    *request.mutable_config() = transfer_config(settings);
    request.set_transfer_spec(std::move(transfer_spec_json));
    return request;
}

api::StartTransferRequest sync_start_request(std::string spec_json) {
    api::StartTransferRequest request;
    request.set_transfer_type(kTransferTypeSync);
    request.set_transfer_spec(std::move(spec_json));
    return request;
}

api::StopTransferRequest stop_request(std::string_view transfer_id) {
    api::StopTransferRequest request;
    request.add_transfer_ids(std::string(transfer_id));
    return request;
}

api::TransferModificationRequest modify_request(std::string_view transfer_id, const ModifyTransferSpec& spec) {
    api::TransferModificationRequest request;
    request.set_transfer_id(std::string(transfer_id));
    request.set_transfer_spec(serialize_modify_spec(spec));
    return request;
}

api::MonitorTransfersRequest monitor_request(std::string_view transfer_id) {
    api::MonitorTransfersRequest request;
    request.add_transfer_ids(std::string(transfer_id));
    return request;
}

api::PeerCheckRequest peer_check_request(std::string transfer_spec_json) {
    api::PeerCheckRequest request;
    request.set_transfer_spec(std::move(transfer_spec_json));
    return request;
}

api::StartTransferRequest start_request(const transfer_exports::TransferSpec& spec, const StartSettings& settings) {
    return start_request(spec.serialize(), settings);
}

api::PeerCheckRequest peer_check_request(const transfer_exports::TransferSpec& spec) {
    return peer_check_request(spec.serialize());
}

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
    if (!reply) result = std::unexpected(TransferServiceError::request(std::move(reply.error())));
    else if (reply->has_error())
        result = std::unexpected(TransferServiceError::response(reply->error().code(), reply->error().description()));
    if (!result) {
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
        for (const auto& info : reply->stop_result()) {
            if (info.has_error()) {
                result = std::unexpected(TransferServiceError::response(info.error().code(), info.error().description()));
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
    auto reply = co_await client.modify_transfer(modify_request(transfer_id, spec));
    std::expected<void, TransferServiceError> result;
    if (!reply) result = std::unexpected(TransferServiceError::request(std::move(reply.error())));
    else if (reply->has_error())
        result = std::unexpected(TransferServiceError::response(reply->error().code(), reply->error().description()));
    auto entered = span.enter();
    if (!result) OV_ERROR(kTarget, "", telemetry::display("error", result.error().display()));
    else OV_INFO(kTarget, "", telemetry::display("return", "Ok(())"));
    co_return result;
}

std::string start_failure_text(const TransferServiceError& error) {
    if (auto* s = error.status()) {
        if (s->is(Code::Unavailable)) return "The transfer service is not available. Please restart the application.";
        return "Transfer request failed: " + s->message;
    }
    return error.response_error()->message;
}

}  // namespace transferd
