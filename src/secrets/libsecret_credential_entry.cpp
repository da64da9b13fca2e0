/*
 * Reads and writes one secret in the desktop's credential store through libsecret, with a time
 * limit around its blocking calls. Both operations hand a lambda to bounded(), which runs it on a
 * detached thread and waits for an answer, the deadline or a stop request. The two sides share a
 * reference-counted Pending record, so either may finish first. Once a call goes unanswered or no
 * session bus is found, a flag makes later calls fail at once. Call limit_calls() before an
 * operation to bound it, since each call copies its limits at the start.
 */
#include "secrets/libsecret_credential_entry.hpp"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include "foundation/xdg.hpp"
#include "telemetry/telemetry.hpp"

namespace secrets {

namespace {

constexpr std::string_view kTarget = "secrets::keychain";

// Static because libsecret is given a pointer to it. The attribute names must agree with those
// passed in read() and write(), or lookups would not find what was stored; the null name ends the
// list.
const SecretSchema* key_schema() {
    // Matched by attributes only, so the schema name may change without losing the key.
    static const SecretSchema schema = {
        "org.zelmora.orvane.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Takes ownership of the error and frees it, so the caller must not use it afterwards. A null
// error or message yields the fallback text.
CredentialError take_error(GError* error, const char* fallback) {
    CredentialError e{error && error->message ? error->message : fallback};
    if (error) g_error_free(error);
    return e;
}

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

// One call, shared by its thread and the waiter; whoever lets go last frees it (and wipes the secrets).
struct LibsecretCredentialEntry::Pending {
    // Copies of the entry's fields, so the detached thread never touches the entry, which may be
    // gone before the call returns.
    std::string service, user, target;
    std::string secret;  // to store
    GCancellable* cancellable = g_cancellable_new();
    std::mutex m;
    // The _any variant is needed because only it can wait on a stop_token.
    std::condition_variable_any cv;
    bool done = false;
    std::expected<std::optional<std::string>, CredentialError> result;
    ~Pending() {
        wipe(secret);
        if (result && *result) wipe(**result);
        g_object_unref(cancellable);
    }
    // The result and the flag change under the mutex, so the waiter cannot see done without the
    // matching result or miss the wake-up.
    void finish(std::expected<std::optional<std::string>, CredentialError> r) {
        {
            std::lock_guard l(m);
            result = std::move(r);
            done = true;
        }
        cv.notify_all();
    }
};

// target_ is built from the two members, not the moved-from parameters, so they must be declared
// before it. User "u" and service "s" give "u.s".
LibsecretCredentialEntry::LibsecretCredentialEntry(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)), target_(user_ + "." + service_) {}

// Locked because bounded() may be reading the pair on another thread. A call already waiting keeps
// the values it copied.
void LibsecretCredentialEntry::limit_calls(std::chrono::milliseconds limit, std::stop_token stop) {
    std::lock_guard l(m_);
    limit_ = limit;
    stop_ = std::move(stop);
}

std::expected<std::optional<std::string>, CredentialError> LibsecretCredentialEntry::bounded(
    std::function<void(Pending&)> call) {
    if (unusable_.load()) return std::unexpected(CredentialError{"the credential store is unusable for this run"});
    // Without a session bus libsecret would have one launched for it (and may wait for it for ever).
    if (!foundation::xdg::session_bus_address()) {
        // exchange lets only the first caller to find the bus missing write the log line.
        if (!unusable_.exchange(true))
            OV_INFO(kTarget, "No session bus: the credential store is unusable for this run");
        return std::unexpected(CredentialError{"no session bus"});
    }
    std::chrono::milliseconds limit;
    std::stop_token stop;
    {
        // Copied out so that m_ is not held during the wait, which would block limit_calls().
        std::lock_guard l(m_);
        limit = limit_;
        stop = stop_;
    }
    auto pending = std::make_shared<Pending>();
    pending->service = service_;
    pending->user = user_;
    pending->target = target_;
    // Detached, because a libsecret call may hang and joining it would hang the caller too. The
    // captured pointer keeps Pending alive for as long as the thread needs it.
    std::thread([pending, call = std::move(call)] { call(*pending); }).detach();
    std::unique_lock l(pending->m);
    // Returns the predicate's value, so an answer that has arrived is used even if the deadline
    // passed or a stop was requested at the same moment.
    const bool done =
        pending->cv.wait_until(l, stop, std::chrono::steady_clock::now() + limit, [&] { return pending->done; });
    if (done) return std::move(pending->result);
    // The abandoned thread still needs this mutex for finish(). Its late result stays in Pending
    // and is wiped there.
    l.unlock();
    g_cancellable_cancel(pending->cancellable);
    // Set for a stop request as well as for a timeout, so either one ends use of the store.
    unusable_.store(true);
    if (stop.stop_requested()) return std::unexpected(CredentialError{"the call was abandoned for a stop request"});
    // Rounds down for the message: a limit of 2500 ms is shown as 2 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    OV_WARN(kTarget, fmt::format("The credential store did not answer within {} s; it is unusable for this run", seconds));
    return std::unexpected(CredentialError{fmt::format("the credential store did not answer within {} s", seconds)});
}

std::expected<std::optional<std::string>, CredentialError> LibsecretCredentialEntry::read() {
    return bounded([](Pending& p) {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(key_schema(), p.cancellable, &error, "service", p.service.c_str(),
                                                    "username", p.user.c_str(), "target", p.target.c_str(), nullptr);
        if (error != nullptr) {
            if (secret) secret_password_free(secret);
            return p.finish(std::unexpected(take_error(error, "lookup failed")));
        }
        // Null without an error means that no such entry exists, which is a successful read with
        // no value.
        if (secret == nullptr) return p.finish(std::optional<std::string>());
        std::optional<std::string> out{std::string(secret)};
        secret_password_free(secret);  // wipes the buffer before freeing it
        p.finish(std::move(out));
    });
}

std::expected<void, CredentialError> LibsecretCredentialEntry::write(std::string_view secret) {
    std::string text(secret);
    auto r = bounded([text = std::move(text)](Pending& p) mutable {
        // Moved into Pending so that its destructor wipes the text once both sides have let go.
        p.secret = std::move(text);
        GError* error = nullptr;
        // The service name doubles as the item's visible label. Storing again under the same
        // attributes replaces the existing item.
        const gboolean ok = secret_password_store_sync(
            key_schema(), SECRET_COLLECTION_DEFAULT, p.service.c_str(), p.secret.c_str(), p.cancellable, &error,
            "service", p.service.c_str(), "username", p.user.c_str(), "target", p.target.c_str(), nullptr);
        if (!ok || error != nullptr) return p.finish(std::unexpected(take_error(error, "the secret could not be stored")));
        // A store has no value to return; the empty optional only signals success, and write()
        // drops it.
        p.finish(std::optional<std::string>());
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Each call makes a new object, but the fixed service and user names mean they all refer to the
// same stored item.
std::shared_ptr<CredentialEntry> make_key_credential_entry() {
    return std::make_shared<LibsecretCredentialEntry>(std::string(KEY_SERVICE_NAME), std::string(KEY_USER_NAME));
}

}  // namespace secrets
