// Fork handlers of the layers above the platform, run in the right order with the platform's own.
#pragma once

namespace telv::platform {

// Registers handlers for fork (as pthread_atfork does), after the platform's own: `prepare` runs
// before the platform takes its lock, `parent` and `child` after the platform has finished its
// part (in the child: dropped every handle of the parent). Returns false when they could not be
// registered.
bool InstallForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace telv::platform
