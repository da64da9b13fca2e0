#pragma once
// The packages inbox: automation settings, package filters, inbox back ends, inboxes and their
// checks, the start of package downloads and the manager that polls every inbox.
#include "packages/automation.hpp"
#include "packages/backends.hpp"
#include "packages/filters.hpp"
#include "packages/inbox.hpp"
#include "packages/manager.hpp"
#include "packages/transfer_start.hpp"
