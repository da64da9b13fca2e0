#include "transfer_exports/transfer_properties.hpp"

#include <string.h>

#include <chrono>

#include "core/executor.hpp"
#include "transfer_exports/json_records.hpp"
#include "transfer_exports/path.hpp"

namespace transfer_exports {

namespace {

// Moves a present secret into its holder and leaves the stand-in text in the request.
void set_aside(std::optional<std::string>& member, std::optional<foundation::SecretText>& holder) {
    // An absent member leaves the holder empty, and put_back later reads that as "the request had
    // none".
    if (!member) return;
    holder = foundation::SecretText(std::move(*member));
    ::explicit_bzero(member->data(), member->capacity());
    member->assign(kRedacted);
}

void put_back(std::optional<std::string>& member, const std::optional<foundation::SecretText>& holder) {
    if (holder) member = holder->expose();
    else member.reset();
}

// Each check guards the dereference after it, so this relies on fatal() not returning. The
// identifier comes from the prepared specification's tags, not from the caller's request.
std::string transfer_id_of(const TransferSpec& spec) {
    if (!spec.tags) core::executor::fatal("`tags` should be set.");
    const auto orvane = spec.tags->find("orvane");
    if (orvane == spec.tags->end() || !orvane->second.is_object()) core::executor::fatal("`tags.orvane` should be set.");
    const auto id = orvane->second.find("xfer_id");
    if (id == orvane->second.end() || !id->is_string()) core::executor::fatal("`orvane.xfer_id` should be a String.");
    return id->get<std::string>();
}

}  // namespace

TransferProperties TransferProperties::from_draft(DraftTransfer draft) {
    TransferProperties record;
    record.id = transfer_id_of(draft.spec);

    // The secrets have to leave the request before it is stored as input_spec below, because that
    // copy is the one written out with the record.
    TransferSpec request = std::move(draft.request);
    set_aside(request.remote_password, record.secrets.remote_password);
    set_aside(request.token, record.secrets.token);
    set_aside(request.content_protection_password, record.secrets.content_protection_password);
    set_aside(request.ssh_private_key, record.secrets.ssh_private_key);
    set_aside(request.ssh_private_key_passphrase, record.secrets.ssh_private_key_passphrase);
    // An empty proxy password gets no holder and stays empty, whereas the optional members above
    // are set aside even when their text is empty.
    if (request.dral_proxy && !request.dral_proxy->password.empty()) {
        std::string& password = request.dral_proxy->password;
        record.secrets.dral_proxy_password = foundation::SecretText(std::move(password));
        ::explicit_bzero(password.data(), password.capacity());
        password.assign(kRedacted);
    }

    // The prepared cap wins over the requested one, and 0 stands for neither: 5000 prepared and
    // 8000 requested gives 5000. These reads must come before the request is moved into
    // input_spec.
    record.bandwidth_rate.target_rate_cap_kbps =
        draft.spec.target_rate_cap_kbps.value_or(request.target_rate_cap_kbps.value_or(0));
    record.bandwidth_rate.target_rate_kbps = request.target_rate_kbps.value_or(0);
    record.bandwidth_rate.lock_target_rate_kbps = request.lock_target_rate_kbps.value_or(false);

    record.input_spec = std::move(request);
    record.app_id = std::move(draft.app_id);
    record.desktop_settings = std::move(draft.desktop);
    // The run identifier vouches only for the start it came with; kept, it would be handed to whoever
    // can list the transfer. Nothing later needs it: a resume checks no paths.
    record.desktop_settings.authorization_id.reset();
    record.destination_root = path_text(draft.settings.download_dir);
    record.add_time_usec = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    record.status = TransferStatus::New;
    record.previous_status = TransferStatus::New;
    return record;
}

TransferSpec TransferProperties::spec_with_secrets() const {
    TransferSpec spec = input_spec;
    put_back(spec.remote_password, secrets.remote_password);
    put_back(spec.token, secrets.token);
    put_back(spec.content_protection_password, secrets.content_protection_password);
    put_back(spec.ssh_private_key, secrets.ssh_private_key);
    put_back(spec.ssh_private_key_passphrase, secrets.ssh_private_key_passphrase);
    if (spec.dral_proxy && secrets.dral_proxy_password) spec.dral_proxy->password = secrets.dral_proxy_password->expose();
    return spec;
}

// New and Initiating share one text, so a New status written and read back returns as Initiating.
// The final return covers a value outside the enumerators.
std::string_view status_text(TransferStatus status) noexcept {
    switch (status) {
        case TransferStatus::Cancelled: return "cancelled";
        case TransferStatus::Completed: return "completed";
        case TransferStatus::Failed: return "failed";
        case TransferStatus::Initiating:
        case TransferStatus::New: return "initiating";
        case TransferStatus::Orphaned: return "orphaned";
        case TransferStatus::Paused: return "paused";
        case TransferStatus::Queued: return "queued";
        case TransferStatus::Running: return "running";
        case TransferStatus::Unknown: return "unknown";
        case TransferStatus::WillRetry: return "willretry";
    }
    return "unknown";
}

TransferStatus status_from_text(std::string_view text) noexcept {
    static constexpr std::pair<std::string_view, TransferStatus> table[] = {
        {"cancelled", TransferStatus::Cancelled}, {"completed", TransferStatus::Completed},
        {"failed", TransferStatus::Failed},       {"initiating", TransferStatus::Initiating},
        {"new", TransferStatus::New},             {"orphaned", TransferStatus::Orphaned},
        {"paused", TransferStatus::Paused},       {"queued", TransferStatus::Queued},
        {"running", TransferStatus::Running},     {"willretry", TransferStatus::WillRetry},
    };
    for (const auto& [t, s] : table)
        if (t == text) return s;
    // "unknown" needs no row in the table, since it ends here like any unrecognised text.
    return TransferStatus::Unknown;
}

bool is_active(TransferStatus s) noexcept {
    return s == TransferStatus::New || s == TransferStatus::Initiating || s == TransferStatus::Running;
}

bool is_final(TransferStatus s) noexcept {
    return s == TransferStatus::Cancelled || s == TransferStatus::Completed || s == TransferStatus::Failed;
}

// Every block but the last holds exactly kBlock values, which the indexing depends on. A block
// also held by a copy is never written to; it is replaced here by a private one first.
void RateHistory::push_back(double value) {
    if (blocks_.empty() || blocks_.back()->size() == kBlock) {
        auto block = std::make_shared<std::vector<double>>();
        block->reserve(kBlock);
        blocks_.push_back(std::move(block));
    } else if (blocks_.back().use_count() != 1) {
        // Shared with a copy of this history: the copy keeps the block as it was.
        auto block = std::make_shared<std::vector<double>>();
        block->reserve(kBlock);
        // Copies the whole block, including values already dropped from its front, so head_ still
        // counts correctly.
        block->assign(blocks_.back()->begin(), blocks_.back()->end());
        blocks_.back() = std::move(block);
    }
    blocks_.back()->push_back(value);
    ++size_;
}

// Dropping a value only advances head_, which belongs to this copy alone, so blocks shared with
// other copies stay untouched. The first block is released once all its values are dropped.
void RateHistory::pop_front() {
    if (size_ == 0) return;
    --size_;
    if (++head_ == blocks_.front()->size() || size_ == 0) {
        blocks_.erase(blocks_.begin());
        head_ = 0;
    }
}

// Needs i < size(); nothing is checked. With head_ at 100, index 50 becomes 150, which is block 1,
// slot 22.
double RateHistory::operator[](std::size_t i) const {
    i += head_;
    return (*blocks_[i / kBlock])[i % kBlock];
}

bool operator==(const RateHistory& a, const RateHistory& b) {
    if (a.size_ != b.size_) return false;
    // Compares by value, since equal histories can have different head_ offsets and so different
    // block layouts. A NaN makes a history unequal even to itself.
    for (std::size_t i = 0; i < a.size_; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool is_resumable(TransferStatus s) noexcept { return s == TransferStatus::Cancelled || s == TransferStatus::Failed; }

std::int64_t now_usec_millis() noexcept {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Sub-millisecond digits are dropped: 1234567 microseconds become 1234 milliseconds and return
    // as 1234000.
    return ms * 1000;
}

void TransferProperties::set_status(TransferStatus next) { set_status(next, now_usec_millis()); }

void TransferProperties::set_status(TransferStatus next, std::int64_t now_usec) {
    // Must run before status is overwritten. Setting the same status again keeps the earlier
    // previous_status.
    if (next != status) previous_status = status;
    // Zero means "not ended yet", so a second final status keeps the first end time, and a return
    // to a non-final one does not clear it.
    if (is_final(next) && end_time_usec == 0) end_time_usec = now_usec;
    status = next;
}

void TransferProperties::set_error(std::optional<std::string> description, std::optional<std::string> code) {
    if (description) {
        error_desc = std::move(description);
        error_code = std::move(code);
    } else {
        // A code given without a description is discarded, so error_code is never set alone.
        error_desc.reset();
        error_code.reset();
    }
}

std::string TransferProperties::to_persisted_json() const {
    std::string out;
    out.reserve(1024);
    foundation::json::write_to(out, *this);
    return out;
}

foundation::json::Result<TransferProperties> TransferProperties::from_persisted_json(std::string_view text) {
    return foundation::json::read<TransferProperties>(text);
}

}  // namespace transfer_exports
