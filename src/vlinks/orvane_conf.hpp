#pragma once
// The transfer daemon's XML configuration "orvane.conf": the in-memory document and its exact text.
// The application only writes this file; it never reads it back.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/kind_error.hpp"

namespace vlinks {

// One bandwidth link, written as a "trunk" element.
struct VlinkEntry {
    std::uint8_t id = 0;
    std::string mcast_iface_address = "127.0.0.1";
    bool on = false;
    std::string format = "ranges";
    std::uint64_t capacity = 0;
    friend bool operator==(const VlinkEntry&, const VlinkEntry&) = default;
};

struct TransferBandwidth {
    std::uint8_t trunk_id = 0;
    friend bool operator==(const TransferBandwidth&, const TransferBandwidth&) = default;
};

// One transfer direction; a bandwidth points at the link that limits it.
struct TransferSettings {
    std::optional<TransferBandwidth> bandwidth;
    friend bool operator==(const TransferSettings&, const TransferSettings&) = default;
};

struct TransferPair {
    std::optional<TransferSettings> out;
    std::optional<TransferSettings> in;
    friend bool operator==(const TransferPair&, const TransferPair&) = default;
};

struct OrvaneConf {
    std::string version;
    std::string central_server_port;
    std::string central_server_address;
    bool storage_rc_adaptive = false;
    std::string resume_suffix;
    std::string partial_file_suffix;
    std::string replace_illegal_chars;
    std::optional<TransferPair> transfer;
    std::optional<std::vector<VlinkEntry>> trunks;

    // The start-up document: version "2", central server 127.0.0.1:40001, adaptive storage,
    // ".orvane-ckpt" / ".partial" suffixes, "_" for illegal characters; no transfer pair, no links.
    static OrvaneConf initial();

    // Adds the link, or replaces the entry with the same id where it stands.
    void set_vlink(std::uint8_t id, bool on, std::uint64_t capacity);

    // The document as compact XML: no declaration, no indentation, no trailing newline.
    std::string to_xml() const;

    friend bool operator==(const OrvaneConf&, const OrvaneConf&) = default;
};

struct VlinksErrorKinds {
    enum class Kind { CreateFolder, Write, Remove };
    static constexpr std::string_view type_name = "VlinksError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {Kind::CreateFolder, "CreateFolder", "{reason}"},
        {Kind::Write, "Write", "{reason}"},
        {Kind::Remove, "Remove", "{reason}"},
    };
};
using VlinksError = foundation::KindError<VlinksErrorKinds>;

// The document with the path it is written to.
struct OrvaneConfFile {
    std::filesystem::path path;
    OrvaneConf conf;

    // Creates the folder, then replaces the file atomically with the document's text.
    std::expected<void, VlinksError> save() const;
};

}  // namespace vlinks
