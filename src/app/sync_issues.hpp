#pragma once
// A failed sync session's user-visible issue, kept in the shell's issue store under the session's
// name: the sync manager raises and clears it through this.
#include <memory>

namespace ov::sync {
class SyncIssues;
}

namespace app {

std::shared_ptr<ov::sync::SyncIssues> sync_issue_store();

}  // namespace app
