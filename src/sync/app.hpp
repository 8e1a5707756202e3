// The vault's sync runner as the rest of the application reaches it. The runner
// itself lives with sync; until it has been started for the open vault (never in
// first-run mode, never for a vault without an identity) nothing is installed
// and a local change reaches nobody.
#pragma once

#include <functional>

namespace vault_sync::app {

// Installs (or, with an empty function, removes) the runner's local-change
// trigger. The runner installs it once it has started.
void set_local_change(std::function<void()> send);

// Sends one local-change trigger to the runner under its lock. False when no
// runner exists. Any thread.
bool local_change();

}  // namespace vault_sync::app
