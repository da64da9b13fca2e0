#pragma once
// The automation record belongs to the accounts that carry it (sync sessions read it too); the
// packages inbox names it as its own.
#include "accounts/automation_settings.hpp"

namespace packages {

using accounts::AutomationDirection;
using accounts::AutomationFileOperation;
using accounts::AutomationPackageOperation;
using accounts::AutomationSettings;
using accounts::RootFileData;

}  // namespace packages
