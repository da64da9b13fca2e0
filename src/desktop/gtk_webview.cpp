// The web view of the main window: the app's own scheme, the page's IPC and the navigation rules.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/gtk_impl.hpp"
#include "foundation/mime.hpp"
#include "foundation/private_files.hpp"
#include "telemetry/telemetry.hpp"

namespace desktop::gtk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHandlerName = "orvane";
constexpr std::string_view kUnreadableCall =
    "Unreadable call: its message is not valid JSON text (a string may hold a lone surrogate)";

// The page side: invoke(cmd, args) -> Promise, listen(name, cb) -> Promise of an unlisten function,
// emit(name, payload). Messages leave as JSON text. Events and answers arrive in order, several at a
// time, as one JSON text: [[0, name, payload] | [1, call id, {"ok":..,"value"|"error":..}], ...].
constexpr std::string_view kShim = R"JS((() => {
  if (window.orvane) return;
  // Messages travel as JSON text: what JSON cannot hold fails here, in the caller. A string with a
  // lone surrogate has no UTF-8 form: text holding one is refused here, never posted.
  const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?:^|[^\ud800-\udbff])[\udc00-\udfff]/;
  const text = (message) => {
    let readable = true;
    const out = JSON.stringify(message, function (key, value) {
      if (lone.test(key) || (typeof value === 'string' && lone.test(value))) readable = false;
      return value;
    });
    if (!readable) throw new TypeError('The message holds a string with a lone surrogate, which has no UTF-8 form');
    return out;
  };
  const handler = window.webkit.messageHandlers.orvane;
  const post = (message) => handler.postMessage(text(message));
  // A call carries its id ahead of its JSON text, so the program can answer even text it cannot read.
  const call = (id, message) => handler.postMessage(id + '\n' + JSON.stringify(message));
  const listeners = new Map();
  const calls = new Map();
  let next = 1;
  let nextCall = 1;
  const answer = (id, a) => {
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    if (a.ok) call.resolve(a.value); else call.reject(a.error);
  };
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    for (const cb of Array.from(set.values())) {
      try { cb({ event: name, payload }); } catch (e) { console.error(e); }
    }
  };
  // A page that draws reports the last batch it ran after its next frame, and the program sends the
  // next batch then: batches arriving faster than frames would pile up between them. A hidden page
  // draws no frames: its run, which the engine reports, is enough (the answer `false`).
  let lastBatch = 0;
  let reportDue = false;
  const report = () => {
    reportDue = false;
    handler.postMessage(JSON.stringify({ kind: 'frame', batch: lastBatch }));
  };
  const receive = (text, batch) => {
    try {
      for (const [kind, key, value] of JSON.parse(text)) {
        if (kind === 0) deliver(key, value); else answer(key, value);
      }
    } finally {
      lastBatch = batch;
    }
    if (document.visibilityState === 'hidden') return false;
    if (!reportDue) {
      reportDue = true;
      requestAnimationFrame(report);
    }
    return true;
  };
  Object.defineProperty(window, '__orvane_receive', { value: receive });
  const api = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = String(nextCall++);
        calls.set(id, { resolve, reject });
        try {
          call(id, { kind: 'invoke', id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (e) {
          calls.delete(id);
          reject(e);
        }
      });
    },
    listen(name, cb) {
      const id = next++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, cb);
      return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(id); });
    },
    emit(name, payload) {
      try {
        post({ kind: 'emit', event: String(name), payload: payload === undefined ? null : payload });
        return Promise.resolve();
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
  // Window operations of the page's own title bar; answered like invoke, but no UI commands.
  const windowOp = (op) => new Promise((resolve, reject) => {
    const id = String(nextCall++);
    calls.set(id, { resolve, reject });
    post({ kind: 'window', id, op });
  });
  api.window = Object.freeze({
    minimize: () => windowOp('minimize'),
    toggleMaximize: () => windowOp('toggleMaximize'),
    close: () => windowOp('close'),
    isMaximized: () => windowOp('isMaximized'),
    startDragging: () => windowOp('startDragging'),
  });
  Object.defineProperty(window, 'orvane', { value: Object.freeze(api) });
})();)JS";

bool has_scheme(std::string_view uri, std::string_view scheme) {
    return uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme && uri[scheme.size()] == ':';
}

// A relative page path without "." or ".." components and without empty ones.
std::optional<std::string> page_path(const char* raw) {
    std::string_view p = raw != nullptr ? raw : "";
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.empty()) return std::string("index.html");
    std::size_t start = 0;
    while (start <= p.size()) {
        auto end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        auto part = p.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
    return std::string(p);
}

GBytes* read_page(const GtkPlatform::Impl& impl, const std::string& rel) {
    if (!impl.frontend_dir) {
        const std::string key = std::string(kResourcePrefix) + rel;
        return g_resources_lookup_data(key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
    // A folder of pages (development, tests): only regular files that stay inside it.
    std::error_code ec;
    const fs::path root = fs::canonical(*impl.frontend_dir, ec);
    if (ec) return nullptr;
    const fs::path file = fs::canonical(root / rel, ec);
    if (ec || !fs::is_regular_file(file, ec)) return nullptr;
    auto [a, b] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (a != root.end()) return nullptr;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return nullptr;
    std::string data = text.str();
    return g_bytes_new(data.data(), data.size());
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto& impl = *static_cast<GtkPlatform::Impl*>(data);
    auto rel = page_path(webkit_uri_scheme_request_get_path(request));
    GBytes* bytes = rel ? read_page(impl, *rel) : nullptr;
    if (bytes == nullptr) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const std::string mime(foundation::mime::type_for_path(*rel));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), mime.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Settles the page's call `id` with a command's answer (defined with the outbox below).
void answer_call(GtkPlatform::Impl& impl, const std::string& id, const commands::Answer& a);
// The page has run batch `batch` (0: whichever is on its way, the page having gone): the next may
// leave (main thread; defined with the outbox below).
void batch_reported(GtkPlatform::Impl& impl, std::uint64_t batch);

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& impl = *static_cast<GtkPlatform::Impl*>(data);
    // Only the app's own pages reach commands and listeners.
    const char* uri = webkit_web_view_get_uri(impl.view);
    if (uri == nullptr || !has_scheme(uri, impl.scheme)) {
        OV_WARN(kTarget, "Refused a message from a page outside the app");
        return;
    }
    // The message is read in WebKit's own script context: the program makes none of its own (a
    // second one in this process corrupts the script heap under load).
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string_view text = raw != nullptr ? raw : "";
    // A call: "<id>\n<JSON text>"; the id lets even an unreadable call have its answer.
    std::optional<std::string> call_id;
    if (auto nl = text.find('\n'); nl != std::string_view::npos && nl > 0 && nl <= 20 &&
                                   text.substr(0, nl).find_first_not_of("0123456789") == std::string_view::npos) {
        call_id = std::string(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    g_free(raw);
    if (message.is_discarded()) {
        // Neither the text nor the parser's excerpt of it is logged: it may hold a secret.
        if (const auto admitted = impl.unreadable_lines.admit(); admitted.write && admitted.skipped > 0) {
            OV_WARN(kTarget, "Refused an unreadable message from the page", telemetry::field("call", call_id.has_value()),
                    telemetry::field("left_out", admitted.skipped));
        } else if (admitted.write) {
            OV_WARN(kTarget, "Refused an unreadable message from the page", telemetry::field("call", call_id.has_value()));
        }
        if (call_id)
            answer_call(impl, *call_id, commands::Answer{false, nlohmann::json(kUnreadableCall).dump()});
        return;
    }
    const std::string kind = message.is_object() && message.contains("kind") && message["kind"].is_string()
                                 ? message["kind"].get<std::string>()
                                 : std::string();
    if (kind == "emit" && message.contains("event") && message["event"].is_string()) {
        const std::string name = message["event"].get<std::string>();
        const std::string payload = message.contains("payload") ? message["payload"].dump() : "null";
        // Like an event of the program: the program's listeners and the page's own.
        if (valid_event_name(name)) {
            impl.owner->send_from_frontend(name, payload);
            deliver_to_page(impl, name, payload);
        }
        return;
    }
    if (kind == "frame") {
        if (!impl.lose_batch_reports && message.contains("batch") && message["batch"].is_number_unsigned())
            batch_reported(impl, message["batch"].get<std::uint64_t>());
        return;
    }
    if (kind == "window" && message.contains("id") && message["id"].is_string()) {
        const auto op = message.contains("op") && message["op"].is_string() ? message["op"].get<std::string>() : std::string();
        answer_page(impl, message["id"].get<std::string>(), window_operation(impl, op));
        return;
    }
    if (kind != "invoke" || !call_id) return;
    const std::string id = *call_id;
    if (!message.contains("cmd") || !message["cmd"].is_string()) {
        answer_call(impl, id, commands::Answer{false, nlohmann::json("Malformed message").dump()});
        return;
    }
    std::weak_ptr<GtkPlatform> owner = impl.owner->weak_from_this();
    commands::Call call;
    call.name = message["cmd"].get<std::string>();
    call.payload = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
    // From any thread; reaches the page in order with the events sent before it.
    call.reply = [owner, impl = &impl, id](commands::Answer a) {
        // The platform owns `impl`: alive while the platform is.
        if (auto p = owner.lock()) answer_call(*impl, id, a);
    };
    IpcHandler handler;
    {
        std::lock_guard l(impl.m);
        handler = impl.invoke;
    }
    if (handler) {
        handler(std::move(call));
    } else {
        call.reply(commands::Answer{false, nlohmann::json(fmt::format("Command {} not found", call.name)).dump()});
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto& impl = *static_cast<GtkPlatform::Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw != nullptr ? raw : "";
    // The window shows only the app's own pages; web links open in the user's browser.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && has_scheme(uri, impl.scheme)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (has_scheme(uri, "http") || has_scheme(uri, "https")) {
        // The opener is waited for: off the main thread, so the window stays responsive.
        std::thread([owner = impl.owner->weak_from_this(), uri] {
            if (auto p = owner.lock()) (void)p->open_with_default_app(uri);
        }).detach();
    } else if (!uri.empty() && uri != "about:blank") {
        OV_WARN(kTarget, "Refused a navigation outside the app");
    }
    return TRUE;
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the program";
    }
    return "ended";
}

// A page whose process died shows nothing and answers nothing: it is loaded again in a new process,
// which asks the program for its state anew. One that keeps dying is loaded again at most every few
// seconds, so a page that cannot live does not keep a core busy.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    OV_ERROR(kTarget, fmt::format("The page's process ended ({}): {}", static_cast<int>(reason), termination_text(reason)));
    // No report comes from a page that is gone.
    batch_reported(*static_cast<GtkPlatform::Impl*>(data), 0);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    static gint64 last_reload_us = 0;
    const gint64 now = g_get_monotonic_time();
    const guint delay_ms = last_reload_us != 0 && now - last_reload_us < 10 * G_USEC_PER_SEC ? 5000 : 0;
    last_reload_us = now + static_cast<gint64>(delay_ms) * 1000;
    g_object_ref(view);
    g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, +[](gpointer data) -> gboolean {
                           auto* v = WEBKIT_WEB_VIEW(data);
                           OV_INFO(kTarget, "Loading the page again");
                           webkit_web_view_reload(v);
                           return G_SOURCE_REMOVE;
                       },
                       view, g_object_unref);
}

}  // namespace

std::string_view shim_script() { return kShim; }

namespace {

// Set once by choose_web_rendering(), before the web view exists.
bool g_processor_draws = false;

bool gpu_render_node() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().rfind("renderD", 0) != 0) continue;
        const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

}  // namespace

}  // namespace desktop::gtk

namespace desktop {

bool choose_web_rendering() {
    const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    const bool forced = software != nullptr && *software != '\0' && std::string_view(software) != "0";
    gtk::g_processor_draws = forced || !gtk::gpu_render_node();
    // The engine's web processes inherit this environment.
    if (gtk::g_processor_draws) ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    return gtk::g_processor_draws;
}

}  // namespace desktop

namespace desktop::gtk {

std::vector<fs::path> web_data_folders() {
    // Where the engine puts them by default, so stores of earlier runs stay in use.
    const char* name = g_get_prgname();
    const std::string program = name != nullptr && *name != '\0' ? name : "orvane-desktop";
    return {fs::path(g_get_user_data_dir()) / program, fs::path(g_get_user_cache_dir()) / program};
}

void narrow_web_data_folders() {
    for (const auto& folder : web_data_folders()) foundation::private_files::narrow_tree(folder);
}

namespace {

// Turns on the engine's feature of that identifier, when this engine has it.
void enable_engine_feature(WebKitSettings* settings, std::string_view identifier) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        if (identifier == webkit_feature_get_identifier(feature)) webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(all);
}

}  // namespace

void setup_web_view(GtkPlatform::Impl& impl) {
    // The engine keeps its stores (HSTS list, page storage, caches) in its two folders and creates
    // what it needs under the process umask, which downloads and sync folders rely on: the folders
    // are made 0700 before the engine uses them, its HSTS store is made 0600 before the engine opens it
    // (SQLite gives its side files the same mode), and what an earlier run left is narrowed. Whatever
    // the engine makes later sits inside a 0700 folder and is narrowed when the window goes (or, made by
    // its network process after that, at the next start).
    const auto folders = web_data_folders();
    for (const auto& folder : folders) {
        if (auto made = foundation::private_files::ensure_dir(folder); !made)
            OV_WARN(kTarget, fmt::format("The web view's folder is not private: {}", made.error().long_form()));
    }
    // The engine keeps its HSTS list in its cache folder.
    (void)foundation::private_files::precreate(folders[1] / "hsts-storage.sqlite");
    narrow_web_data_folders();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", folders[0].c_str(), "base-cache-directory", folders[1].c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, impl.scheme.c_str(), serve_page, &impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, impl.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl.scheme.c_str());

    impl.content = webkit_user_content_manager_new();
    const std::string allowed = impl.scheme + "://*/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(std::string(kShim).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(impl.content, script);
    webkit_user_script_unref(script);
    g_signal_connect(impl.content, (std::string("script-message-received::") + kHandlerName).c_str(),
                     G_CALLBACK(on_message), &impl);
    webkit_user_content_manager_register_script_message_handler(impl.content, kHandlerName);

    impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             impl.content, nullptr));
    g_object_unref(context);
    g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
    g_signal_connect(impl.view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                         OV_ERROR(kTarget, fmt::format("Failed to load {}: {}", uri != nullptr ? uri : "", error != nullptr ? error->message : ""));
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &impl);
    // The engine's own menu (back, forward, stop, reload, in the engine's language) offers nothing this
    // window needs and its reload starts the page anew: none opens, on a right-click or from the
    // keyboard. The page's own menus (a transfer's row) are the page's and stay.
    g_signal_connect(impl.view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                         return TRUE;
                     }),
                     nullptr);
    // A new page has nothing on its way: what was sent to the one before it is not waited for.
    g_signal_connect(impl.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_COMMITTED) batch_reported(*static_cast<GtkPlatform::Impl*>(data), 0);
                     }),
                     &impl);
    WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A canvas on an emulated GPU costs shader compilations and copies that a plain image does not.
    // (Compositing stays on: painting the page on its own thread beside the compositor keeps frames
    // steadier than painting it all on the page's thread, though that costs less memory.)
    if (g_processor_draws) webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
    // Emulated on the processor, compositing the whole window for every frame costs far more than the
    // page's own work on a large window (a watched transfer, maximised at 1920x1080: 0.05 of a core in
    // the emulation alone): the engine then composites again only what its damage tracking says
    // changed. An engine without the feature composites as before.
    if (g_processor_draws) enable_engine_feature(settings, "UseDamagingInformationForCompositing");
}

namespace {

// How long a batch the page has not reported is waited for: a report can be late (a loaded machine)
// or lost (it once never came), and neither may hold back the page's events for longer.
constexpr guint kBatchWaitMs = 250;

// One batch on its way, for the engine's report and the timer. The platform owns `impl`: alive while
// the platform is.
struct BatchSent {
    std::weak_ptr<GtkPlatform> owner;
    GtkPlatform::Impl* impl;
    std::uint64_t batch;
};

void on_batch_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BatchSent> sent(static_cast<BatchSent*>(data));
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // `true`: the page reports the batch itself after its next frame. Anything else (hidden, not loaded
    // yet, failed) is reported here. A page that is not loaded yet has no listeners: the event is lost,
    // as for any listener-less event.
    const bool page_reports = v != nullptr && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
    if (v != nullptr) g_object_unref(v);
    g_clear_error(&error);
    if (page_reports) return;
    if (auto owner = sent->owner.lock(); owner && !sent->impl->lose_batch_reports) batch_reported(*sent->impl, sent->batch);
}

gboolean on_batch_wait_over(gpointer data) {
    const auto* sent = static_cast<const BatchSent*>(data);
    if (auto owner = sent->owner.lock()) {
        sent->impl->batch_timer = 0;
        OV_DEBUG(kTarget, "The page has not reported a batch in time; the next one leaves",
                 telemetry::field("batch", sent->batch));
        batch_reported(*sent->impl, sent->batch);
    }
    return G_SOURCE_REMOVE;
}

// Sends one batch: "[" then the entries without their leading "," then "]", in one call (main thread).
// Until the page has run it (and drawn its next frame, if it draws) or the wait is over, no other
// batch leaves: a page busy drawing is not handed batch after batch meanwhile, and
// what waits for it can still be replaced by newer state.
void send_batch(GtkPlatform::Impl& impl, std::vector<std::string> entries, std::uint64_t batch) {
    std::string* owned = nullptr;
    if (entries.size() == 1) {
        // Alone (a large answer, often) it is not copied again.
        owned = new std::string(std::move(entries.front()));
    } else {
        std::size_t size = 2;
        for (const auto& e : entries) size += e.size();
        owned = new std::string();
        owned->reserve(size);
        for (const auto& e : entries) *owned += e;
    }
    owned->front() = '[';
    owned->push_back(']');
    // The whole batch travels as one string argument, never as script text. The argument keeps the
    // text itself (with its closing NUL) rather than a copy: a list of 10,000 transfers is megabytes.
    // Untrusted, so the text is still checked as UTF-8 where it is read.
    GBytes* bytes = g_bytes_new_with_free_func(owned->c_str(), owned->size() + 1,
                                               +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GVariant* text = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
    g_bytes_unref(bytes);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "batch", text);
    g_variant_builder_add(&args, "{sv}", "n", g_variant_new_double(static_cast<double>(batch)));
    // The timer first: the engine may report at once. An answer may leave with a batch on its way:
    // the wait is for the newer batch then.
    if (impl.batch_timer != 0) g_source_remove(impl.batch_timer);
    auto owner = impl.owner->weak_from_this();
    impl.batch_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kBatchWaitMs, on_batch_wait_over, new BatchSent{owner, &impl, batch},
                                          +[](gpointer p) { delete static_cast<BatchSent*>(p); });
    webkit_web_view_call_async_javascript_function(impl.view, "return window.__orvane_receive ? window.__orvane_receive(batch, n) : false;",
                                                   -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                   on_batch_done, new BatchSent{owner, &impl, batch});
}

void flush_outbox(GtkPlatform::Impl& impl) {
    std::vector<std::string> entries;
    std::uint64_t batch = 0;
    {
        std::lock_guard l(impl.outbox_m);
        impl.flush_posted = false;
        if (impl.outbox_held || (impl.batch_in_flight != 0 && !impl.answer_waiting) || impl.outbox.empty()) return;
        entries = std::move(impl.outbox);
        impl.answer_waiting = false;
        impl.outbox.clear();
        impl.outbox_keys.clear();
        batch = impl.batch_in_flight = ++impl.last_batch;
    }
    send_batch(impl, std::move(entries), batch);
}

// One entry of a batch: "," then [kind,key,value], the value given in parts. Made in one piece with
// room for the batch's closing bracket, so a large answer is not copied again on its way.
std::string make_entry(int kind, const std::string& key, std::initializer_list<std::string_view> value) {
    const std::string quoted = nlohmann::json(key).dump();
    std::size_t size = quoted.size() + 8;
    for (auto part : value) size += part.size();
    std::string out;
    out.reserve(size);
    out += kind == 0 ? ",[0," : ",[1,";
    out += quoted;
    out += ',';
    for (auto part : value) out += part;
    out += ']';
    return out;
}

// Queues one entry (from make_entry) for the page. With nothing waiting or on its way it leaves at
// once on the main thread, else with the next batch; an entry with a key replaces the waiting entry
// of that key in its place.
// An answer leaves without waiting for the batch on its way, with what was queued before it: a page
// that awaits its calls one after another is not held back a frame for each (the engine runs the
// calls in the order they leave, and calls come only as fast as the page makes them).
void to_outbox(GtkPlatform::Impl& impl, std::string entry, std::string_view supersede_key = {}, bool answer = false) {
    {
        std::lock_guard l(impl.outbox_m);
        if (!supersede_key.empty()) {
            if (auto it = impl.outbox_keys.find(std::string(supersede_key)); it != impl.outbox_keys.end()) {
                impl.outbox[it->second] = std::move(entry);
                return;
            }
            impl.outbox_keys.emplace(std::string(supersede_key), impl.outbox.size());
        } else {
            // Nothing queued before this entry may move behind it.
            impl.outbox_keys.clear();
        }
        impl.outbox.push_back(std::move(entry));
        impl.answer_waiting = impl.answer_waiting || answer;
        if (impl.outbox_held || (impl.batch_in_flight != 0 && !impl.answer_waiting) || impl.flush_posted) return;
        if (!impl.on_main()) impl.flush_posted = true;
    }
    if (impl.on_main()) flush_outbox(impl);
    else impl.runner->run_on_main_thread([impl = &impl] { flush_outbox(*impl); });
}

void batch_reported(GtkPlatform::Impl& impl, std::uint64_t batch) {
    {
        std::lock_guard l(impl.outbox_m);
        if (impl.batch_in_flight == 0 || (batch != 0 && batch != impl.batch_in_flight)) return;
        impl.batch_in_flight = 0;
    }
    if (impl.batch_timer != 0) {
        g_source_remove(impl.batch_timer);
        impl.batch_timer = 0;
    }
    flush_outbox(impl);
}

void answer_call(GtkPlatform::Impl& impl, const std::string& id, const commands::Answer& a) {
    to_outbox(impl,
              make_entry(1, id, {a.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)",
                                 a.json.empty() ? std::string_view("null") : std::string_view(a.json), "}"}),
              {}, true);
}

}  // namespace

void deliver_to_page(GtkPlatform::Impl& impl, const std::string& name, const std::string& payload_json,
                     std::string_view supersede_key) {
    to_outbox(impl, make_entry(0, name, {payload_json}), supersede_key);
}

void answer_page(GtkPlatform::Impl& impl, const std::string& id, const std::string& answer_json) {
    to_outbox(impl, make_entry(1, id, {answer_json}), {}, true);
}

void hold_page_deliveries(GtkPlatform::Impl& impl, bool held) {
    {
        std::lock_guard l(impl.outbox_m);
        impl.outbox_held = held;
    }
    if (!held) flush_outbox(impl);
}

}  // namespace desktop::gtk
