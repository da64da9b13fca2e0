#pragma once
// Helpers of the sync window tests: the account form's automation page filled in as a person does, and
// the sessions the stand-in daemon was asked to start and stop, read from its journal.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/frontend_support.hpp"
#include "support/journal.hpp"

namespace fe {

// Types into a field of the open account form.
inline bool fill_form(App& app, const std::string& name, const std::string& text) {
    const std::string sel = dlg("[name=" + name + "]");
    if (!app.wait_for(sel)) return false;
    app.eval("document.querySelector(" + json(sel).dump() + ").scrollIntoView({block: 'center'}); return true;");
    return fill(app, sel, text);
}

// Types lines into a text area of the open account form, each ended with the Return key (a typed line
// break does not reach the page as one), until it holds them.
inline bool fill_lines(App& app, const std::string& name, const std::vector<std::string>& lines) {
    const std::string sel = dlg("[name=" + name + "]");
    if (!app.wait_for(sel)) return false;
    app.eval("document.querySelector(" + json(sel).dump() + ").scrollIntoView({block: 'center'}); return true;");
    std::string want;
    for (const auto& line : lines) want += (want.empty() ? "" : "\n") + line;
    const std::string read = "return document.querySelector(" + json(sel).dump() + ").value;";
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!(app.click(sel) && app.key("ctrl+a BackSpace"))) return false;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (!app.type(lines[i]) || (i + 1 < lines.size() && !app.key("Return"))) return false;
        if (eventually([&] { return app.eval(read) == json(want); }, std::chrono::seconds(5))) return true;
    }
    return false;
}

// Sets a box of the open account form with a click, unless it is set so already.
inline bool set_box(App& app, const std::string& name, bool on) {
    const std::string sel = dlg("[name=" + name + "]");
    const std::string checked = "return document.querySelector(" + json(sel).dump() + ").checked;";
    if (!app.wait_for(sel)) return false;
    if (app.eval(checked) == json(on)) return true;
    if (!click_in_view(app, sel)) return false;
    return eventually([&] { return app.eval(checked) == json(on); });
}

// Ticks a box of the open account form.
inline bool tick(App& app, const std::string& name) { return set_box(app, name, true); }

// Opens the account form of the account the accounts view shows under `name`.
inline bool edit_account(App& app, const std::string& name) {
    if (!go(app, "/accounts")) return false;
    const std::string id = account_id(app, name);
    if (id.empty()) return false;
    return click_in_view(app, ".account[data-id=\"" + id + "\"] .edit-account") && app.wait_for(dlg("[name=file_operations]"));
}

// The sync specifications the stand-in daemon was asked to start, in order.
inline std::vector<json> started(const fs::path& journal) {
    std::vector<json> out;
    for (const auto& j : testutil::journal_entries(journal))
        if (j["method"] == "StartTransfer" && j.value("type", 0) == 7) out.push_back(json::parse(j["spec"].get<std::string>()));
    return out;
}

inline bool wait_started(const fs::path& journal, std::size_t count) {
    return eventually([&] { return started(journal).size() >= count; }, std::chrono::seconds(60));
}

// The names the stand-in daemon was asked to stop, in order.
inline std::vector<std::string> stopped(const fs::path& journal) {
    std::vector<std::string> out;
    for (const auto& j : testutil::journal_entries(journal))
        if (j["method"] == "StopTransfer" && j.contains("ids"))
            for (const auto& id : j["ids"]) out.push_back(id.get<std::string>());
    return out;
}

// The sync sessions still running at the daemon by what it was asked: each start's specification by
// its name, less those stopped after their start.
inline std::map<std::string, json> running(const fs::path& journal) {
    std::map<std::string, json> out;
    for (const auto& j : testutil::journal_entries(journal)) {
        if (j["method"] == "StartTransfer" && j.value("type", 0) == 7) {
            json spec = json::parse(j["spec"].get<std::string>());
            out[spec["name"].get<std::string>()] = spec;
        } else if (j["method"] == "StopTransfer" && j.contains("ids")) {
            for (const auto& id : j["ids"]) out.erase(id.get<std::string>());
        }
    }
    return out;
}

// The names of the sessions in `sessions`.
inline std::set<std::string> names_of(const std::map<std::string, json>& sessions) {
    std::set<std::string> out;
    for (const auto& [name, spec] : sessions) out.insert(name);
    return out;
}

}  // namespace fe
