// Windows keeps no table of who opened a device without sharing that a program may read
// without administrator rights and the restart manager's help: the holder is not named.
#include "os/lock_holder.h"

namespace telvmon {

bool FindLockHolder(const std::string& /*path*/, LockHolder* /*holder*/) { return false; }

}  // namespace telvmon
