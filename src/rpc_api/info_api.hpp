#pragma once
// Records of the information methods and the discovery document carried in the program.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform.hpp"
#include "foundation/json.hpp"

namespace rpc_api {

// The answer of get_info.
struct AppInfoResponse {
    core::AppVersion version;
    std::string revision;  // twelve lower-case hexadecimal digits
    std::string build;
    std::optional<std::string> client_pubkey;  // never set
};

struct VerifySessionParams {
    std::string app_id;
    std::string session_id;
    static constexpr std::array<std::string_view, 2> types{"AppId", "SessionId"};
};

struct TestSshPortsRequest {
    std::string remote_host;
    std::uint16_t ssh_port = 33001;
    std::uint64_t timeout_sec = 3;
};

struct TestSshPortsParams {
    TestSshPortsRequest request;
    static constexpr std::array<std::string_view, 1> types{"TestSshPortsRequest"};
};

// Whole seconds as a connection time-out, saturating instead of wrapping.
std::chrono::nanoseconds port_test_timeout(std::uint64_t seconds) noexcept;

// The member "version": written as "major.minor.patch", never read.
struct VersionText {
    template <class In>
    static void read(In& in, core::AppVersion&) {
        in.fail("a version is written only");
    }
    static void write(foundation::json::Writer& w, const core::AppVersion& v) { w.string(v.text()); }
    static nlohmann::json to_value(const core::AppVersion& v) { return v.text(); }
};

// The OpenRPC document as checked in (src/rpc_api/openrpc.json), parsed at every rpc.discover.
std::string_view openrpc_text() noexcept;

}  // namespace rpc_api

namespace foundation::json {

// The public key is written only when present.

template <>
struct Record<rpc_api::AppInfoResponse> {
    using R = rpc_api::AppInfoResponse;
    static constexpr std::string_view name = "AppInfoResponse";
    static constexpr auto members = std::tuple{
        member("version", &R::version).with<rpc_api::VersionText>(),
        member("revision", &R::revision),
        member("build", &R::build),
        member("client_pubkey", &R::client_pubkey),
    };
};

template <>
struct Record<rpc_api::VerifySessionParams> {
    using P = rpc_api::VerifySessionParams;
    static constexpr std::string_view name = "ParamsObject";
    static constexpr RecordOptions options{.array_form = false};
    static constexpr auto members = std::tuple{
        member("app_id", &P::app_id).alias("appId"),
        member("session_id", &P::session_id).alias("sessionId"),
    };
};

template <>
struct Record<rpc_api::TestSshPortsRequest> {
    using R = rpc_api::TestSshPortsRequest;
    static constexpr std::string_view name = "TestSshPortsRequest";
    static constexpr auto members = std::tuple{
        member("remote_host", &R::remote_host),
        member("ssh_port", &R::ssh_port).defaulted([] { return std::uint16_t{33001}; }),
        member("timeout_sec", &R::timeout_sec).defaulted([] { return std::uint64_t{3}; }),
    };
};

template <>
struct Record<rpc_api::TestSshPortsParams> {
    using P = rpc_api::TestSshPortsParams;
    static constexpr std::string_view name = "ParamsObject";
    static constexpr RecordOptions options{.array_form = false};
    static constexpr auto members = std::tuple{member("request", &P::request)};
};

}  // namespace foundation::json
