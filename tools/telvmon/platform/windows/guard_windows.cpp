// No guard process on Windows yet: the service's recovery action runs `telvmon failsafe`, which
// writes the same values after the server ended in any way.
#include "control/guard.h"

namespace telvmon {

bool Guard::Start(const std::vector<FailsafeValue>&, std::string* error) {
  *error = "no guard process on Windows: set the service's recovery action to 'telvmon failsafe'";
  return false;
}
void Guard::Update(const std::vector<FailsafeValue>&) {}
void Guard::Done() {}
Guard::~Guard() = default;

}  // namespace telvmon
