// The decryption commands: list a transfer's envelopes on disk, start a background decryption task.
#include "commands/bodies.hpp"
#include "core/app_state.hpp"
#include "csear/decrypt.hpp"

namespace commands {
// Args::required finds this through a requires check, so it must be declared before decrypt_files
// decodes its options; without it the NUL check on the file paths would be skipped with no error.
// The views borrow from o.files.
template <>
struct LocalPaths<csear::DecryptOptions> {
    static std::vector<std::string_view> of(const csear::DecryptOptions& o) { return {o.files.begin(), o.files.end()}; }
};
}  // namespace commands

namespace commands::decrypt {

namespace {
constexpr std::string_view kStartFailed = "Failed to start decryption.";
constexpr std::string_view kFindFailed = "Failed to find encrypted files.";
}  // namespace

core::executor::Task<Answer> decrypt_files(App app, Args args) {
    auto options = args.required<csear::DecryptOptions>("options");
    if (!options) co_return fail_text(options.error());
    // A success carries only the task's id, which says nothing about how the decryption ends.
    auto task_id = csear::handle_decrypt_files(*app, std::move(*options));
    if (!task_id) co_return fail_object(kGeneralErrorCode, kStartFailed);
    co_return ok_json(foundation::json::write(*task_id));
}

core::executor::Task<Answer> load_encrypted_files(App app, Args args) {
    auto transfer_id = args.required<std::string>("transferId");
    if (!transfer_id) co_return fail_text(transfer_id.error());
    // The handler's own error is dropped here: the window sees the fixed text.
    auto list = csear::handle_load_encrypted_files(*app, *transfer_id);
    if (!list) co_return fail_object(kGeneralErrorCode, kFindFailed);
    co_return ok_json(foundation::json::write(*list));
}

}  // namespace commands::decrypt
