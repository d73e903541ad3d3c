// The status cache of TelvStatusGet, one per chip slot.
#pragma once

namespace telv {

// Returns every slot's status cache to its state at load: pair zero, deadline 0, refresh flag set.
void StatusCacheReset();

}  // namespace telv
