// Which vault paths sync leaves alone. Shared by the sync runner and the vault
// watcher, which triggers the runner only for paths sync would upload.
// The namespace is vault_sync, not sync: <unistd.h> declares a global function
// sync(), and a global namespace of that name cannot live beside it.
#pragma once

#include <string_view>

namespace vault_sync::plan {

// True when `rel` (relative to the vault, "/" separators) is empty, has a
// component that begins with ".", ends with ".tmp", or is "sync" or
// "debug-share" or lies below one of them.
bool ignored(std::string_view rel);

}  // namespace vault_sync::plan
