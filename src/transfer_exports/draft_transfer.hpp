#pragma once
// Draft preparation: completes a transfer request with the desktop's settings of the moment,
// and turns the draft into the transfer record that keeps the request with its secrets apart.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "transfer_exports/obfuscation.hpp"
#include "foundation/secret_text.hpp"
#include "transfer_exports/transfer.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace transfer_exports {

// The settings snapshot a preparation applies; the transfer manager fills it from the user
// settings and the secret store just before each preparation.
struct DraftSettings {
    std::filesystem::path download_dir;
    bool dral_proxy_enabled = false;
    std::string dral_proxy_url;
    std::string dral_proxy_username;
    foundation::SecretText dral_proxy_password;
    std::optional<nlohmann::json> custom_transfer_args;
    bool multi_session_enabled = false;
    std::uint64_t number_of_sessions = 0;
    bool split_files_enabled = false;
    std::uint64_t file_size_threshold = 0;  // thousands of bytes
    bool upload_target_kbps_enabled = false;
    std::uint64_t upload_target_kbps = 0;
    bool download_target_kbps_enabled = false;
    std::uint64_t download_target_kbps = 0;

    // Passed on unread; the transfer manager fills and uses them.
    bool ask_download_dir = false;
    std::filesystem::path logs_dir;
    bool retry_enabled = false;
    std::uint64_t retry_attempts = 0;
    std::uint64_t retry_interval = 0;
    std::uint8_t debug_level = 0;  // 1 debug, 2 trace, 0 otherwise
    std::optional<std::filesystem::path> orvane_conf_path;
};

struct DraftTransfer {
    TransferSpec request;  // the caller's request, now carrying its transfer identifier
    TransferSpec spec;     // the prepared specification
    DraftSettings settings;
    std::string app_id;
    DesktopSpec desktop;
};

class DraftError {
public:
    enum class Kind {
        Obfuscation,          // the upload's file names could not be obfuscated
        DestinationOutside,   // a download's destination root would leave the download folder
        InvalidTransferId,    // tags can't carry a text transfer identifier
    };

    static DraftError obfuscation(ObfuscationError e) { return DraftError(Kind::Obfuscation, std::move(e)); }
    static DraftError destination_outside() { return DraftError(Kind::DestinationOutside, std::nullopt); }
    static DraftError invalid_transfer_id() { return DraftError(Kind::InvalidTransferId, std::nullopt); }

    Kind kind() const noexcept { return kind_; }
    const std::optional<ObfuscationError>& obfuscation_error() const noexcept { return obfuscation_; }
    std::string display() const;

private:
    DraftError(Kind kind, std::optional<ObfuscationError> e) : kind_(kind), obfuscation_(std::move(e)) {}
    Kind kind_;
    std::optional<ObfuscationError> obfuscation_;
};

// Merges source into target: arrays append, objects merge member by member, anything else replaces.
void merge_json(nlohmann::json& target, nlohmann::json source);

std::expected<DraftTransfer, DraftError> prepare_transfer_spec(TransferSpec request, DesktopSpec desktop,
                                                               std::string app_id, DraftSettings settings);

}  // namespace transfer_exports
