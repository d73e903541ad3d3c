// The platform layer that stands in for the Windows services: device handles, the virtual clock,
// threads and events. The library's tests lean on each of these behaving like Windows.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "platform/posix/device.h"
#include "platform/posix/win32_compat.h"

namespace telv::test {
namespace {

class PlatformTest : public TelvTest {
 protected:
  static HANDLE OpenSmb() {
    return CreateFileA("\\\\.\\SMB0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  static BOOL Send(HANDLE h) {
    uint8_t block[37] = {0, 5, 0x2C, 0x27, 1};
    DWORD returned = 0;
    return DeviceIoControl(h, 0x222000, block, 37, block, 37, &returned, nullptr);
  }
};

TEST_F(PlatformTest, DeviceIsOpenedWithoutSharing) {
  HANDLE first = OpenSmb();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenSmb(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(CloseHandle(first));
  HANDLE again = OpenSmb();
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(again));
}

TEST_F(PlatformTest, RequestOnAClosedHandleFailsAndIsReportedToTheDevice) {
  HANDLE h = OpenSmb();
  ASSERT_TRUE(Send(h));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_FALSE(Send(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(h)) << "a handle closes once";
  EXPECT_EQ(host->ClosedHandleRequests(), 1u);
  EXPECT_FALSE(Send(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  host = std::make_shared<sim::SimHost>();  // the fixture checks the host it holds at the end
}

TEST_F(PlatformTest, VirtualClockWakesSleepersAtTheirDeadlineAndWraps) {
  platform::UseVirtualClock(0xFFFFFF00u);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  Advance(0x100);
  EXPECT_EQ(GetTickCount(), 0u) << "the tick count wraps at 2^32";
  Advance(5);
  EXPECT_EQ(GetTickCount(), 5u);
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0) << "manual reset stays set";
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(event));
}

DWORD WINAPI SleepTwice(LPVOID arg) {
  auto* ticks = static_cast<DWORD*>(arg);
  Sleep(700);
  ticks[0] = GetTickCount();
  Sleep(700);
  ticks[1] = GetTickCount();
  return 0;
}

TEST_F(PlatformTest, ThreadsRunOnVirtualTimeAndSignalWhenTheyEnd) {
  DWORD ticks[2] = {};
  HANDLE thread = CreateThread(nullptr, 0, SleepTwice, ticks, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(platform::Counters().live_threads, 1u);
  Advance(1000);
  EXPECT_EQ(ticks[0], kStartTick + 700);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  Advance(1000);
  EXPECT_EQ(ticks[1], kStartTick + 1400);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(platform::Counters().live_threads, 0u);
  EXPECT_TRUE(CloseHandle(thread));
}

// A device whose second request waits inside the device until it is let go, and which tells when
// it is destroyed. What the request touches after the wait lives outside the device.
struct Turnstile {
  std::mutex mu;
  std::condition_variable cv;
  int requests = 0;
  bool inside = false;
  bool go = false;
  bool destroyed = false;
};
class TurnstileDevice : public platform::Device {
 public:
  explicit TurnstileDevice(std::shared_ptr<Turnstile> t) : t_(std::move(t)) {}
  ~TurnstileDevice() override {
    std::lock_guard<std::mutex> lock(t_->mu);
    t_->destroyed = true;
  }
  uint32_t Open(uint32_t, uint32_t) override { return ERROR_SUCCESS; }
  bool Close() override { return true; }
  bool Control(uint32_t, void*, uint32_t, void*, uint32_t, uint32_t* returned) override {
    std::shared_ptr<Turnstile> t = t_;
    std::unique_lock<std::mutex> lock(t->mu);
    *returned = 0;
    if (++t->requests == 2) {
      t->inside = true;
      t->cv.notify_all();
      t->cv.wait(lock, [&t] { return t->go; });
    }
    return true;
  }

 private:
  std::shared_ptr<Turnstile> t_;
};

// A request under way keeps its device alive, even when its handle is closed meanwhile, the
// handle's slot in the table is reused by other objects and nothing else holds the device. (The
// platform's threads pass through Close and the table without the mutex on the hot path, so this
// is what keeps the hot path from ever reaching a destroyed device.)
TEST_F(PlatformTest, RequestKeepsItsDeviceAliveWhileItsHandleSlotIsReused) {
  auto turnstile = std::make_shared<Turnstile>();
  platform::RegisterDevice("\\\\.\\TURNSTILE", std::make_shared<TurnstileDevice>(turnstile));
  HANDLE h = CreateFileA("\\\\.\\TURNSTILE", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  platform::RegisterDevice("\\\\.\\TURNSTILE", nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread requester([h] {
    Send(h);  // the first request of this thread on the handle
    Send(h);  // the second, on the hot path, waits inside the device
  });
  {
    std::unique_lock<std::mutex> lock(turnstile->mu);
    ASSERT_TRUE(
        turnstile->cv.wait_for(lock, std::chrono::seconds(10), [&] { return turnstile->inside; }));
  }
  ASSERT_TRUE(CloseHandle(h));
  for (int i = 0; i < 600; ++i) {  // round the table twice: h's slot is taken and freed again
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(CloseHandle(event));
  }
  {
    std::lock_guard<std::mutex> lock(turnstile->mu);
    EXPECT_FALSE(turnstile->destroyed) << "the device was destroyed under a request";
    turnstile->go = true;
    turnstile->cv.notify_all();
  }
  requester.join();
  EXPECT_FALSE(Send(h)) << "the closed handle is refused";
}

// A device that counts the requests it gets.
class CountingDevice : public platform::Device {
 public:
  uint32_t Open(uint32_t, uint32_t) override { return ERROR_SUCCESS; }
  bool Close() override { return true; }
  bool Control(uint32_t, void*, uint32_t, void*, uint32_t, uint32_t* returned) override {
    *returned = 0;
    requests.fetch_add(1);
    return true;
  }
  std::atomic<uint32_t> requests{0};
};

// A thread keeps its reference to the device of an open, and a later open that lands in the same
// slot of the handle table must never pass for it, however many times the slot was reused in
// between (here 2^24, where a 24-bit generation would wrap to the same handle value).
TEST_F(PlatformTest, ReusedSlotNeverPassesForAnEarlierOpen) {
  auto first = std::make_shared<CountingDevice>();
  auto second = std::make_shared<CountingDevice>();
  auto open = [](const char* name, const std::shared_ptr<CountingDevice>& device) {
    platform::RegisterDevice(name, device);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    platform::RegisterDevice(name, nullptr);
    return h;
  };
  auto slot = [](HANDLE h) { return (reinterpret_cast<uintptr_t>(h) - 1) & 0xFF; };

  HANDLE old_handle = open("\\\\.\\FIRST", first);
  ASSERT_NE(old_handle, INVALID_HANDLE_VALUE);
  // A thread that makes a request on the first open and then one on whatever handle it is given.
  std::mutex mu;
  std::condition_variable cv;
  HANDLE next = nullptr;
  BOOL stale_result = TRUE;
  BOOL next_result = FALSE;
  std::thread requester([&] {
    Send(old_handle);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return next != nullptr; });
    // The old handle again, from the thread that still holds a reference for it, while another
    // open fills its slot: the open number must tell the two apart, not merely "some open".
    stale_result = Send(old_handle);
    next_result = Send(next);
  });
  while (first->requests.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(CloseHandle(old_handle));
  platform::AdvanceHandleGenerations((uint64_t{1} << 24) - 1);
  // Take slots round the table until the next one is the first open's slot.
  for (int i = 0; i < 512; ++i) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    if (slot(event) == ((slot(old_handle) + 255) & 0xFF)) break;
  }
  HANDLE new_handle = open("\\\\.\\SECOND", second);
  ASSERT_NE(new_handle, INVALID_HANDLE_VALUE);
  ASSERT_EQ(slot(new_handle), slot(old_handle));
  EXPECT_NE(new_handle, old_handle) << "a handle value came back";
  {
    std::lock_guard<std::mutex> lock(mu);
    next = new_handle;
    cv.notify_all();
  }
  requester.join();
  EXPECT_FALSE(stale_result) << "the stale handle reached a device";
  EXPECT_TRUE(next_result);
  EXPECT_EQ(first->requests.load(), 1u) << "a request reached the closed first open";
  EXPECT_EQ(second->requests.load(), 1u);
  EXPECT_FALSE(Send(old_handle));
  EXPECT_EQ(first->requests.load(), 1u);
  EXPECT_TRUE(CloseHandle(new_handle));
}

}  // namespace
}  // namespace telv::test
