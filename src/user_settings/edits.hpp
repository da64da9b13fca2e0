#pragma once
// What a person changed in the window's settings form, carried onto the settings as they are held
// when the change is applied. The form edits a copy read earlier, while pages add trusted sites (a
// consent) and themes meanwhile: writing the copy back whole would drop them.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/error.hpp"
#include "user_settings/types.hpp"

namespace user_settings {

struct SettingsEdits {
    // A member of the settings, or a member of one of their sections, with its new value in the
    // settings' JSON value form. A member whose value is any JSON (the custom transfer arguments) is
    // one value as a whole.
    struct Change {
        std::vector<std::string> path;  // one or two names
        nlohmann::json value;
    };
    std::vector<Change> changes;
    // Trusted hosts the person added and withdrew, in their text form.
    std::vector<std::string> hosts_added;
    std::vector<std::string> hosts_withdrawn;
    // The language the edits choose, when they choose one (it is switched before the record is).
    std::optional<Language> language;

    bool empty() const { return changes.empty() && hosts_added.empty() && hosts_withdrawn.empty(); }
};

// What differs from `before` (the record the form started from) to `after` (what it submits). The
// branding is left out: the window has no control for themes, which only pages change.
std::expected<SettingsEdits, foundation::Error> edits_between(const UserSettings& before, const UserSettings& after);

// `held` with the edits made: a withdrawn host goes, an added one joins the end (unless an entry
// covers it), every member the edits do not name keeps its value in `held`, the branding included.
std::expected<UserSettings, foundation::Error> apply_edits(const UserSettings& held, const SettingsEdits& edits);

}  // namespace user_settings
