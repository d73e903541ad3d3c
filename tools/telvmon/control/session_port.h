// The controller's way to the chips in serve: the library's TelvDacSet and TelvTempLimitGet, and
// the chip session for what a failed write or a reset chip needs (the session learns that the
// chip was released, and initialises it again with its configuration).
#pragma once

#include "chips/chip_session.h"
#include "control/controller.h"

namespace telvmon {

DacPort SessionPort(ChipSession* session);

}  // namespace telvmon
