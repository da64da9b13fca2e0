// Opening a file, folder or web address with the desktop's default handler, and a plain existence check.
#include <filesystem>
#include <system_error>

#include "commands/frame.hpp"
#include "commands/bodies.hpp"
#include "core/app_state.hpp"
#include "telemetry/telemetry.hpp"
#include "foundation/web_url.hpp"

namespace commands::path {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPathTarget = "orvane_desktop::orvane_desktop::commands::path";
constexpr std::string_view kOpenFailed = "Failed to open URL";

// What the default handler may be given: a web or file address, or an absolute path that exists.
// Anything else (another scheme, a relative or missing path) could make the handler run or fetch
// something the front-end never meant to.
std::expected<void, foundation::Error> check_target(const std::string& target) {
    if (!target.empty() && target.front() == '/') {
        std::error_code ec;
        if (fs::exists(fs::path(target), ec)) return {};
        return std::unexpected(foundation::Error("The path does not exist: " + target));
    }
    // Read as a browser reads a link (a blank in the path is fine); the handler gets the text as given.
    auto url = foundation::web_url::parse(target);
    if (!url) return std::unexpected(foundation::Error("Neither an absolute path nor a URL: " + target, url.error()));
    if (url->scheme == "http" || url->scheme == "https" || url->scheme == "file") return {};
    return std::unexpected(foundation::Error("URL scheme not allowed: " + url->scheme));
}

std::expected<void, foundation::Error> open_blocking(const App& app, const std::string& target) {
    if (auto checked = check_target(target); !checked) return checked;
    return app->platform()->open_with_default_app(target);
}

}  // namespace

core::executor::Task<Answer> open_path(App app, Args args) {
    auto path = args.path("path");
    if (!path) co_return fail_text(path.error());
    auto span = std::make_shared<telemetry::Span>(telemetry::Level::Info, kPathTarget, "Open path in shell",
                                                  std::initializer_list<telemetry::Field>{telemetry::field("path", *path)});
    // The launch waits for the handler's start command to end: on the blocking pool.
    auto job = [app, target = *path] { return open_blocking(app, target); };
    auto opened = co_await core::executor::run_blocking(std::move(job));
    auto entered = span->enter();
    if (!opened) {
        // The answer carries the context alone; the reason goes to the log.
        foundation::Error failure = opened.error().context(std::string(kOpenFailed));
        OV_ERROR(kPathTarget, "", telemetry::display("error", failure.alternate()));
        co_return fail_rpc(rpc_api::RpcError::internal(std::move(failure)));
    }
    OV_INFO(kPathTarget, "", telemetry::display("return", "()"));
    co_return ok_null();
}

core::executor::Task<Answer> exists(App, Args args) {
    auto path = args.path("path");
    if (!path) co_return fail_text(path.error());
    // Follows links; no such entry, no permission or an invalid path all answer false.
    std::error_code ec;
    const bool found = !path->empty() && fs::exists(fs::status(fs::path(*path), ec)) && !ec;
    co_return ok_json(found ? "true" : "false");
}

}  // namespace commands::path
