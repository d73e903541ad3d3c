// The chip lifetime's process-wide state, the sampler and its cache.
//
// Bytes shared between callers and the sampler thread are std::atomic<uint8_t>: each access is one
// whole byte, with no lock. Changes of the lifetime (initialisation, release, sampler start and
// stop, device open and close) are made under the lifetime lock only.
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

// The number of each slot's latest initialisation: raised by TelvInit, under the lifetime lock,
// before it writes the chip's register sequence. A failed TelvDacSet releases the chip only while
// the initialisation it read before its write is still the one in force.
extern std::atomic<uint32_t> ChipInitNumber[kChipSlots];
// The same initialisation as a byte that is never 0 (1 to 255), for the sampler's validity byte.
inline constexpr uint8_t InitTag(uint32_t number) {
  return static_cast<uint8_t>(number % 255u + 1u);
}
extern std::atomic<uint8_t> ChipInitTag[kChipSlots];
// Written by the sampler only: the tag of the initialisation under which it last read all of the
// chip's registers in one pass, or 0 once a pass failed on the chip. The cached values of a slot
// count as readings only while this equals the slot's ChipInitTag: from the first complete pass
// after TelvInit, not after a failed pass until the next complete one. A release leaves both
// alone, so the last readings of a released chip still count.
extern std::atomic<uint8_t> SampleReadTag[kChipSlots];
// True while the slot's cached values count as readings.
inline bool SampleCounts(uint8_t slot) {
  return SampleReadTag[slot].load() == ChipInitTag[slot].load();
}

// Set to ask the sampler to end; tested at its start, after each chip's reads and after each pause.
extern std::atomic<uint8_t> SamplerStop;
// The last sampled registers of each chip slot; written only by the sampler, never cleared.
extern std::atomic<uint8_t> SampleCache[kChipSlots][kSampleRecordSize];

// The sampler's start routine; its parameter is the number of its run. On Windows it ends its
// thread through FreeLibraryAndExitThread with exit code 0; elsewhere it returns 0, since ending a
// thread by ExitThread (pthread_exit) may need the loader, which an unload in progress holds.
DWORD WINAPI SamplerThread(LPVOID param);

// A reference that keeps the library's code loaded while a sampler runs: on Windows a reference on
// the library's module, which the sampler drops as its thread ends; elsewhere nothing, since the
// release joins the sampler. Taking and dropping one may wait for the system's loader, so both
// happen outside the lifetime lock.
#if defined(_WIN32)
using LibraryReference = HMODULE;
#else
using LibraryReference = void*;
#endif
LibraryReference LibraryReferenceTake();
void LibraryReferenceDrop(LibraryReference reference);

// Starts the sampler thread, which takes `*reference` over (it is null afterwards). Returns false
// when it could not be started (nothing is left behind, and the reference stays the caller's).
bool SamplerStart(LibraryReference* reference);
// Sets SamplerStop, cuts the sampler's pause short and waits until it has made its last request
// (on platforms other than Windows also until its thread has ended), so that no transfer of the
// sampler follows. Returns at once when no sampler was started.
void SamplerHalt();
// Forgets the sampler without stopping it: the state at load. For the child of a fork, which has
// no sampler thread, and for tests.
void SamplerForget();

// The lifetime lock: held by TelvInit, TelvDeInit and the release inside TelvDacSet.
void LifetimeLock();
void LifetimeUnlock();

// Releases one initialisation of the chip in `addr`'s slot: clears its flag, lowers InitCount and,
// at zero, stops the sampler and closes the device. Returns what TelvDeInit returns. Does not test
// whether the chip was active: TelvInit uses it to undo its own count increase. Lifetime lock held.
uint32_t ChipRelease(uint8_t addr);

// TelvDeInit's release: releases the chip only when its address is valid and it is active;
// otherwise nothing changes and the current InitCount is returned. Lifetime lock held.
uint32_t ChipReleaseIfActive(uint8_t addr);

// The release of a chip whose TelvDacSet write failed, made beside other callers' transfers: like
// ChipReleaseIfActive, but only while `init_number` (the slot's ChipInitNumber read before the
// write) is still the initialisation in force, so that a late failure never undoes a newer
// TelvInit; a last release closes the device only once no transfer holds its handle. Takes the
// lifetime lock itself.
void ChipReleaseAfterFailedWrite(uint8_t addr, uint32_t init_number);

}  // namespace telv
