/*
 * Converts the settings record from and to JSON by handing it to the table-driven reader and
 * writer.
 */
#include "accounts/automation_settings.hpp"

namespace accounts {

foundation::json::Result<AutomationSettings> AutomationSettings::from_value(const nlohmann::json& value) {
    return foundation::json::from_value<AutomationSettings>(value);
}

nlohmann::json AutomationSettings::to_value() const { return foundation::json::to_value(*this); }

}  // namespace accounts
