// The daemon answer checks: the first byte picks the message, the rest is its encoding. Every input is
// accepted or refused with a reason; what the check accepts, the protobuf parser parses.
#include <cstdlib>

#include "transferd/wire.hpp"
#include "transferd.pb.h"

namespace {

template <class M>
void one(std::string_view bytes) {
    auto decoded = transferd::wire::decode<M>(bytes);
    if (!decoded && decoded.error().message.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    namespace api = transferd::api;
    switch (data[0] % 5) {
        case 0: one<api::TransferResponse>(bytes); break;
        case 1: one<api::StartTransferResponse>(bytes); break;
        case 2: one<api::StopTransferResponse>(bytes); break;
        case 3: one<api::TransferModificationResponse>(bytes); break;
        default: one<api::PeerCheckResponse>(bytes); break;
    }
    return 0;
}
