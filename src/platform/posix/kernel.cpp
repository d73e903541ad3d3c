// Windows kernel services on POSIX: handles, devices, threads, events, waits and the clock.
//
// Everything that blocks or wakes goes through one mutex and one condition variable. A wait
// registers itself in a list of waiters; whoever ends it (an event set, a thread ending, the
// virtual clock passing the deadline, or the real clock running out) marks it woken under the
// mutex. Counting the waiters that are not yet woken against the threads that are alive tells
// when the platform's threads have settled, which is what makes virtual time deterministic.
//
// Device requests are the hot path and take no lock: each thread keeps a strong reference to the
// device of the last open handle it made a request on, taken under the mutex, and only checks on
// later requests that the handle is still that same open. A device therefore lives at least as
// long as any request made on it, whatever happens to the handle's slot meanwhile. The one value
// read without the mutex is the slot's atomic open number: every open of a device gets a 64-bit
// number never given out again in the process, so a slot reused however often never passes for
// an earlier open. A thread's record is freed when the thread ends, and every record when the
// library is unloaded.
//
// After a fork the child starts with an empty handle table: the parent's threads do not exist
// there, and the parent's devices drop the child's share of their files.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/posix/clock_control.h"
#include "platform/posix/device.h"
#include "platform/posix/fork_locks.h"
#include "platform/posix/win32_compat.h"

namespace telv::platform {
namespace {

// A waitable object: a thread (signalled when it ends) or an event.
struct Waitable {
  bool signaled = false;
  bool manual_reset = true;
};

struct Waiter {
  Waitable* object;   // null for Sleep
  uint64_t deadline;  // virtual milliseconds; kNoDeadline for INFINITE
  bool woken = false;
};
constexpr uint64_t kNoDeadline = ~static_cast<uint64_t>(0);

enum class Kind : uint8_t { kFree, kDevice, kThread, kEvent, kClosedDevice };

// One entry of the handle table. A closed device entry remembers its device, so that a request on
// the stale handle can be reported to it, until the entry is reused. `open_device` holds the
// number of the open while the entry is an open device handle and 0 otherwise; it is the one
// field that DeviceIoControl reads without the mutex.
struct Entry {
  Kind kind = Kind::kFree;
  uintptr_t generation = 0;
  std::shared_ptr<Device> device;
  std::shared_ptr<Waitable> waitable;
  std::atomic<uint64_t> open_device{0};
  pthread_t thread{};  // kThread: the thread, joined or detached when the handle closes
  bool thread_started = false;
};

// A thread's strong reference to the device of the open handle it last made a request on. It is
// found through a thread-specific key whose destructor frees it when the thread ends (a C++
// thread_local with a destructor would keep the library loaded until every such thread ended);
// the platform's own threads free theirs as they end, and unloading the library deletes the key
// and frees every record left. All records are listed, so that they stay reachable.
struct ThreadDevice {
  uintptr_t token = 0;
  uint64_t open = 0;  // the open number of the handle, when `token` was open
  std::shared_ptr<Device> device;
  bool platform_thread = false;  // a thread of CreateThread, which frees its record as it ends
};
thread_local bool on_platform_thread = false;

constexpr uint32_t kTableSize = 256;
constexpr uint32_t kIndexBits = 8;
// Generations wrap within the token's bits; the top bit stays clear, so that no token is ever
// INVALID_HANDLE_VALUE.
constexpr uintptr_t kGenerationMask = ~static_cast<uintptr_t>(0) >> (kIndexBits + 1);

struct Kernel {
  ForkSafeLock lock{LockRank::kKernel};
  std::mutex& mu = lock.mutex();
  std::condition_variable cv;
  std::array<Entry, kTableSize> table;
  uint32_t next_slot = 0;
  std::map<std::string, std::shared_ptr<Device>> devices;
  std::list<Waiter*> waiters;
  // Written under the mutex; GetTickCount reads them without it.
  std::atomic<bool> virtual_clock{false};
  std::atomic<uint64_t> virtual_now{0};  // virtual milliseconds since UseVirtualClock
  std::atomic<uint32_t> virtual_start{0};
  uint32_t parked = 0;  // waiters not yet woken
  uint32_t live_threads = 0;
  uint32_t open_handles = 0;
  uint64_t waits_started = 0;
  uint64_t threads_created = 0;
  bool fail_next_thread = false;
  uint64_t last_open = 0;  // the number of the latest device open
  std::list<ThreadDevice*> thread_devices;
  pthread_key_t thread_device_key{};
  bool thread_device_key_made = false;
  std::atomic<uint32_t> thread_ends_under_way{0};  // ThreadDeviceEnd calls not yet returned
};

void ForkChild();

void ThreadDeviceEnd(void* record);

Kernel* NewKernel(void* storage) {
  auto* kernel = new (storage) Kernel;
  kernel->thread_device_key_made =
      pthread_key_create(&kernel->thread_device_key, ThreadDeviceEnd) == 0;
  AddForkChildWork(ForkChild);
  return kernel;
}

// The kernel lives in the library's own static storage and is never destroyed: at process exit
// a sampler that the application did not stop may still use it after static destruction, and an
// unloaded library takes the storage with it.
Kernel& K() {
  alignas(Kernel) static unsigned char storage[sizeof(Kernel)];
  static Kernel* kernel = NewKernel(storage);
  return *kernel;
}

// Around a fork the mutex is held (like every lock of the library), so that the child gets the
// table in a consistent state. The child has only the thread that forked: every handle of the
// parent is dropped, each open device gives up the child's share of its files, and nobody waits
// on anything.
//
// Device objects are not destroyed here: a destructor could wait for a lock that a thread of the
// parent held at the fork. The child moves its references into static storage that it never
// frees, and allocates nothing (the parent's allocator may have been in use by another thread).
constexpr uint32_t kKeptThreadRecords = 64;
constexpr uint32_t kKeptReferences = kTableSize + kKeptThreadRecords;
struct KeptReferences {
  alignas(std::shared_ptr<Device>) unsigned char storage[kKeptReferences]
                                                        [sizeof(std::shared_ptr<Device>)] = {};
  uint32_t used = 0;
};
KeptReferences kept_references;

// Moves the reference into the static holder; without room there the reference is forgotten (its
// count is never lowered), never dropped.
void KeepAfterFork(std::shared_ptr<Device>& device) {
  if (device && kept_references.used < kKeptReferences)
    new (kept_references.storage[kept_references.used++])
        std::shared_ptr<Device>(std::move(device));
  new (&device) std::shared_ptr<Device>;
}

void ForkChild() {
  Kernel& k = K();
  for (Entry& entry : k.table) {
    if (entry.kind == Kind::kDevice && entry.device) entry.device->AbandonAfterFork();
    entry.kind = Kind::kFree;
    KeepAfterFork(entry.device);
    entry.waitable.reset();
    entry.open_device.store(0, std::memory_order_relaxed);
    entry.thread_started = false;
  }
  // Waiters and condition-variable state belong to threads that are not in the child.
  k.waiters.clear();
  new (&k.cv) std::condition_variable;
  k.parked = 0;
  k.live_threads = 0;
  k.open_handles = 0;
  for (ThreadDevice* cache : k.thread_devices) {
    KeepAfterFork(cache->device);
    cache->token = 0;
    cache->open = 0;
  }
}

// The calling thread's record, or null.
ThreadDevice* ThreadDeviceOf(const Kernel& k) {
  if (!k.thread_device_key_made) return nullptr;
  return static_cast<ThreadDevice*>(pthread_getspecific(k.thread_device_key));
}

// Frees a thread's record, with the mutex held.
void ThreadDeviceFreeLocked(Kernel& k, ThreadDevice* record) {
  k.thread_devices.remove(record);
  delete record;
}

// The key's destructor: the thread that made requests has ended. An unload may have freed every
// record meanwhile (the key's destructor is already under way when the unload deletes the key), so
// the record is freed only when it is still listed.
// The unload waits for every end under way to leave the mutex, so that none is still in the
// library's code when the unload returns (bar the few instructions before the count is raised).
void ThreadDeviceEnd(void* record) {
  Kernel& k = K();
  k.thread_ends_under_way.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(k.mu);
    auto* ended = static_cast<ThreadDevice*>(record);
    if (std::find(k.thread_devices.begin(), k.thread_devices.end(), ended) !=
        k.thread_devices.end())
      ThreadDeviceFreeLocked(k, ended);
  }
  k.thread_ends_under_way.fetch_sub(1);
}

// A new record for the calling thread, with the mutex held; null when there is no room (the
// request then goes without one).
ThreadDevice* ThreadDeviceNewLocked(Kernel& k) {
  if (!k.thread_device_key_made) return nullptr;
  auto* record = new (std::nothrow) ThreadDevice;
  if (record == nullptr) return nullptr;
  if (pthread_setspecific(k.thread_device_key, record) != 0) {
    delete record;
    return nullptr;
  }
  record->platform_thread = on_platform_thread;
  try {
    k.thread_devices.push_back(record);
  } catch (const std::bad_alloc&) {
    pthread_setspecific(k.thread_device_key, nullptr);
    delete record;
    return nullptr;
  }
  return record;
}

// Frees the calling thread's record, if any, with the mutex held.
void ThreadDeviceDropLocked(Kernel& k) {
  ThreadDevice* record = ThreadDeviceOf(k);
  if (record == nullptr) return;
  pthread_setspecific(k.thread_device_key, nullptr);
  ThreadDeviceFreeLocked(k, record);
}

thread_local DWORD last_error = 0;
void SetLastErrorCode(DWORD code) { last_error = code; }

uint64_t RealMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Milliseconds on the clock in force. Called with the mutex held when virtual.
uint64_t NowLocked(const Kernel& k) {
  return k.virtual_clock ? k.virtual_now.load() : RealMilliseconds();
}

HANDLE TokenOf(uint32_t slot, uintptr_t generation) {
  return reinterpret_cast<HANDLE>(((generation << kIndexBits) | slot) + 1);
}

// Finds the entry of a handle, or null when the handle was never issued or its entry was reused.
Entry* EntryOf(Kernel& k, HANDLE handle) {
  const auto token = reinterpret_cast<uintptr_t>(handle);
  if (token == 0 || handle == INVALID_HANDLE_VALUE) return nullptr;
  const uintptr_t value = token - 1;
  Entry& entry = k.table[value & (kTableSize - 1)];
  if (entry.kind == Kind::kFree || entry.generation != (value >> kIndexBits)) return nullptr;
  return &entry;
}

// Inserts an object; entries are taken round the table so that a stale handle stays recognisable
// for as long as possible. Returns null when the table is full.
HANDLE Insert(Kernel& k, Kind kind, std::shared_ptr<Device> device,
              std::shared_ptr<Waitable> waitable) {
  for (uint32_t n = 0; n < kTableSize; ++n) {
    const uint32_t slot = (k.next_slot + n) % kTableSize;
    Entry& entry = k.table[slot];
    if (entry.kind != Kind::kFree && entry.kind != Kind::kClosedDevice) continue;
    k.next_slot = (slot + 1) % kTableSize;
    entry.kind = kind;
    entry.generation = (entry.generation + 1) & kGenerationMask;
    entry.device = std::move(device);
    entry.waitable = std::move(waitable);
    entry.thread_started = false;
    if (kind == Kind::kDevice) entry.open_device.store(++k.last_open, std::memory_order_release);
    ++k.open_handles;
    return TokenOf(slot, entry.generation);
  }
  return nullptr;
}

void WakeLocked(Kernel& k, Waiter* waiter) {
  if (waiter->woken) return;
  waiter->woken = true;
  --k.parked;
}

void SignalLocked(Kernel& k, Waitable* object) {
  object->signaled = true;
  for (Waiter* waiter : k.waiters)
    if (waiter->object == object) WakeLocked(k, waiter);
  k.cv.notify_all();
}

// The one wait of the layer: on an object, or (object null) a plain pause.
DWORD WaitOn(std::unique_lock<std::mutex>& lock, Kernel& k, Waitable* object, DWORD timeout_ms) {
  ++k.waits_started;
  auto consume = [object] {
    if (!object->manual_reset) object->signaled = false;
    return WAIT_OBJECT_0;
  };
  if (object != nullptr && object->signaled) return consume();
  if (timeout_ms == 0) return WAIT_TIMEOUT;

  Waiter waiter{object, timeout_ms == INFINITE ? kNoDeadline : NowLocked(k) + timeout_ms};
  k.waiters.push_back(&waiter);
  ++k.parked;
  k.cv.notify_all();  // a settling thread may be waiting for this one to park
  while (!waiter.woken) {
    if (!k.virtual_clock && waiter.deadline != kNoDeadline) {
      const uint64_t now = RealMilliseconds();
      if (now >= waiter.deadline) {
        WakeLocked(k, &waiter);
        break;
      }
      k.cv.wait_for(lock, std::chrono::milliseconds(waiter.deadline - now));
    } else {
      k.cv.wait(lock);
    }
  }
  k.waiters.remove(&waiter);
  if (object != nullptr && object->signaled) return consume();
  return WAIT_TIMEOUT;
}

// Allocation failures become a failed call (ERROR_NOT_ENOUGH_MEMORY), never an exception that
// would cross the library's C boundary.
std::shared_ptr<Waitable> NewWaitable() {
  try {
    return std::make_shared<Waitable>();
  } catch (const std::bad_alloc&) {
    SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

struct ThreadStart {
  std::shared_ptr<Waitable> state;
  LPTHREAD_START_ROUTINE start;
  LPVOID param;
};

// Marks the thread ended when its start routine returns or ExitThread unwinds it, after dropping
// the thread's device reference.
struct ThreadEnd {
  std::shared_ptr<Waitable> state;
  ~ThreadEnd() {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mu);
    ThreadDeviceDropLocked(k);
    --k.live_threads;
    SignalLocked(k, state.get());
  }
};

void* ThreadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  on_platform_thread = true;
  ThreadEnd end{start->state};
  start->start(start->param);
  return nullptr;
}

}  // namespace

static void PlatformUnloadLocked(Kernel& k);

// When the library is unloaded (or the process ends), the table lets go of what only it still
// holds: devices of closed handles, registered devices, and the records of threads that are not
// the platform's own (those free theirs as they end; a sampler left running at process exit may
// still be in a request). The key goes first, so that no thread's end calls into unloaded code.
// Open handles are left alone, and everything is done under the mutex.
__attribute__((destructor)) static void PlatformUnload() {
  Kernel& k = K();
  {
    std::lock_guard<std::mutex> lock(k.mu);
    PlatformUnloadLocked(k);
  }
  // A thread whose end began before the key went may still be waiting for the mutex: it finds
  // its record gone and returns; the library's code must stay until it has.
  while (k.thread_ends_under_way.load() != 0) sched_yield();
}

static void PlatformUnloadLocked(Kernel& k) {
  for (Entry& entry : k.table) {
    if (entry.kind != Kind::kClosedDevice) continue;
    entry.kind = Kind::kFree;
    entry.device.reset();
  }
  k.devices.clear();
  if (k.thread_device_key_made) {
    pthread_key_delete(k.thread_device_key);
    k.thread_device_key_made = false;
    for (auto it = k.thread_devices.begin(); it != k.thread_devices.end();) {
      if ((*it)->platform_thread) {
        ++it;
        continue;
      }
      delete *it;
      it = k.thread_devices.erase(it);
    }
  }
}

void RegisterDevice(const std::string& name, std::shared_ptr<Device> device) {
  Kernel& k = K();
  std::lock_guard<std::mutex> lock(k.mu);
  if (device)
    k.devices[name] = std::move(device);
  else
    k.devices.erase(name);
}

void UseVirtualClock(uint32_t start_tick) {
  Kernel& k = K();
  std::lock_guard<std::mutex> lock(k.mu);
  k.virtual_clock = true;
  k.virtual_now = 0;
  k.virtual_start = start_tick;
}

void UseRealClock() {
  Kernel& k = K();
  std::lock_guard<std::mutex> lock(k.mu);
  k.virtual_clock = false;
  k.cv.notify_all();
}

bool SettleThreads() {
  Kernel& k = K();
  std::unique_lock<std::mutex> lock(k.mu);
  return k.cv.wait_for(lock, std::chrono::seconds(20), [&k] { return k.parked >= k.live_threads; });
}

bool AdvanceClock(uint64_t ms) {
  Kernel& k = K();
  uint64_t target = 0;
  {
    std::lock_guard<std::mutex> lock(k.mu);
    target = k.virtual_now + ms;
  }
  if (!SettleThreads()) return false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(k.mu);
      uint64_t next = target;
      for (Waiter* waiter : k.waiters)
        if (!waiter->woken && waiter->deadline <= next) next = waiter->deadline;
      k.virtual_now = std::max(k.virtual_now.load(), next);
      bool woke = false;
      for (Waiter* waiter : k.waiters)
        if (!waiter->woken && waiter->deadline <= k.virtual_now) {
          WakeLocked(k, waiter);
          woke = true;
        }
      k.cv.notify_all();
      if (!woke && k.virtual_now >= target) return true;
    }
    if (!SettleThreads()) return false;
  }
}

PlatformCounters Counters() {
  Kernel& k = K();
  std::lock_guard<std::mutex> lock(k.mu);
  return {k.open_handles, k.live_threads, k.waits_started, k.threads_created};
}

void FailNextThreadCreation() {
  Kernel& k = K();
  std::lock_guard<std::mutex> lock(k.mu);
  k.fail_next_thread = true;
}

void AdvanceHandleGenerations(uint64_t count) {
  Kernel& k = K();
  std::lock_guard<std::mutex> lock(k.mu);
  for (Entry& entry : k.table)
    entry.generation = (entry.generation + static_cast<uintptr_t>(count)) & kGenerationMask;
}

}  // namespace telv::platform

using namespace telv::platform;

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES /*security*/,
                   DWORD disposition, DWORD /*flags*/, HANDLE /*template_file*/) {
  if (name == nullptr || disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  Kernel& k = K();
  std::shared_ptr<Device> device;
  {
    std::lock_guard<std::mutex> lock(k.mu);
    auto found = k.devices.find(name);
    if (found != k.devices.end()) device = found->second;
  }
  if (!device) device = DefaultDevice(name);
  if (!device) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (const uint32_t error = device->Open(access, share); error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> lock(k.mu);
  HANDLE handle = Insert(k, Kind::kDevice, device, nullptr);
  if (handle == nullptr) {
    device->Close();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// True while the slot of `token` still holds the open numbered `open`. Read without the mutex.
static bool StillOpen(Kernel& k, uintptr_t token, uint64_t open) {
  const Entry& entry = k.table[(token - 1) & (kTableSize - 1)];
  return entry.open_device.load(std::memory_order_acquire) == open;
}

static BOOL DeviceRequest(Device& device, DWORD code, LPVOID in, DWORD in_len, LPVOID out,
                          DWORD out_len, LPDWORD returned) {
  uint32_t count = 0;
  const bool ok = device.Control(code, in, in_len, out, out_len, &count);
  if (returned != nullptr) *returned = count;
  if (!ok) SetLastError(ERROR_IO_DEVICE);
  return ok ? TRUE : FALSE;
}

BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD in_len, LPVOID out, DWORD out_len,
                     LPDWORD returned, LPOVERLAPPED /*overlapped*/) {
  Kernel& k = K();
  const auto token = reinterpret_cast<uintptr_t>(handle);
  ThreadDevice* cache = ThreadDeviceOf(k);
  if (cache != nullptr && cache->token == token && token != 0 && StillOpen(k, token, cache->open))
    return DeviceRequest(*cache->device, code, in, in_len, out, out_len, returned);

  // First request of this thread on this handle, or not an open device handle: look it up under
  // the mutex and, when it is open, keep a reference for the next requests.
  std::shared_ptr<Device> device;
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(k.mu);
    Entry* entry = EntryOf(k, handle);
    if (entry != nullptr && (entry->kind == Kind::kDevice || entry->kind == Kind::kClosedDevice)) {
      device = entry->device;
      closed = entry->kind == Kind::kClosedDevice;
    }
    if (device && !closed) {
      if (cache == nullptr) cache = ThreadDeviceNewLocked(k);
      if (cache != nullptr) {
        cache->token = token;
        cache->open = entry->open_device.load(std::memory_order_relaxed);
        cache->device = device;
      }
    }
  }
  if (!device || closed) {
    if (device) device->RequestOnClosedHandle(code, in, in_len);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return DeviceRequest(*device, code, in, in_len, out, out_len, returned);
}

BOOL CloseHandle(HANDLE handle) {
  Kernel& k = K();
  std::shared_ptr<Device> device;
  bool join = false;
  bool detach = false;
  pthread_t thread{};
  {
    std::lock_guard<std::mutex> lock(k.mu);
    Entry* entry = EntryOf(k, handle);
    if (entry == nullptr || entry->kind == Kind::kClosedDevice) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    --k.open_handles;
    if (entry->kind == Kind::kDevice) {
      device = entry->device;
      entry->kind = Kind::kClosedDevice;
      entry->open_device.store(0, std::memory_order_release);
      // The closing thread's own reference to the device goes with the handle.
      if (ThreadDevice* own = ThreadDeviceOf(k);
          own != nullptr && own->token == reinterpret_cast<uintptr_t>(handle))
        ThreadDeviceDropLocked(k);
    } else {
      // Closing a thread's handle joins the thread once it has ended, so that none of its code
      // runs after a wait for its end and the close; a thread still running is detached.
      if (entry->kind == Kind::kThread && entry->thread_started) {
        thread = entry->thread;
        join = entry->waitable->signaled;
        detach = !join;
        entry->thread_started = false;
      }
      entry->kind = Kind::kFree;
      entry->waitable.reset();
    }
  }
  if (join) pthread_join(thread, nullptr);
  if (detach) pthread_detach(thread);
  if (device && !device->Close()) {
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*security*/, SIZE_T /*stack*/,
                    LPTHREAD_START_ROUTINE start, LPVOID param, DWORD /*flags*/,
                    LPDWORD thread_id) {
  Kernel& k = K();
  std::shared_ptr<Waitable> state = NewWaitable();
  if (!state) return nullptr;
  HANDLE handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(k.mu);
    if (k.fail_next_thread) {
      k.fail_next_thread = false;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    handle = Insert(k, Kind::kThread, nullptr, state);
    if (handle == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    ++k.live_threads;
    ++k.threads_created;
    if (thread_id != nullptr) *thread_id = static_cast<DWORD>(k.threads_created);
  }
  pthread_t thread{};
  auto* info = new (std::nothrow) ThreadStart{state, start, param};
  const int error = info == nullptr ? ENOMEM : pthread_create(&thread, nullptr, ThreadMain, info);
  if (error == 0) {
    std::lock_guard<std::mutex> lock(k.mu);
    if (Entry* entry = EntryOf(k, handle)) {
      entry->thread = thread;
      entry->thread_started = true;
    }
  }
  if (error != 0) {
    delete info;
    {
      std::lock_guard<std::mutex> lock(k.mu);
      --k.live_threads;
    }
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // On the virtual clock a new thread runs until it first waits (or ends) before its creator goes
  // on, so that what it does first happens at a known point of every test.
  if (k.virtual_clock) SettleThreads();
  return handle;
}

void ExitThread(DWORD /*code*/) { pthread_exit(nullptr); }

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*security*/, BOOL manual_reset, BOOL initial_state,
                    LPCSTR /*name*/) {
  Kernel& k = K();
  std::shared_ptr<Waitable> event = NewWaitable();
  if (!event) return nullptr;
  event->manual_reset = manual_reset != FALSE;
  event->signaled = initial_state != FALSE;
  std::lock_guard<std::mutex> lock(k.mu);
  HANDLE handle = Insert(k, Kind::kEvent, nullptr, std::move(event));
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

BOOL SetEvent(HANDLE handle) {
  Kernel& k = K();
  std::lock_guard<std::mutex> lock(k.mu);
  Entry* entry = EntryOf(k, handle);
  if (entry == nullptr || entry->kind != Kind::kEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SignalLocked(k, entry->waitable.get());
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  Kernel& k = K();
  std::unique_lock<std::mutex> lock(k.mu);
  Entry* entry = EntryOf(k, handle);
  if (entry == nullptr || !entry->waitable) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::shared_ptr<Waitable> object = entry->waitable;  // kept alive across a concurrent close
  return WaitOn(lock, k, object.get(), timeout_ms);
}

void AcquireSRWLockExclusive(PSRWLOCK lock) { lock->lock.lock(); }
void ReleaseSRWLockExclusive(PSRWLOCK lock) { lock->lock.unlock(); }

void Sleep(DWORD ms) {
  Kernel& k = K();
  std::unique_lock<std::mutex> lock(k.mu);
  WaitOn(lock, k, nullptr, ms);
}

BOOL SwitchToThread() { return sched_yield() == 0 ? TRUE : FALSE; }

DWORD GetTickCount() {
  const Kernel& k = K();
  if (k.virtual_clock) return static_cast<DWORD>(k.virtual_start + k.virtual_now);
  return static_cast<DWORD>(RealMilliseconds());
}
