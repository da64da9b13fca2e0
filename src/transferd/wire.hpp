#pragma once
// Strict reading of daemon answers. The protobuf library files a known field that arrives with the
// wrong wire type away as unknown; the daemon's contract makes that a decoding error, so every answer
// is checked against its message description before it is parsed.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "transferd/status.hpp"

namespace transferd::wire {

// The reason an encoded message breaks the rules, with the path of message and field names in front
// ("TransferResponse.session_info: SessionTransferInformation.status: invalid string value: ..."),
// or nothing when it is well formed.
std::optional<std::string> check(const google::protobuf::Descriptor& descriptor, std::string_view bytes);

// Checks and parses; a failure is status 13 with "failed to decode Protobuf message: " and the reason.
template <typename M>
std::expected<M, Status> decode(std::string_view bytes) {
    if (auto why = check(*M::descriptor(), bytes))
        return std::unexpected(Status{13, "failed to decode Protobuf message: " + *why, std::nullopt});
    M message;
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return std::unexpected(Status{13, "failed to decode Protobuf message: " + std::string(M::descriptor()->name()) +
                                              ": invalid message", std::nullopt});
    return message;
}

}  // namespace transferd::wire
