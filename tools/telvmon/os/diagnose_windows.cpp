// The Windows side of diagnose.h. The SMBus host driver behind "\\.\SMB0" reports nothing beyond
// the result codes, which telvmon already words, so there is no refusal of an adapter choice or of
// a chip to explain.
#include "os/diagnose.h"

namespace telvmon {

bool ExplainAdapterRefusal(FILE* /*err*/) { return false; }

void ExplainChipRefusals(const uint8_t* /*chips*/, int /*count*/, FILE* /*err*/) {}

// The SMBus driver of Windows does not say what answers at an address.
std::string IdentifiedChipType(uint8_t /*addr*/) { return {}; }

}  // namespace telvmon
