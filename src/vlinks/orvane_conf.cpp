#include "vlinks/orvane_conf.hpp"

#include <fmt/format.h>

#include "foundation/atomic_file.hpp"

namespace vlinks {

namespace {

std::string escape(std::string_view s, bool attribute) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (attribute) out += "&quot;";
                else out += c;
                break;
            default: out += c;
        }
    }
    return out;
}

// <name>text</name>, or <name/> when the text is empty.
void text_element(std::string& out, std::string_view name, std::string_view text) {
    if (text.empty()) {
        out += fmt::format("<{}/>", name);
        return;
    }
    out += fmt::format("<{0}>{1}</{0}>", name, escape(text, false));
}

void direction(std::string& out, std::string_view name, const std::optional<TransferSettings>& d) {
    if (!d || !d->bandwidth) {
        out += fmt::format("<{}/>", name);
        return;
    }
    out += fmt::format("<{0}><bandwidth><aggregate><trunk_id>{1}</trunk_id></aggregate></bandwidth></{0}>", name,
                       d->bandwidth->trunk_id);
}

}  // namespace

OrvaneConf OrvaneConf::initial() {
    // Constructed, not assigned: g++ 12 falsely reports -Wrestrict for a short literal assigned to a string.
    return OrvaneConf{.version = "2",
                      .central_server_port = "40001",
                      .central_server_address = "127.0.0.1",
                      .storage_rc_adaptive = true,
                      .resume_suffix = ".orvane-ckpt",
                      .partial_file_suffix = ".partial",
                      .replace_illegal_chars = "_"};
}

void OrvaneConf::set_vlink(std::uint8_t id, bool on, std::uint64_t capacity) {
    VlinkEntry entry{id, "127.0.0.1", on, "ranges", capacity};
    if (!trunks) {
        trunks.emplace().push_back(std::move(entry));
        return;
    }
    for (auto& e : *trunks) {
        if (e.id == id) {
            e = std::move(entry);
            return;
        }
    }
    trunks->push_back(std::move(entry));
}

std::string OrvaneConf::to_xml() const {
    std::string out;
    out.reserve(1024);
    out += fmt::format("<CONF version=\"{}\">", escape(version, true));

    out += "<central_server>";
    text_element(out, "port", central_server_port);
    text_element(out, "address", central_server_address);
    out += "</central_server>";

    out += "<default><file_system><storage_rc>";
    text_element(out, "adaptive", storage_rc_adaptive ? "true" : "false");
    out += "</storage_rc>";
    text_element(out, "resume_suffix", resume_suffix);
    text_element(out, "partial_file_suffix", partial_file_suffix);
    text_element(out, "replace_illegal_chars", replace_illegal_chars);
    out += "</file_system>";
    if (transfer) {
        out += "<transfer>";
        direction(out, "out", transfer->out);
        direction(out, "in", transfer->in);
        out += "</transfer>";
    }
    out += "</default>";

    if (!trunks || trunks->empty()) {
        out += "<trunks/>";
    } else {
        out += "<trunks>";
        for (const auto& t : *trunks) {
            out += "<trunk>";
            out += fmt::format("<id>{}</id>", t.id);
            text_element(out, "mcast_iface_address", t.mcast_iface_address);
            out += fmt::format("<on>{}</on>", t.on ? "true" : "false");
            out += fmt::format("<capacity><schedule format=\"{}\">{}</schedule></capacity>", escape(t.format, true),
                               t.capacity);
            out += "</trunk>";
        }
        out += "</trunks>";
    }
    out += "</CONF>";
    return out;
}

std::expected<void, VlinksError> OrvaneConfFile::save() const {
    std::error_code ec;
    auto parent = path.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(VlinksError(VlinksError::Kind::CreateFolder).with("reason", ec.message()));
    }
    std::string text = conf.to_xml();
    // Written through a temporary file and a rename: the daemon never sees a half-written file.
    auto r = foundation::atomic_write(path.is_absolute() || !parent.empty() ? path : std::filesystem::path(".") / path, text);
    if (!r) {
        const auto& f = r.error();
        std::string message = f.code ? f.code.message() : std::string("too many temporary files exist");
        return std::unexpected(VlinksError(VlinksError::Kind::Write).with("reason", std::move(message)));
    }
    return {};
}

}  // namespace vlinks
