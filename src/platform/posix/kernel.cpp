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
// later requests that the handle is still open. A device therefore lives at least as long as any
// request made on it, whatever happens to the handle's slot meanwhile, and the one value read
// without the mutex is an atomic generation word, which is enough on weakly ordered processors.
//
// After a fork the child starts with an empty handle table: the parent's threads do not exist
// there, and the parent's devices drop the child's share of their files.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <new>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/posix/clock_control.h"
#include "platform/posix/device.h"
#include "platform/posix/fork.h"
#include "platform/posix/win32_compat.h"

namespace telv::platform {
namespace {

// A waitable object: a thread (signalled when it ends) or an event.
struct Waitable {
  bool signaled = false;
  bool manual_reset = true;
};

struct Waiter {
  Waitable* object;       // null for Sleep
  uint64_t deadline;      // virtual milliseconds; kNoDeadline for INFINITE
  bool woken = false;
};
constexpr uint64_t kNoDeadline = ~static_cast<uint64_t>(0);

enum class Kind : uint8_t { kFree, kDevice, kThread, kEvent, kClosedDevice };

// One entry of the handle table. A closed device entry remembers its device, so that a request on
// the stale handle can be reported to it, until the entry is reused. `open_device` holds the
// generation plus one while the entry is an open device handle and 0 otherwise; it is the one
// field that DeviceIoControl reads without the mutex.
struct Entry {
  Kind kind = Kind::kFree;
  uint32_t generation = 0;
  std::shared_ptr<Device> device;
  std::shared_ptr<Waitable> waitable;
  std::atomic<uint32_t> open_device{0};
  pthread_t thread{};         // kThread: the thread, joined or detached when the handle closes
  bool thread_started = false;
};

// A thread's strong reference to the device of the open handle it last made a request on. The
// thread-local pointer to it is trivially destructible, so that no destructor of ours runs at a
// thread's end and nothing holds the library loaded; the platform's own threads free theirs as
// they end, other threads keep one small record each, listed so that it stays reachable.
struct ThreadDevice {
  uintptr_t token = 0;
  std::shared_ptr<Device> device;
};
thread_local ThreadDevice* thread_device = nullptr;

constexpr uint32_t kTableSize = 256;
constexpr uint32_t kIndexBits = 8;

struct Kernel {
  std::mutex mu;
  std::condition_variable cv;
  std::array<Entry, kTableSize> table;
  uint32_t next_slot = 0;
  std::map<std::string, std::shared_ptr<Device>> devices;
  std::list<Waiter*> waiters;
  // Written under the mutex; GetTickCount reads them without it.
  std::atomic<bool> virtual_clock{false};
  std::atomic<uint64_t> virtual_now{0};  // virtual milliseconds since UseVirtualClock
  std::atomic<uint32_t> virtual_start{0};
  uint32_t parked = 0;       // waiters not yet woken
  uint32_t live_threads = 0;
  uint32_t open_handles = 0;
  uint64_t waits_started = 0;
  uint64_t threads_created = 0;
  bool fail_next_thread = false;
  std::list<ThreadDevice*> thread_devices;
};

void ForkPrepare();
void ForkParent();
void ForkChild();

Kernel* NewKernel() {
  auto* kernel = new Kernel;
  pthread_atfork(ForkPrepare, ForkParent, ForkChild);
  return kernel;
}

Kernel& K() {
  static Kernel* kernel = NewKernel();  // never destroyed: threads may outlive static destruction
  return *kernel;
}

// Around a fork the mutex is held, so that the child gets the table in a consistent state.
void ForkPrepare() { K().mu.lock(); }
void ForkParent() { K().mu.unlock(); }

// The child has only the thread that forked: every handle of the parent is dropped, each open
// device gives up the child's share of its files, and nobody waits on anything.
//
// Device objects are not destroyed here: a destructor could wait for a lock that a thread of the
// parent held at the fork. The child keeps them, unused, in a holder it never frees.
void ForkChild() {
  Kernel& k = K();
  static std::list<std::shared_ptr<Device>>* kept = nullptr;
  if (kept == nullptr) kept = new (std::nothrow) std::list<std::shared_ptr<Device>>;
  // Moves the reference into the holder; without room there the reference is forgotten (its
  // count is never lowered), never dropped.
  auto keep = [](std::shared_ptr<Device>& device) {
    if (kept != nullptr && device) {
      try {
        kept->push_back(std::move(device));
      } catch (const std::bad_alloc&) {
      }
    }
    new (&device) std::shared_ptr<Device>;
  };
  for (Entry& entry : k.table) {
    if (entry.kind == Kind::kDevice && entry.device) entry.device->AbandonAfterFork();
    entry.kind = Kind::kFree;
    keep(entry.device);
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
    keep(cache->device);
    cache->token = 0;
  }
  k.mu.unlock();
}

thread_local DWORD last_error = 0;
void SetLastErrorCode(DWORD code) { last_error = code; }

uint64_t RealMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Milliseconds on the clock in force. Called with the mutex held when virtual.
uint64_t NowLocked(const Kernel& k) { return k.virtual_clock ? k.virtual_now.load() : RealMilliseconds(); }

HANDLE TokenOf(uint32_t slot, uint32_t generation) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>((generation << kIndexBits) | slot) + 1);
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
    entry.generation = (entry.generation + 1) & 0xFFFFFFu;
    entry.device = std::move(device);
    entry.waitable = std::move(waitable);
    entry.thread_started = false;
    if (kind == Kind::kDevice) entry.open_device.store(entry.generation + 1, std::memory_order_release);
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
    if (thread_device != nullptr) {
      k.thread_devices.remove(thread_device);
      delete thread_device;
      thread_device = nullptr;
    }
    --k.live_threads;
    SignalLocked(k, state.get());
  }
};

void* ThreadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  ThreadEnd end{start->state};
  start->start(start->param);
  return nullptr;
}

}  // namespace

bool InstallForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  K();  // the platform's handlers first, so that they run inside these
  return pthread_atfork(prepare, parent, child) == 0;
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
  return k.cv.wait_for(lock, std::chrono::seconds(20),
                       [&k] { return k.parked >= k.live_threads; });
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

// True while `token` is an open device handle. Read without the mutex.
static bool StillOpen(Kernel& k, uintptr_t token) {
  const uintptr_t value = token - 1;
  const Entry& entry = k.table[value & (kTableSize - 1)];
  const auto want = static_cast<uint32_t>((value >> kIndexBits) + 1);
  return entry.open_device.load(std::memory_order_acquire) == want;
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
  ThreadDevice* cache = thread_device;
  if (cache != nullptr && cache->token == token && token != 0 && StillOpen(k, token))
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
      if (cache == nullptr) {
        cache = new (std::nothrow) ThreadDevice;
        if (cache != nullptr) {
          k.thread_devices.push_back(cache);
          thread_device = cache;
        }
      }
      if (cache != nullptr) {
        cache->token = token;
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

void AcquireSRWLockExclusive(PSRWLOCK lock) { pthread_mutex_lock(&lock->mutex); }
void ReleaseSRWLockExclusive(PSRWLOCK lock) { pthread_mutex_unlock(&lock->mutex); }

void Sleep(DWORD ms) {
  Kernel& k = K();
  std::unique_lock<std::mutex> lock(k.mu);
  WaitOn(lock, k, nullptr, ms);
}

DWORD GetTickCount() {
  const Kernel& k = K();
  if (k.virtual_clock) return static_cast<DWORD>(k.virtual_start + k.virtual_now);
  return static_cast<DWORD>(RealMilliseconds());
}
