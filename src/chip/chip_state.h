// The chip lifetime's process-wide state, the sampler and its cache.
//
// Bytes shared between callers and the sampler thread are std::atomic<uint8_t>: each access is one
// whole byte, with no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "chip/registers.h"
#include "platform/win32.h"

namespace telv {

// 1 while the chip in the slot is initialised; set last by TelvInit, cleared first by a release.
extern std::atomic<uint8_t> ChipActive[kChipSlots];
// Initialisations in force. While it is not zero the device is open and the sampler runs.
extern std::atomic<uint8_t> InitCount;

// Set to ask the sampler to end; tested at its start, after each chip's reads and after each pause.
extern std::atomic<uint8_t> SamplerStop;
// The last sampled registers of each chip slot; written only by the sampler, never cleared.
extern std::atomic<uint8_t> SampleCache[kChipSlots][kSampleRecordSize];

// The sampler's start routine. It ends its thread through ExitThread with exit code 0.
DWORD WINAPI SamplerThread(LPVOID param);

// Starts the sampler thread. Returns false when it could not be started (nothing is left behind).
bool SamplerStart();
// Sets SamplerStop, cuts the sampler's pause short and waits until its thread has ended, so that
// no transfer of the sampler follows. Returns at once when no sampler was started.
void SamplerHalt();

// Releases one initialisation of the chip in `addr`'s slot: clears its flag, lowers InitCount and,
// at zero, stops the sampler and closes the device. Returns what TelvDeInit returns. Does not test
// whether the chip was active: TelvInit uses it to undo its own count increase.
uint32_t ChipRelease(uint8_t addr);

// TelvDeInit's release: releases the chip only when its address is valid and it is active;
// otherwise nothing changes and the current InitCount is returned.
uint32_t ChipReleaseIfActive(uint8_t addr);

}  // namespace telv
