#pragma once
// The background decryption of envelopes, one task at a time: each plain file is written next to its
// envelope, the envelopes that decrypted are deleted when asked, the transfer's encrypted-files mark
// is cleared, and every step goes to the front-end as "zelmora-orvane://decrypt-task-info". Also the
// bodies of the two decryption commands.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/debug.hpp"
#include "foundation/json.hpp"
#include "foundation/secret_text.hpp"

namespace core {
class AppState;
}

namespace csear {

inline constexpr std::string_view kDecryptTarget = "csear::decrypt";
inline constexpr std::string_view kEnvelopeSuffix = ".orvane-env";
inline constexpr std::string_view kAlreadyRunning = "Decryption already in progress";

// The argument of a task. The passphrase is wiped when released and never shown.
struct DecryptOptions {
    std::vector<std::string> files;  // envelope paths, in the order of decryption
    foundation::SecretText passphrase;
    bool delete_after_decryption = false;
    std::optional<std::string> transfer_id;
};

// The answer of `load_encrypted_files`.
struct EncryptedFileList {
    std::string transfer_id;
    std::vector<std::string> files;
};

// The passphrase member: read as a string, written only as a redaction.
struct PassphraseCodec {
    template <class In>
    static void read(In& in, foundation::SecretText& out) {
        out = foundation::SecretText(in.string());
    }
    static void write(foundation::json::Writer& w, const foundation::SecretText&) { w.string("{REDACTED}"); }
    static nlohmann::json to_value(const foundation::SecretText&) { return "{REDACTED}"; }
};

// Whether the path's last component has the extension "orvane-env" exactly (the text after its last
// "."; a name whose only "." is its first character has none).
bool is_envelope_path(std::string_view path);
// The envelope's path without every trailing ".orvane-env"; any other path followed by ".decrypted".
std::string output_path_for(std::string_view envelope_path);

// Called with the plain bytes written so far and the payload's length, at most once a second.
using ProgressReporter = std::function<void(std::uint64_t bytes_processed, std::uint64_t total_bytes)>;

// Decrypts one envelope into `output`: the plain bytes go to a new temporary file in the output's
// folder that replaces `output` (a link there is replaced, not followed) only once every byte of the
// payload is written; on any failure the temporary file goes and an existing `output` stays as it
// was. Answers the bytes written or the text of the failure.
std::expected<std::uint64_t, std::string> decrypt_file_with_progress(const std::string& input, const std::string& output,
                                                                     std::string_view passphrase,
                                                                     const ProgressReporter& report);

// Clears the manager's running flag when released, whatever ends the task (also an exception, or a
// job the pool never ran).
class RunningGuard {
public:
    struct Flag {
        std::mutex m;
        bool running = false;
    };
    explicit RunningGuard(std::shared_ptr<Flag> flag) : flag_(std::move(flag)) {}
    RunningGuard(RunningGuard&& other) noexcept = default;
    RunningGuard& operator=(RunningGuard&&) = delete;
    RunningGuard(const RunningGuard&) = delete;
    ~RunningGuard() { release(); }
    void release() noexcept;

private:
    std::shared_ptr<Flag> flag_;
};

class GlobalDecryptManager {
public:
    explicit GlobalDecryptManager(std::weak_ptr<core::AppState> app);

    // Start-up: creates the manager (not running) and registers it.
    static std::shared_ptr<GlobalDecryptManager> start(const std::shared_ptr<core::AppState>& app);
    // The registered manager; a missing one stops the program.
    static std::shared_ptr<GlobalDecryptManager> global(const core::AppState& app);

    bool is_running() const;
    // Tests and sets the flag in one step, then hands the task to the blocking pool; answers the new
    // task identifier at once, or "Decryption already in progress".
    std::expected<std::string, std::string> start_task(DecryptOptions options);

private:
    std::weak_ptr<core::AppState> app_;
    std::shared_ptr<RunningGuard::Flag> running_ = std::make_shared<RunningGuard::Flag>();
};

// The body of a task, on a blocking-pool thread; its results go out as events, log lines and files.
// `running` is released once task_complete is emitted.
void run_decrypt_task(std::string task_id, DecryptOptions options, std::shared_ptr<core::AppState> app,
                      RunningGuard running);

// The command bodies; the failure text is logged (target "csear") before it is answered.
std::expected<std::string, std::string> handle_decrypt_files(const core::AppState& app, DecryptOptions options);
std::expected<EncryptedFileList, std::string> handle_load_encrypted_files(const core::AppState& app,
                                                                          const std::string& transfer_id);

}  // namespace csear

template <>
struct foundation::json::Record<csear::DecryptOptions> {
    using T = csear::DecryptOptions;
    static constexpr std::string_view name = "DecryptOptions";
    static constexpr auto members = std::tuple{
        member("files", &T::files),
        member("passphrase", &T::passphrase).with<csear::PassphraseCodec>(),
        member("delete_after_decryption", &T::delete_after_decryption),
        member("transfer_id", &T::transfer_id),
    };
};

// DecryptOptions { files: [..], passphrase: "<redacted>", delete_after_decryption: .., transfer_id: .. }
template <>
struct foundation::debug::Debug<csear::DecryptOptions> {
    static void render(std::string& out, const csear::DecryptOptions& o) {
        StructBuilder b(out, "DecryptOptions");
        b.field("files", o.files)
            .raw("passphrase", redaction_marker)
            .field("delete_after_decryption", o.delete_after_decryption)
            .field("transfer_id", o.transfer_id);
        b.finish();
    }
};

template <>
struct foundation::json::Record<csear::EncryptedFileList> {
    using T = csear::EncryptedFileList;
    static constexpr std::string_view name = "EncryptedFileList";
    static constexpr auto members = std::tuple{
        member("transfer_id", &T::transfer_id),
        member("files", &T::files),
    };
};
