/*
 * End-to-end test of telv.dll on the real Windows path: run under Wine (64-bit), it loads the DLL
 * with LoadLibraryA and GetProcAddress, as a client without the import library does, and drives
 * every export against smbsim.sys, our simulated SMBus host driver, which Wine runs in kernel mode
 * in its driver host. The library reaches it through CreateFileA("\\.\SMB0") and DeviceIoControl
 * exactly as it would reach the real driver; the test reads the driver's request log, presets its
 * registers and injects faults through the driver's second device, "\\.\SmbSimCtl".
 *
 *   telv_wine_test.exe [path\to\telv.dll]
 *
 * The driver must be installed as the demand-start kernel service "smbsim" but not started: the
 * test begins with the no-driver path and then starts the service itself (scripts/test-windows.sh
 * prepares the Wine prefix). The library's state is process-wide, so the cases run in order in one
 * process, each leaving no chip initialised. Ends with "N passed, N failed"; exit code 0 only when
 * every case passed.
 */
#include <windows.h>
/* after windows.h, which it needs */
#include <tlhelp32.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "smbsim_ioctl.h"
#include "telv.h"

/* ---------------------------------------------------------------------------------------------
 * The library, as GetProcAddress gives it. The pointer types come from the public header, so the
 * calls use exactly the declared calling convention.
 */
/* clang-format off */
#define TELV_EXPORTS(X)                                                                            \
  X(TelvInit) X(TelvDeInit) X(TelvTempGet) X(TelvTempLimitGet) X(TelvTempLimitSet) X(TelvVoltGet) \
  X(TelvVoltLimitGet) X(TelvVoltLimitSet) X(TelvFanCountGet) X(TelvFanDivisorGet)                \
  X(TelvFanDivisorSet) X(TelvFanLimitGet) X(TelvFanLimitSet) X(TelvStatusGet) X(TelvVidGet)      \
  X(TelvDacSet)
/* clang-format on */

static struct {
#define TELV_MEMBER(name) __typeof__(name)* name;
  TELV_EXPORTS(TELV_MEMBER)
#undef TELV_MEMBER
} telv;

static HMODULE g_module;
static const char* g_dll_path = "telv.dll";

static int LoadTelv(void) {
  g_module = LoadLibraryA(g_dll_path);
  if (g_module == NULL) return 0;
  int all = 1;
#define TELV_RESOLVE(name)                                               \
  telv.name = (__typeof__(name)*)(void*)GetProcAddress(g_module, #name); \
  if (telv.name == NULL) all = 0;
  TELV_EXPORTS(TELV_RESOLVE)
#undef TELV_RESOLVE
  return all;
}

/* ---------------------------------------------------------------------------------------------
 * Checks. A case passes when all of its checks pass; a failed check prints what it saw.
 */
static int g_passed, g_failed, g_case_failures;
static const char* g_case;

static void Fail(int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  printf("    FAIL (line %d): ", line);
  vprintf(fmt, args);
  printf("\n");
  va_end(args);
  fflush(stdout);
  ++g_case_failures;
}

#define CHECK(cond, ...)                      \
  do {                                        \
    if (!(cond)) Fail(__LINE__, __VA_ARGS__); \
  } while (0)
#define CHECK_EQ(actual, expected, what)                                                       \
  do {                                                                                         \
    unsigned long long a_ = (unsigned long long)(actual), e_ = (unsigned long long)(expected); \
    if (a_ != e_)                                                                              \
      Fail(__LINE__, "%s: got %llu (0x%llX), want %llu (0x%llX)", what, a_, a_, e_, e_);       \
  } while (0)

static void Note(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  printf("    note: ");
  vprintf(fmt, args);
  printf("\n");
  va_end(args);
  fflush(stdout);
}

typedef void (*CaseFn)(void);
static void RunCase(const char* name, CaseFn fn) {
  g_case = name;
  g_case_failures = 0;
  printf("[ RUN  ] %s\n", name);
  fflush(stdout);
  DWORD start = GetTickCount();
  fn();
  DWORD took = GetTickCount() - start;
  if (g_case_failures == 0) {
    ++g_passed;
    printf("[  OK  ] %s (%lu ms)\n", name, (unsigned long)took);
  } else {
    ++g_failed;
    printf("[ FAIL ] %s (%lu ms)\n", name, (unsigned long)took);
  }
  fflush(stdout);
}

/* ---------------------------------------------------------------------------------------------
 * Process resources: threads (Toolhelp snapshot) and handles (GetProcessHandleCount).
 */
static int ThreadCount(void) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  int count = 0;
  const DWORD pid = GetCurrentProcessId();
  for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == pid) ++count;
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snap);
  return count;
}

/* Handles: GetProcessHandleCount where it counts (Windows); Wine 8 has it as a stub that reports 0,
   so there the count comes from the system's handle table (NtQuerySystemInformation with
   SystemExtendedHandleInformation), which Wine does fill. TestExportsResolve picks the source and
   checks that it counts a new handle. */
typedef struct {
  PVOID Object;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR HandleValue;
  ULONG GrantedAccess;
  USHORT CreatorBackTraceIndex;
  USHORT ObjectTypeIndex;
  ULONG HandleAttributes;
  ULONG Reserved;
} HandleEntryEx;
typedef struct {
  ULONG_PTR NumberOfHandles;
  ULONG_PTR Reserved;
  HandleEntryEx Handles[1];
} HandleInfoEx;
typedef LONG(WINAPI* NtQuerySystemInformationFn)(ULONG, PVOID, ULONG, PULONG);
enum { kSystemExtendedHandleInformation = 64 };

static long HandleCountFromSystemTable(void) {
  NtQuerySystemInformationFn query = (NtQuerySystemInformationFn)(void*)GetProcAddress(
      GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
  if (query == NULL) return -1;
  static void* buffer;
  static ULONG size = 1u << 20;
  for (int tries = 0; tries < 8; ++tries) {
    if (buffer == NULL) buffer = VirtualAlloc(NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (buffer == NULL) return -1;
    ULONG needed = 0;
    LONG status = query(kSystemExtendedHandleInformation, buffer, size, &needed);
    if (status == (LONG)0xC0000004 /* STATUS_INFO_LENGTH_MISMATCH */) {
      VirtualFree(buffer, 0, MEM_RELEASE);
      buffer = NULL;
      size = (needed > size ? needed : size) * 2;
      continue;
    }
    if (status < 0) return -1;
    const HandleInfoEx* info = (const HandleInfoEx*)buffer;
    const ULONG_PTR pid = GetCurrentProcessId();
    long count = 0;
    for (ULONG_PTR i = 0; i < info->NumberOfHandles; ++i)
      if (info->Handles[i].UniqueProcessId == pid) ++count;
    return count;
  }
  return -1;
}

static int g_handle_count_from_system_table;

static long HandleCount(void) {
  if (g_handle_count_from_system_table) return HandleCountFromSystemTable();
  DWORD count = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return -1;
  return (long)count;
}

/* Picks GetProcessHandleCount when it sees a new handle, else the system table. Returns 0 when
   neither counts. */
static int HandleCountChoose(void) {
  for (int source = 0; source < 2; ++source) {
    g_handle_count_from_system_table = source;
    long before = HandleCount();
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    long with = HandleCount();
    CloseHandle(event);
    long after = HandleCount();
    if (before > 0 && with == before + 1 && after == before) return 1;
  }
  return 0;
}

struct Resources {
  int threads;
  long handles;
};
static struct Resources ResourcesNow(void) {
  struct Resources r = {ThreadCount(), HandleCount()};
  return r;
}

/* The resources once the threads of an earlier test have ended: the counts taken until they
   have not fallen for 300 ms (2 s at most), so that a thread still ending is not counted in a
   base. */
static struct Resources SettledResources(void) {
  struct Resources r = ResourcesNow();
  DWORD still_ms = 0;
  for (DWORD waited = 0; waited < 2000 && still_ms < 300; waited += 50) {
    Sleep(50);
    struct Resources now = ResourcesNow();
    still_ms = now.threads < r.threads ? 0 : still_ms + 50;
    if (now.threads < r.threads) r = now;
  }
  return ResourcesNow();
}
/* The release returns once the sampler has made its last request; its thread ends a moment later,
   so the counts are given up to one second to come back. */
static struct Resources ResourcesSettled(struct Resources base) {
  struct Resources now = ResourcesNow();
  for (int i = 0; i < 100 && (now.threads != base.threads || now.handles != base.handles); ++i) {
    Sleep(10);
    now = ResourcesNow();
  }
  return now;
}
#define CHECK_RESOURCES(base, what)                                                         \
  do {                                                                                      \
    struct Resources now_ = ResourcesSettled(base);                                         \
    CHECK(now_.threads == (base).threads && now_.handles == (base).handles,                 \
          "%s: threads %d, handles %ld; want %d and %ld", what, now_.threads, now_.handles, \
          (base).threads, (base).handles);                                                  \
  } while (0)

/* ---------------------------------------------------------------------------------------------
 * The simulated driver's control channel.
 */
static HANDLE g_ctl = INVALID_HANDLE_VALUE;

static BOOL Ctl(DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len, DWORD* got) {
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(g_ctl, code, (void*)in, in_len, out, out_len, &returned, NULL);
  if (got != NULL) *got = returned;
  return ok;
}

static void SimReset(void) {
  CHECK(Ctl(SMBSIM_IOCTL_RESET, NULL, 0, NULL, 0, NULL), "driver reset failed (%lu)",
        GetLastError());
}

static void SimSetRegs(uint8_t chip, uint8_t first, const uint8_t* bytes, unsigned count) {
  struct smbsim_regs regs;
  memset(&regs, 0, sizeof regs);
  regs.chip = chip;
  regs.first = first;
  regs.count = (unsigned short)count;
  memcpy(regs.bytes, bytes, count);
  CHECK(Ctl(SMBSIM_IOCTL_SET_REGS, &regs, SMBSIM_REGS_HEADER + count, NULL, 0, NULL),
        "driver register preset failed (%lu)", GetLastError());
}

static void SimSetReg(uint8_t chip, uint8_t reg, uint8_t value) {
  SimSetRegs(chip, reg, &value, 1);
}

static void SimGetRegs(uint8_t chip, uint8_t out[256]) {
  struct smbsim_regs regs;
  memset(&regs, 0, sizeof regs);
  regs.chip = chip;
  DWORD got = 0;
  memset(out, 0xEE, 256);
  CHECK(Ctl(SMBSIM_IOCTL_GET_REGS, &regs, SMBSIM_REGS_HEADER, out, 256, &got) && got == 256,
        "driver register read failed (%lu)", GetLastError());
}

static uint8_t SimReg(uint8_t chip, uint8_t reg) {
  uint8_t regs[256];
  SimGetRegs(chip, regs);
  return regs[reg];
}

static void SimFault(unsigned addr, unsigned reg, unsigned dir, unsigned nth) {
  struct smbsim_fault fault = {(unsigned short)addr, (unsigned short)reg, dir, nth};
  CHECK(Ctl(SMBSIM_IOCTL_ADD_FAULT, &fault, sizeof fault, NULL, 0, NULL),
        "driver fault rule failed (%lu)", GetLastError());
}

static void SimClearFaults(void) {
  CHECK(Ctl(SMBSIM_IOCTL_CLEAR_FAULTS, NULL, 0, NULL, 0, NULL), "driver fault clear failed");
}

static struct smbsim_stats SimStatsNow(void) {
  struct smbsim_stats stats;
  memset(&stats, 0xFF, sizeof stats);
  DWORD got = 0;
  CHECK(Ctl(SMBSIM_IOCTL_GET_STATS, NULL, 0, &stats, sizeof stats, &got) && got == sizeof stats,
        "driver stats failed (%lu)", GetLastError());
  return stats;
}

/* Wine's server hands the driver IRP_MJ_CREATE and IRP_MJ_CLOSE after CreateFileA and CloseHandle
   have returned, so the driver may count an open or a close a moment later. Waits (500 ms at most)
   until the count of open handles is `open_now`, then returns the counters. */
static struct smbsim_stats SimStats(int open_now) {
  struct smbsim_stats stats = SimStatsNow();
  for (int i = 0; i < 50 && stats.open_now != open_now; ++i) {
    Sleep(10);
    stats = SimStatsNow();
  }
  return stats;
}

/* The request log. LogSince(mark) fetches the entries from index `mark` on into g_log. */
static struct smbsim_log_entry g_log[SMBSIM_LOG_CAPACITY];

static unsigned LogSince(unsigned mark) {
  static unsigned char
      buffer[sizeof(struct smbsim_log_header) + 256 * sizeof(struct smbsim_log_entry)];
  unsigned count = 0;
  for (;;) {
    unsigned first = mark + count;
    DWORD got = 0;
    if (!Ctl(SMBSIM_IOCTL_GET_LOG, &first, sizeof first, buffer, sizeof buffer, &got)) {
      Fail(__LINE__, "driver log read failed (%lu)", GetLastError());
      return count;
    }
    const struct smbsim_log_header* head = (const struct smbsim_log_header*)buffer;
    CHECK(head->dropped == 0, "driver log overflowed (%u dropped)", head->dropped);
    if (head->count == 0) return count;
    memcpy(&g_log[count], buffer + sizeof *head, head->count * sizeof(struct smbsim_log_entry));
    count += head->count;
  }
}

static unsigned LogTotal(void) {
  struct smbsim_log_header head;
  unsigned first = 0xFFFFFFFFu;
  memset(&head, 0, sizeof head);
  if (!Ctl(SMBSIM_IOCTL_GET_LOG, &first, sizeof first, &head, sizeof head, NULL)) {
    Fail(__LINE__, "driver log read failed (%lu)", GetLastError());
    return 0;
  }
  return head.total;
}

/* ---------------------------------------------------------------------------------------------
 * Expected traffic. A request is (protocol, register, value, failed) on one chip; the block that
 * the library must send is then fixed byte for byte: 0, protocol, address, register, 1, value for a
 * write (0 for a read), 31 zero bytes; 37 bytes in, 37 bytes out, control code 0x222000.
 */
enum { R = 5, W = 4 };
#define ACTIVE_2C 1u /* CheckTraffic's mask of sampled chips: slot 0, chip 0x2C */
struct Req {
  uint8_t protocol;
  uint8_t reg;
  uint8_t value; /* written byte; for a read the byte the driver returned (checked when `reply`) */
  uint8_t failed;
};

static const uint8_t kSampled[11] = {0x21, 0x20, 0x22, 0x23, 0x24, 0x25,
                                     0x27, 0x28, 0x29, 0x41, 0x42};

static int IsSampled(uint8_t reg) {
  for (int i = 0; i < 11; ++i)
    if (kSampled[i] == reg) return 1;
  return 0;
}

static const char* Describe(const struct smbsim_log_entry* e) {
  static char text[200];
  snprintf(text, sizeof text, "#%u code 0x%X in %u out %u block %02X %02X %02X %02X %02X %02X %s",
           e->seq, e->code, e->in_len, e->out_len, e->block[0], e->block[1], e->block[2],
           e->block[3], e->block[4], e->block[5], e->failed ? "failed" : "ok");
  return text;
}

/* Checks that the entry is exactly the library's request block for `addr` and `req`. */
static void CheckRequest(const struct smbsim_log_entry* e, uint8_t addr, const struct Req* req,
                         int check_reply, const char* what, unsigned index) {
  uint8_t want[40];
  memset(want, 0, sizeof want);
  want[1] = req->protocol;
  want[2] = addr;
  want[3] = req->reg;
  want[4] = 1;
  want[5] = req->protocol == W ? req->value : 0;
  int ok = e->code == SMBSIM_SMB_IOCTL && e->in_len == SMBSIM_BLOCK_SIZE &&
           e->out_len == SMBSIM_BLOCK_SIZE && memcmp(e->block, want, sizeof want) == 0 &&
           e->failed == req->failed;
  if (ok && check_reply && req->protocol == R && !req->failed) ok = e->reply == req->value;
  CHECK(ok, "%s request %u: %s (reply %02X); want %s %02X reg %02X value %02X%s", what, index,
        Describe(e), e->reply, req->protocol == W ? "write" : "read", addr, req->reg, req->value,
        req->failed ? " failed" : "");
}

/* Checks the traffic since `mark`: the first requests for `addr` are exactly `reqs` (with reply
   values when `check_reply`), and every other request is a read of a sampled register of one of
   the chips in `sampled` (a bit per chip slot): the sampler's. Returns the count of sampler reads.
 */
static unsigned CheckTraffic(unsigned mark, uint8_t addr, const struct Req* reqs, unsigned n,
                             int check_reply, unsigned sampled, const char* what) {
  unsigned total = LogSince(mark);
  unsigned matched = 0, sampler = 0;
  for (unsigned i = 0; i < total; ++i) {
    const struct smbsim_log_entry* e = &g_log[i];
    if (e->block[2] == addr && e->code == SMBSIM_SMB_IOCTL && matched < n) {
      CheckRequest(e, addr, &reqs[matched], check_reply, what, matched);
      ++matched;
      continue;
    }
    uint8_t other = e->block[2];
    int is_sampler = e->code == SMBSIM_SMB_IOCTL && e->in_len == SMBSIM_BLOCK_SIZE &&
                     e->out_len == SMBSIM_BLOCK_SIZE && e->block[1] == R && other >= 0x2C &&
                     other <= 0x2F && ((sampled >> (other & 3)) & 1) && IsSampled(e->block[3]);
    CHECK(is_sampler, "%s: request that is neither the call's nor the sampler's: %s", what,
          Describe(e));
    ++sampler;
  }
  CHECK(matched == n, "%s: %u requests for chip %02X, want %u", what, matched, addr, n);
  return sampler;
}

/* The initialisation sequence for a chip whose registers held `before` (whole chip). */
static unsigned InitSequence(const uint8_t before[256], struct Req out[27]) {
  static const uint8_t writes[19][2] = {{0x40, 0x80}, {0x2D, 0xFF}, {0x2E, 0x00}, {0x2B, 0xFF},
                                        {0x2C, 0x00}, {0x2F, 0xFF}, {0x30, 0x00}, {0x31, 0xFF},
                                        {0x32, 0x00}, {0x33, 0xFF}, {0x34, 0x00}, {0x35, 0xFF},
                                        {0x36, 0x00}, {0x37, 0xFF}, {0x38, 0xC9}, {0x39, 0x7F},
                                        {0x3A, 0xC9}, {0x3B, 0xFF}, {0x3C, 0xFF}};
  static const uint8_t rmw[4][3] = {
      {0x4D, 0xFF, 0x07}, {0x4C, 0xFF, 0x01}, {0x4B, 0xFE, 0x02}, {0x40, 0xF7, 0x01}};
  uint8_t regs[256];
  memcpy(regs, before, 256);
  unsigned n = 0;
  for (int i = 0; i < 19; ++i) {
    struct Req req = {W, writes[i][0], writes[i][1], 0};
    out[n++] = req;
    regs[writes[i][0]] = writes[i][1];
  }
  for (int i = 0; i < 4; ++i) {
    uint8_t reg = rmw[i][0];
    struct Req read = {R, reg, regs[reg], 0};
    out[n++] = read;
    uint8_t value = (uint8_t)((regs[reg] & rmw[i][1]) | rmw[i][2]);
    struct Req write = {W, reg, value, 0};
    out[n++] = write;
    regs[reg] = value;
  }
  return n;
}

/* Polls `cond` every 10 ms for at most `timeout_ms`; returns the time it took, or -1. */
#define WAIT_UNTIL(cond, timeout_ms, elapsed)                   \
  do {                                                          \
    DWORD start_ = GetTickCount();                              \
    (elapsed) = -1;                                             \
    for (;;) {                                                  \
      if (cond) {                                               \
        (elapsed) = (long)(GetTickCount() - start_);            \
        break;                                                  \
      }                                                         \
      if (GetTickCount() - start_ > (DWORD)(timeout_ms)) break; \
      Sleep(10);                                                \
    }                                                           \
  } while (0)

/* ---------------------------------------------------------------------------------------------
 * Cases, in the order they run.
 */
static struct Resources g_loaded; /* right after LoadLibraryA, before any call */
static struct Resources g_before_load;

static void TestExportsResolve(void) {
  CHECK(g_module != NULL, "LoadLibraryA(%s) failed (%lu)", g_dll_path, GetLastError());
#define TELV_CHECK_RESOLVED(name) CHECK(telv.name != NULL, "GetProcAddress(%s) is NULL", #name);
  TELV_EXPORTS(TELV_CHECK_RESOLVED)
#undef TELV_CHECK_RESOLVED
  static const char* const not_exported[] = {"DllMain",          "ChipRegGet", "ChipRegSet",
                                             "SamplerThread",    "TelvInit@4", "_TelvInit@4",
                                             "DllMainCRTStartup"};
  for (unsigned i = 0; i < sizeof not_exported / sizeof not_exported[0]; ++i)
    CHECK(GetProcAddress(g_module, not_exported[i]) == NULL, "%s is exported", not_exported[i]);
  /* DllMain does no work: loading started no thread and kept no handle. */
  CHECK(g_loaded.threads == g_before_load.threads, "threads %d after LoadLibraryA, %d before",
        g_loaded.threads, g_before_load.threads);
  CHECK(g_loaded.handles == g_before_load.handles, "handles %ld after LoadLibraryA, %ld before",
        g_loaded.handles, g_before_load.handles);
  /* The counters are live, so that comparing them means something. */
  CHECK(g_loaded.threads >= 1, "the thread snapshot does not see this thread");
  Note("handles counted by %s", g_handle_count_from_system_table
                                    ? "the system handle table (GetProcessHandleCount reports 0)"
                                    : "GetProcessHandleCount");
  Note("baseline: %d threads, %ld handles", g_loaded.threads, g_loaded.handles);
}

static void TestNoDriverInit(void) {
  struct Resources base = ResourcesNow();
  CHECK_EQ(telv.TelvInit(0x2C), ERROR_FILE_NOT_FOUND, "TelvInit(0x2C) without a driver");
  CHECK_RESOURCES(base, "after the failed TelvInit");
  CHECK_EQ(telv.TelvInit(0x2C), ERROR_FILE_NOT_FOUND, "second TelvInit(0x2C) without a driver");
  CHECK_EQ(telv.TelvInit(0x12F), ERROR_FILE_NOT_FOUND, "TelvInit(0x12F) without a driver");
  CHECK_EQ(telv.TelvInit(0x30), TELV_ERROR_INVALID_PARAMETER, "TelvInit(0x30)");
  CHECK_EQ(telv.TelvDeInit(0x2C), 0, "TelvDeInit(0x2C) with nothing initialised");
  CHECK_RESOURCES(base, "after the failed TelvInit calls");
}

static void TestNoDriverTransfers(void) {
  struct Resources base = ResourcesNow();
  uint8_t b = 0x77, b2 = 0x66;
  CHECK_EQ(telv.TelvVidGet(0x2C, &b), TELV_ERROR_IO_DEVICE, "TelvVidGet without the device");
  CHECK_EQ(b, 0x77, "TelvVidGet's byte after a failed read");
  CHECK_EQ(telv.TelvTempLimitGet(0x2C, 0, &b), TELV_ERROR_IO_DEVICE, "TelvTempLimitGet");
  CHECK_EQ(telv.TelvFanDivisorGet(0x2C, 0, &b), TELV_ERROR_IO_DEVICE, "TelvFanDivisorGet");
  CHECK_EQ(b, 0x77, "TelvFanDivisorGet's byte after a failed read");
  CHECK_EQ(telv.TelvVoltLimitSet(0x2C, 0, 0, 1), TELV_ERROR_IO_DEVICE, "TelvVoltLimitSet");
  CHECK_EQ(telv.TelvStatusGet(0x2C, &b, &b2), TELV_ERROR_IO_DEVICE, "TelvStatusGet");
  CHECK(b == 0x77 && b2 == 0x66, "TelvStatusGet wrote its bytes after a failure");
  CHECK_EQ(telv.TelvDacSet(0x2C, 0x10), TELV_ERROR_IO_DEVICE, "TelvDacSet");
  CHECK_EQ(telv.TelvDeInit(0x2C), 0, "TelvDeInit after the failed TelvDacSet");
  /* A value the sampler never read is no reading: 1117, the byte left alone. */
  b = 0x77;
  CHECK_EQ(telv.TelvTempGet(0x2C, &b), TELV_ERROR_IO_DEVICE, "TelvTempGet of the never sampled cache");
  CHECK_EQ(b, 0x77, "TelvTempGet of the never sampled cache");
  CHECK_EQ(telv.TelvVoltGet(0x2F, 5, &b), TELV_ERROR_IO_DEVICE, "TelvVoltGet of the never sampled cache");
  CHECK_EQ(b, 0x77, "TelvVoltGet of the never sampled cache");
  CHECK_RESOURCES(base, "after the calls without a device");
}

static int StartDriver(void) {
  SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
  if (scm == NULL) {
    printf("cannot open the service manager (%lu)\n", GetLastError());
    return 0;
  }
  SC_HANDLE service = OpenServiceA(scm, SMBSIM_SERVICE_NAME, SERVICE_START | SERVICE_QUERY_STATUS);
  if (service == NULL) {
    printf("cannot open the service %s (%lu): is it installed?\n", SMBSIM_SERVICE_NAME,
           GetLastError());
    CloseServiceHandle(scm);
    return 0;
  }
  BOOL started = StartServiceA(service, 0, NULL);
  DWORD error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
  if (!started && error != ERROR_SERVICE_ALREADY_RUNNING) {
    printf("cannot start the service %s (%lu)\n", SMBSIM_SERVICE_NAME, error);
    return 0;
  }
  DWORD start = GetTickCount();
  while ((g_ctl = CreateFileA(SMBSIM_CTL_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              0, NULL)) == INVALID_HANDLE_VALUE) {
    if (GetTickCount() - start > 20000) {
      printf("the driver's control device did not appear (%lu)\n", GetLastError());
      return 0;
    }
    Sleep(50);
  }
  printf("driver started in %lu ms\n", (unsigned long)(GetTickCount() - start));
  return 1;
}

/* The same process, without reloading the DLL: the TelvInit after the driver came up opens it. */
static void TestInitAfterDriverStarted(void) {
  SimReset();
  uint8_t before[256];
  for (int i = 0; i < 256; ++i) before[i] = (uint8_t)(i ^ 0x5A);
  before[0x4D] = 0x50;
  before[0x4C] = 0x10;
  before[0x4B] = 0x05;
  before[0x40] = 0x0C;
  SimSetRegs(0x2C, 0, before, 256);
  struct Resources base = ResourcesNow();
  unsigned mark = LogTotal();

  CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C) once the driver is there");
  struct smbsim_stats stats = SimStats(1);
  CHECK_EQ(stats.opens, 1, "opens of SMB0");
  CHECK_EQ(stats.open_now, 1, "handles open on SMB0");
  struct Resources running = ResourcesNow();
  CHECK(running.threads == base.threads + 1, "threads while initialised: %d, want %d (sampler)",
        running.threads, base.threads + 1);

  struct Req seq[27];
  unsigned n = InitSequence(before, seq);
  CHECK_EQ(n, 27, "transfers of the initialisation sequence");
  /* The sampler may read the chip once it is marked active, after the sequence. */
  CheckTraffic(mark, 0x2C, seq, n, 1, ACTIVE_2C, "init 0x2C");
  uint8_t after[256];
  SimGetRegs(0x2C, after);
  CHECK_EQ(after[0x40], 0x81, "register 0x40 after init");
  CHECK_EQ(after[0x4D], 0x57, "register 0x4D after init");
  CHECK_EQ(after[0x4C], 0x11, "register 0x4C after init");
  CHECK_EQ(after[0x4B], 0x06, "register 0x4B after init");
  CHECK_EQ(after[0x2D], 0xFF, "register 0x2D after init");
  CHECK_EQ(after[0x36], 0x00, "register 0x36 after init");
  CHECK_EQ(after[0x37], 0xFF, "register 0x37 after init");
  CHECK_EQ(after[0x3A], 0xC9, "register 0x3A after init");
  CHECK_EQ(after[0x19], before[0x19], "register 0x19 (not programmed)");

  CHECK_EQ(telv.TelvDeInit(0x2C), 1, "TelvDeInit(0x2C), the last release");
  stats = SimStats(0);
  CHECK_EQ(stats.closes, 1, "closes of SMB0");
  CHECK_EQ(stats.open_now, 0, "handles open on SMB0 after the release");
  CHECK_RESOURCES(base, "after the release");
}

/* Traffic checks tolerate sampler reads of active chips; strict variant for quiet moments. */
static void CheckSilence(unsigned mark, const char* what) {
  unsigned n = LogSince(mark);
  CHECK(n == 0, "%s: %u requests, want none (first: %s)", what, n, n ? Describe(&g_log[0]) : "");
}

static void TestInvalidAddressesNoTraffic(void) {
  SimReset();
  unsigned mark = LogTotal();
  uint8_t b = 0x77, b2 = 0x66;
  static const uint32_t bad[] = {0x2B, 0x30, 0x00, 0xFF, 0x12B, 0x130};
  for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    uint32_t a = bad[i];
    CHECK_EQ(telv.TelvInit(a), 87, "TelvInit of a bad address");
    CHECK_EQ(telv.TelvTempGet(a, &b), 87, "TelvTempGet of a bad address");
    CHECK_EQ(telv.TelvTempLimitGet(a, 0, &b), 87, "TelvTempLimitGet of a bad address");
    CHECK_EQ(telv.TelvTempLimitSet(a, 0, 0), 87, "TelvTempLimitSet of a bad address");
    CHECK_EQ(telv.TelvVoltGet(a, 0, &b), 87, "TelvVoltGet of a bad address");
    CHECK_EQ(telv.TelvVoltLimitGet(a, 0, 0, &b), 87, "TelvVoltLimitGet of a bad address");
    CHECK_EQ(telv.TelvVoltLimitSet(a, 0, 0, 0), 87, "TelvVoltLimitSet of a bad address");
    CHECK_EQ(telv.TelvFanCountGet(a, 0, &b), 87, "TelvFanCountGet of a bad address");
    CHECK_EQ(telv.TelvFanDivisorGet(a, 0, &b), 87, "TelvFanDivisorGet of a bad address");
    CHECK_EQ(telv.TelvFanDivisorSet(a, 0, 0), 87, "TelvFanDivisorSet of a bad address");
    CHECK_EQ(telv.TelvFanLimitGet(a, 0, &b), 87, "TelvFanLimitGet of a bad address");
    CHECK_EQ(telv.TelvFanLimitSet(a, 0, 0), 87, "TelvFanLimitSet of a bad address");
    CHECK_EQ(telv.TelvStatusGet(a, &b, &b2), 87, "TelvStatusGet of a bad address");
    CHECK_EQ(telv.TelvVidGet(a, &b), 87, "TelvVidGet of a bad address");
    CHECK_EQ(telv.TelvDacSet(a, 0), 87, "TelvDacSet of a bad address");
    CHECK_EQ(telv.TelvDeInit(a), 0, "TelvDeInit of a bad address");
  }
  CHECK(b == 0x77 && b2 == 0x66, "a refused call wrote a result byte");
  struct smbsim_stats stats = SimStats(0);
  CHECK_EQ(stats.opens, 0, "opens of SMB0 by refused calls");
  CheckSilence(mark, "refused calls");
}

/* --- Export families, on chip 0x2E while chip 0x2C is initialised (the device is open and the
 * sampler reads 0x2C only). */

static void FamilySetUp(void) {
  SimReset();
  CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C) for the family cases");
}
static void FamilyTearDown(void) {
  SimClearFaults();
  CHECK_EQ(telv.TelvDeInit(0x2C), 1, "TelvDeInit(0x2C) after the family cases");
}

static void TestTemperature(void) {
  FamilySetUp();
  SimSetReg(0x2E, 0x38, 0x1E);
  SimSetReg(0x2E, 0x39, 0x50);
  SimSetReg(0x2E, 0x3A, 0xC9);
  uint8_t b = 0x77;
  unsigned mark = LogTotal();
  CHECK_EQ(telv.TelvTempLimitGet(0x2E, 0, &b), TELV_OK, "TelvTempLimitGet sel 0");
  CHECK_EQ(b, 0x1E, "limit 0");
  CHECK_EQ(telv.TelvTempLimitGet(0x12E, 0x101, &b), TELV_OK, "TelvTempLimitGet(0x12E, 0x101)");
  CHECK_EQ(b, 0x50, "limit 1");
  CHECK_EQ(telv.TelvTempLimitGet(0x2E, 2, &b), TELV_OK, "TelvTempLimitGet sel 2");
  CHECK_EQ(b, 0x01, "limit 2: bits 0-2 of 0xC9");
  b = 0x77;
  CHECK_EQ(telv.TelvTempLimitGet(0x2E, 3, &b), 87, "TelvTempLimitGet sel 3");
  CHECK_EQ(telv.TelvTempLimitGet(0x2E, 255, &b), 87, "TelvTempLimitGet sel 255");
  CHECK_EQ(b, 0x77, "byte after a refused selector");
  CHECK_EQ(telv.TelvTempLimitSet(0x2E, 0, (uint32_t)-55), TELV_OK, "TelvTempLimitSet -55");
  CHECK_EQ(telv.TelvTempLimitSet(0x2E, 0, (uint32_t)-56), 87, "TelvTempLimitSet -56");
  CHECK_EQ(telv.TelvTempLimitSet(0x2E, 1, 0x80), 87, "TelvTempLimitSet -128");
  CHECK_EQ(telv.TelvTempLimitSet(0x2E, 1, 127), TELV_OK, "TelvTempLimitSet 127");
  CHECK_EQ(telv.TelvTempLimitSet(0x2E, 0x100, 0x1C9), TELV_OK,
           "TelvTempLimitSet(sel 0x100, 0x1C9)");
  CHECK_EQ(telv.TelvTempLimitSet(0x2E, 3, 0), 87, "TelvTempLimitSet sel 3");
  SimSetReg(0x2E, 0x3A, 0xFA);
  CHECK_EQ(telv.TelvTempLimitSet(0x2E, 2, 5), TELV_OK, "TelvTempLimitSet sel 2 value 5");
  CHECK_EQ(telv.TelvTempLimitSet(0x2E, 2, 8), 87, "TelvTempLimitSet sel 2 value 8");
  CHECK_EQ(telv.TelvTempLimitSet(0x2E, 2, 0xFF), 87, "TelvTempLimitSet sel 2 value -1");
  const struct Req want[] = {
      {R, 0x38, 0x1E, 0}, {R, 0x39, 0x50, 0}, {R, 0x3A, 0xC9, 0}, {W, 0x38, 0xC9, 0},
      {W, 0x39, 0x7F, 0}, {W, 0x38, 0xC9, 0}, {R, 0x3A, 0xFA, 0}, {W, 0x3A, 0xFD, 0},
  };
  CheckTraffic(mark, 0x2E, want, sizeof want / sizeof want[0], 1, ACTIVE_2C, "temperature");
  CHECK_EQ(SimReg(0x2E, 0x3A), 0xFD, "register 0x3A after selector 2 := 5");

  SimFault(0x2E, 0x38, SMBSIM_DIR_READ, 1);
  b = 0x77;
  mark = LogTotal();
  CHECK_EQ(telv.TelvTempLimitGet(0x2E, 0, &b), TELV_ERROR_IO_DEVICE, "TelvTempLimitGet failing");
  CHECK_EQ(b, 0x77, "byte after a failed read");
  SimFault(0x2E, 0x3A, SMBSIM_DIR_READ, 1);
  CHECK_EQ(telv.TelvTempLimitSet(0x2E, 2, 1), TELV_ERROR_IO_DEVICE, "selector 2, read failing");
  const struct Req failing[] = {{R, 0x38, 0, 1}, {R, 0x3A, 0, 1}};
  CheckTraffic(mark, 0x2E, failing, 2, 0, ACTIVE_2C, "temperature failures");
  FamilyTearDown();
}

static void TestVoltage(void) {
  FamilySetUp();
  /* Limit registers of channels 0 to 5, selector 0 (low) and 1 (high). */
  static const uint8_t limit_regs[6][2] = {{0x2E, 0x2D}, {0x2C, 0x2B}, {0x30, 0x2F},
                                           {0x32, 0x31}, {0x34, 0x33}, {0x36, 0x35}};
  for (uint8_t reg = 0x2B; reg <= 0x36; ++reg) SimSetReg(0x2E, reg, (uint8_t)(reg ^ 0xA0));
  unsigned mark = LogTotal();
  struct Req want[32];
  unsigned n = 0;
  for (uint32_t ch = 0; ch < 6; ++ch) {
    for (uint32_t sel = 0; sel < 2; ++sel) {
      uint8_t b = 0;
      uint8_t reg = limit_regs[ch][sel];
      CHECK_EQ(telv.TelvVoltLimitGet(0x2E, ch, sel, &b), TELV_OK, "TelvVoltLimitGet");
      CHECK_EQ(b, reg ^ 0xA0, "voltage limit value");
      struct Req r = {R, reg, (uint8_t)(reg ^ 0xA0), 0};
      want[n++] = r;
    }
  }
  CHECK_EQ(telv.TelvVoltLimitSet(0x2E, 0, 0, 0x80), TELV_OK, "TelvVoltLimitSet ch 0 low");
  want[n++] = (struct Req){W, 0x2E, 0x80, 0};
  uint8_t b = 0;
  CHECK_EQ(telv.TelvVoltLimitGet(0x2E, 0, 1, &b), TELV_OK, "TelvVoltLimitGet ch 0 high");
  CHECK_EQ(b, 0x2D ^ 0xA0, "the high limit is left alone");
  want[n++] = (struct Req){R, 0x2D, 0x2D ^ 0xA0, 0};
  CHECK_EQ(telv.TelvVoltLimitSet(0x2E, 0x105, 0x101, 0xFF), TELV_OK,
           "TelvVoltLimitSet(0x105, 0x101)");
  want[n++] = (struct Req){W, 0x35, 0xFF, 0};
  b = 0x77;
  CHECK_EQ(telv.TelvVoltLimitGet(0x2E, 6, 0, &b), 87, "TelvVoltLimitGet ch 6");
  CHECK_EQ(telv.TelvVoltLimitGet(0x2E, 255, 0, &b), 87, "TelvVoltLimitGet ch 255");
  CHECK_EQ(telv.TelvVoltLimitGet(0x2E, 0, 2, &b), 87, "TelvVoltLimitGet sel 2");
  CHECK_EQ(telv.TelvVoltLimitSet(0x2E, 6, 0, 0), 87, "TelvVoltLimitSet ch 6");
  CHECK_EQ(telv.TelvVoltLimitSet(0x2E, 0, 2, 0), 87, "TelvVoltLimitSet sel 2");
  CHECK_EQ(telv.TelvVoltGet(0x2E, 6, &b), 87, "TelvVoltGet ch 6");
  CHECK_EQ(b, 0x77, "byte after refused calls");
  SimFault(0x2E, 0x33, SMBSIM_DIR_READ, 1);
  CHECK_EQ(telv.TelvVoltLimitGet(0x2E, 4, 1, &b), TELV_ERROR_IO_DEVICE, "TelvVoltLimitGet failing");
  CHECK_EQ(b, 0x77, "byte after a failed read");
  want[n++] = (struct Req){R, 0x33, 0, 1};
  SimFault(0x2E, 0x34, SMBSIM_DIR_WRITE, 1);
  CHECK_EQ(telv.TelvVoltLimitSet(0x2E, 4, 0, 0x12), TELV_ERROR_IO_DEVICE,
           "TelvVoltLimitSet failing");
  want[n++] = (struct Req){W, 0x34, 0x12, 1};
  CheckTraffic(mark, 0x2E, want, n, 1, ACTIVE_2C, "voltage");
  CHECK_EQ(SimReg(0x2E, 0x2E), 0x80, "register 0x2E");
  CHECK_EQ(SimReg(0x2E, 0x35), 0xFF, "register 0x35");
  CHECK_EQ(SimReg(0x2E, 0x34), 0x34 ^ 0xA0, "register 0x34 after a failed write");
  FamilyTearDown();
}

static void TestFans(void) {
  FamilySetUp();
  SimSetReg(0x2E, 0x3B, 0x11);
  SimSetReg(0x2E, 0x3C, 0x22);
  SimSetReg(0x2E, 0x47, 0x9B); /* fan 0 divisor 1, fan 1 divisor 2, VID bits 0xB */
  unsigned mark = LogTotal();
  uint8_t b = 0;
  CHECK_EQ(telv.TelvFanLimitGet(0x2E, 0, &b), TELV_OK, "TelvFanLimitGet fan 0");
  CHECK_EQ(b, 0x11, "fan 0 limit");
  CHECK_EQ(telv.TelvFanLimitGet(0x2E, 1, &b), TELV_OK, "TelvFanLimitGet fan 1");
  CHECK_EQ(b, 0x22, "fan 1 limit");
  CHECK_EQ(telv.TelvFanLimitSet(0x2E, 1, 0xFF), TELV_OK, "TelvFanLimitSet fan 1");
  CHECK_EQ(telv.TelvFanLimitSet(0x2E, 0x100, 0x15A), TELV_OK, "TelvFanLimitSet(0x100, 0x15A)");
  CHECK_EQ(telv.TelvFanDivisorGet(0x2E, 0, &b), TELV_OK, "TelvFanDivisorGet fan 0");
  CHECK_EQ(b, 1, "fan 0 divisor");
  CHECK_EQ(telv.TelvFanDivisorGet(0x2E, 1, &b), TELV_OK, "TelvFanDivisorGet fan 1");
  CHECK_EQ(b, 2, "fan 1 divisor");
  CHECK_EQ(telv.TelvFanDivisorGet(0x2E, 2, &b), 87, "TelvFanDivisorGet fan 2 (after its read)");
  CHECK_EQ(b, 0x9B, "TelvFanDivisorGet fan 2 leaves the register byte");
  CHECK_EQ(telv.TelvFanDivisorSet(0x2E, 1, 3), TELV_OK, "TelvFanDivisorSet fan 1 := 3");
  CHECK_EQ(telv.TelvFanDivisorSet(0x2E, 0, 0), TELV_OK, "TelvFanDivisorSet fan 0 := 0");
  b = 0x77;
  CHECK_EQ(telv.TelvFanDivisorSet(0x2E, 0, 4), 87, "TelvFanDivisorSet divisor 4");
  CHECK_EQ(telv.TelvFanDivisorSet(0x2E, 2, 0), 87, "TelvFanDivisorSet fan 2");
  CHECK_EQ(telv.TelvFanLimitGet(0x2E, 2, &b), 87, "TelvFanLimitGet fan 2");
  CHECK_EQ(telv.TelvFanLimitSet(0x2E, 2, 0), 87, "TelvFanLimitSet fan 2");
  CHECK_EQ(telv.TelvFanCountGet(0x2E, 2, &b), 87, "TelvFanCountGet fan 2");
  CHECK_EQ(b, 0x77, "byte after refused calls");
  SimFault(0x2E, 0x47, SMBSIM_DIR_READ, 1);
  CHECK_EQ(telv.TelvFanDivisorSet(0x2E, 0, 1), TELV_ERROR_IO_DEVICE,
           "TelvFanDivisorSet, read failing");
  SimFault(0x2E, 0x47, SMBSIM_DIR_WRITE, 1);
  CHECK_EQ(telv.TelvFanDivisorSet(0x2E, 0, 1), TELV_ERROR_IO_DEVICE,
           "TelvFanDivisorSet, write failing");
  SimFault(0x2E, SMBSIM_ANY, SMBSIM_DIR_ANY, 0); /* every request to 0x2E fails from here */
  CHECK_EQ(telv.TelvFanLimitGet(0x2E, 0, &b), TELV_ERROR_IO_DEVICE, "TelvFanLimitGet failing");
  CHECK_EQ(telv.TelvFanDivisorGet(0x2E, 1, &b), TELV_ERROR_IO_DEVICE, "TelvFanDivisorGet failing");
  CHECK_EQ(b, 0x77, "byte after failed reads");
  const struct Req want[] = {
      {R, 0x3B, 0x11, 0}, {R, 0x3C, 0x22, 0}, {W, 0x3C, 0xFF, 0}, {W, 0x3B, 0x5A, 0},
      {R, 0x47, 0x9B, 0}, {R, 0x47, 0x9B, 0}, {R, 0x47, 0x9B, 0}, {R, 0x47, 0x9B, 0},
      {W, 0x47, 0xDB, 0}, {R, 0x47, 0xDB, 0}, {W, 0x47, 0xCB, 0}, {R, 0x47, 0, 1},
      {R, 0x47, 0xCB, 0}, {W, 0x47, 0xDB, 1}, {R, 0x3B, 0, 1},    {R, 0x47, 0, 1},
  };
  CheckTraffic(mark, 0x2E, want, sizeof want / sizeof want[0], 1, ACTIVE_2C, "fans");
  CHECK_EQ(SimReg(0x2E, 0x47), 0xCB, "register 0x47 at the end");
  FamilyTearDown();
}

static void TestStatus(void) {
  FamilySetUp();
  SimSetReg(0x2E, 0x41, 0xFF);
  SimSetReg(0x2E, 0x42, 0xFF);
  SimSetReg(0x2F, 0x41, 0x20);
  SimSetReg(0x2F, 0x42, 0x7D);
  uint8_t s1 = 0x77, s2 = 0x66;
  unsigned mark = LogTotal();
  DWORD refreshed = GetTickCount();
  CHECK_EQ(telv.TelvStatusGet(0x2E, &s1, &s2), TELV_OK, "TelvStatusGet first call");
  CHECK(s1 == 0xDF && s2 == 0x83, "status %02X %02X, want DF 83", s1, s2);
  const struct Req first[] = {{R, 0x41, 0xFF, 0}, {R, 0x42, 0xFF, 0}};
  CheckTraffic(mark, 0x2E, first, 2, 1, ACTIVE_2C, "status refresh");

  /* Inside the window: the cached pair, no traffic. */
  SimSetReg(0x2E, 0x41, 0x20);
  SimSetReg(0x2E, 0x42, 0x7C);
  mark = LogTotal();
  s1 = s2 = 0;
  CHECK_EQ(telv.TelvStatusGet(0x12E, &s1, &s2), TELV_OK, "TelvStatusGet inside the window");
  CHECK(s1 == 0xDF && s2 == 0x83, "cached status %02X %02X, want DF 83", s1, s2);
  CheckTraffic(mark, 0x2E, NULL, 0, 1, ACTIVE_2C, "status inside the window");

  /* Another chip has its own window (include/telv.h: each chip's pair). */
  mark = LogTotal();
  CHECK_EQ(telv.TelvStatusGet(0x2F, &s1, &s2), TELV_OK, "TelvStatusGet 0x2F");
  CHECK(s1 == 0x00 && s2 == 0x01, "status of 0x2F %02X %02X, want 00 01", s1, s2);
  const struct Req other[] = {{R, 0x41, 0x20, 0}, {R, 0x42, 0x7D, 0}};
  CheckTraffic(mark, 0x2F, other, 2, 1, ACTIVE_2C, "status of 0x2F");

  /* After the window: read again. */
  while (GetTickCount() - refreshed < 420) Sleep(10);
  mark = LogTotal();
  CHECK_EQ(telv.TelvStatusGet(0x2E, &s1, &s2), TELV_OK, "TelvStatusGet after the window");
  CHECK(s1 == 0x00 && s2 == 0x00, "status %02X %02X, want 00 00", s1, s2);
  const struct Req again[] = {{R, 0x41, 0x20, 0}, {R, 0x42, 0x7C, 0}};
  CheckTraffic(mark, 0x2E, again, 2, 1, ACTIVE_2C, "status after the window");

  /* A failed refresh (second read) leaves the bytes; the window it opened serves the old pair. */
  refreshed = GetTickCount();
  while (GetTickCount() - refreshed < 420) Sleep(10);
  SimSetReg(0x2E, 0x41, 0xFF);
  SimFault(0x2E, 0x42, SMBSIM_DIR_READ, 1);
  mark = LogTotal();
  s1 = 0x77;
  s2 = 0x66;
  CHECK_EQ(telv.TelvStatusGet(0x2E, &s1, &s2), TELV_ERROR_IO_DEVICE, "TelvStatusGet failing");
  CHECK(s1 == 0x77 && s2 == 0x66, "bytes written by a failed TelvStatusGet: %02X %02X", s1, s2);
  CHECK_EQ(telv.TelvStatusGet(0x2E, &s1, &s2), TELV_OK, "TelvStatusGet after the failure");
  CHECK(s1 == 0x00 && s2 == 0x00, "status %02X %02X, want the last good pair 00 00", s1, s2);
  const struct Req failing[] = {{R, 0x41, 0xFF, 0}, {R, 0x42, 0, 1}};
  CheckTraffic(mark, 0x2E, failing, 2, 1, ACTIVE_2C, "status failing");
  FamilyTearDown();
}

static void TestVidDac(void) {
  FamilySetUp();
  SimSetReg(0x2E, 0x47, 0xA5);
  SimSetReg(0x2E, 0x49, 0x03);
  unsigned mark = LogTotal();
  uint8_t b = 0;
  CHECK_EQ(telv.TelvVidGet(0x2E, &b), TELV_OK, "TelvVidGet");
  CHECK_EQ(b, 0x15, "VID of 0xA5, 0x03");
  SimSetReg(0x2E, 0x49, 0xFE);
  CHECK_EQ(telv.TelvVidGet(0x2E, &b), TELV_OK, "TelvVidGet");
  CHECK_EQ(b, 0x05, "VID of 0xA5, 0xFE");
  SimFault(0x2E, 0x49, SMBSIM_DIR_READ, 1);
  b = 0x77;
  CHECK_EQ(telv.TelvVidGet(0x2E, &b), TELV_ERROR_IO_DEVICE, "TelvVidGet, second read failing");
  CHECK_EQ(b, 0x05, "partial VID after a failed second read");
  SimFault(0x2E, 0x47, SMBSIM_DIR_READ, 1);
  b = 0x77;
  CHECK_EQ(telv.TelvVidGet(0x2E, &b), TELV_ERROR_IO_DEVICE, "TelvVidGet, first read failing");
  CHECK_EQ(b, 0x77, "VID byte after a failed first read");
  CHECK_EQ(telv.TelvDacSet(0x2E, 0x00), TELV_OK, "TelvDacSet 0x00");
  CHECK_EQ(telv.TelvDacSet(0x12E, 0x1FF), TELV_OK, "TelvDacSet(0x12E, 0x1FF)");
  CHECK_EQ(telv.TelvDacSet(0x30, 0x10), 87, "TelvDacSet 0x30");
  /* A failed write on a chip that is not initialised releases nothing: 0x2C stays up. */
  SimFault(0x2E, 0x19, SMBSIM_DIR_WRITE, 1);
  CHECK_EQ(telv.TelvDacSet(0x2E, 0x42), TELV_ERROR_IO_DEVICE, "TelvDacSet failing on 0x2E");
  CHECK_EQ(SimStats(1).open_now, 1, "device still open after a failed TelvDacSet on another chip");
  const struct Req want[] = {
      {R, 0x47, 0xA5, 0}, {R, 0x49, 0x03, 0}, {R, 0x47, 0xA5, 0}, {R, 0x49, 0xFE, 0},
      {R, 0x47, 0xA5, 0}, {R, 0x49, 0, 1},    {R, 0x47, 0, 1},    {W, 0x19, 0x00, 0},
      {W, 0x19, 0xFF, 0}, {W, 0x19, 0x42, 1},
  };
  CheckTraffic(mark, 0x2E, want, sizeof want / sizeof want[0], 1, ACTIVE_2C, "VID and DAC");
  CHECK_EQ(SimReg(0x2E, 0x19), 0xFF, "register 0x19");
  FamilyTearDown();
}

/* A failed TelvDacSet of the only chip releases it and closes the driver at once, as the last
   TelvDeInit does, so that the driver, opened without sharing, is free for other processes. */
static void TestDacFailureReleases(void) {
  SimReset();
  struct Resources base = ResourcesNow();
  CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C)");
  SimFault(0x2C, 0x19, SMBSIM_DIR_WRITE, 1);
  CHECK_EQ(telv.TelvDacSet(0x2C, 0x42), TELV_ERROR_IO_DEVICE, "TelvDacSet failing on 0x2C");
  struct smbsim_stats stats = SimStats(0);
  CHECK(stats.closes == 1 && stats.open_now == 0,
        "the device should be closed by the release: closes %u, open %d", stats.closes,
        stats.open_now);
  CHECK_RESOURCES(base, "after the release by TelvDacSet");
  unsigned mark = LogTotal();
  uint8_t b = 0x77;
  CHECK_EQ(telv.TelvFanLimitGet(0x2C, 0, &b), TELV_ERROR_IO_DEVICE, "transfer after the release");
  CHECK_EQ(LogTotal(), mark, "requests after the release");
  CHECK_EQ(telv.TelvDeInit(0x2C), 0, "TelvDeInit(0x2C) after the release by TelvDacSet");
  CHECK_EQ(SimStats(0).closes, 1, "closes after the TelvDeInit that found nothing to release");
  CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C) again");
  CHECK_EQ(telv.TelvDeInit(0x2C), 1, "TelvDeInit(0x2C)");
  CHECK_RESOURCES(base, "at the end");
}

static void TestSamplerFillsCache(void) {
  SimReset();
  /* Distinct readings: register r holds r + 0x40 (0x27 holds 0x67, ...). */
  uint8_t readings[0x43 - 0x20];
  for (unsigned i = 0; i < sizeof readings; ++i) readings[i] = (uint8_t)(0x20 + i + 0x40);
  SimSetRegs(0x2C, 0x20, readings, sizeof readings);
  uint8_t b = 0x77;
  struct Resources base = ResourcesNow();
  unsigned mark = LogTotal();
  DWORD init_done;
  CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C)");
  init_done = GetTickCount();
  long first_pass;
  uint8_t fan1 = 0;
  /* The pass writes each byte as it reads it: wait for the last one the checks below look at. */
  WAIT_UNTIL(telv.TelvTempGet(0x2C, &b) == TELV_OK && b == 0x67 &&
                 telv.TelvFanCountGet(0x2C, 1, &fan1) == TELV_OK && fan1 == 0x69,
             2500, first_pass);
  CHECK(first_pass >= 0, "the cache was not filled within 2.5 s (temperature %02X)", b);
  if (first_pass >= 0) Note("first sampler pass seen %ld ms after TelvInit returned", first_pass);
  static const uint8_t volt_regs[6] = {0x21, 0x20, 0x22, 0x23, 0x24, 0x25};
  for (uint32_t ch = 0; ch < 6; ++ch) {
    CHECK_EQ(telv.TelvVoltGet(0x2C, ch, &b), TELV_OK, "TelvVoltGet");
    CHECK_EQ(b, volt_regs[ch] + 0x40, "cached voltage reading");
  }
  CHECK_EQ(telv.TelvFanCountGet(0x2C, 0, &b), TELV_OK, "TelvFanCountGet fan 0");
  CHECK_EQ(b, 0x68, "cached fan 0 count");
  CHECK_EQ(telv.TelvFanCountGet(0x12C, 0x101, &b), TELV_OK, "TelvFanCountGet(0x12C, 0x101)");
  CHECK_EQ(b, 0x69, "cached fan 1 count");

  /* The requests: the 27 of the sequence, then passes of the 11 sampled reads in order. */
  long logged;
  WAIT_UNTIL(LogTotal() >= mark + 27 + 11, 1000, logged);
  CHECK(logged >= 0, "the first pass's requests did not all reach the log within 1 s");
  unsigned n = LogSince(mark);
  CHECK(n >= 27 + 11, "%u requests after the first pass, want at least 38", n);
  for (unsigned i = 27; i < n && i < 27 + 11; ++i) {
    struct Req r = {R, kSampled[i - 27], (uint8_t)(kSampled[i - 27] + 0x40), 0};
    CheckRequest(&g_log[i], 0x2C, &r, 1, "sampler pass", i - 27);
  }

  /* The next pass comes after the pause of 1000 ms. */
  SimSetReg(0x2C, 0x27, 0x19);
  DWORD changed = GetTickCount();
  long next;
  WAIT_UNTIL(telv.TelvTempGet(0x2C, &b) == TELV_OK && b == 0x19, 2500, next);
  CHECK(next >= 0, "the cache was not refreshed within 2.5 s");
  if (next >= 0) Note("next refresh %ld ms after the register changed", next);
  (void)changed;
  (void)init_done;

  /* Release: prompt (the pause is cut short), nothing more on the bus, the cache stays. */
  DWORD before = GetTickCount();
  CHECK_EQ(telv.TelvDeInit(0x2C), 1, "TelvDeInit(0x2C)");
  DWORD release_ms = GetTickCount() - before;
  CHECK(release_ms < 500, "the release took %lu ms", (unsigned long)release_ms);
  CHECK_RESOURCES(base, "right after the release");
  unsigned total = LogTotal();
  Sleep(1200);
  CHECK_EQ(LogTotal(), total, "requests after the release");
  CHECK_EQ(telv.TelvTempGet(0x2C, &b), TELV_OK, "TelvTempGet after the release");
  CHECK_EQ(b, 0x19, "the cache keeps the last sampled byte after the release");
}

static void TestSamplerFailures(void) {
  SimReset();
  uint8_t ones[11];
  memset(ones, 0x31, sizeof ones);
  CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C)");
  CHECK_EQ(telv.TelvInit(0x2D), TELV_OK, "TelvInit(0x2D)");
  SimSetReg(0x2D, 0x27, 0x44);
  long waited;
  uint8_t b = 0;
  WAIT_UNTIL(telv.TelvTempGet(0x2D, &b) == TELV_OK && b == 0x44, 2500, waited);
  CHECK(waited >= 0, "0x2D was not sampled within 2.5 s");
  /* Every request to 0x2C fails: each pass costs 0x2C one failed read, and 0x2D is still read. */
  SimFault(0x2C, SMBSIM_ANY, SMBSIM_DIR_ANY, 0);
  Sleep(50); /* let a pass that is under way finish */
  unsigned mark = LogTotal();
  SimSetReg(0x2D, 0x27, 0x45);
  Sleep(2200);
  unsigned n = LogSince(mark);
  unsigned reads_2c = 0, reads_2d = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (g_log[i].block[2] == 0x2C) {
      ++reads_2c;
      CHECK(g_log[i].failed && g_log[i].block[3] == 0x21, "sampler request %s",
            Describe(&g_log[i]));
    } else {
      ++reads_2d;
      CHECK(!g_log[i].failed, "sampler request %s", Describe(&g_log[i]));
    }
  }
  CHECK(reads_2c >= 1 && reads_2c <= 3, "%u failing passes in 2.2 s", reads_2c);
  CHECK_EQ(reads_2d, reads_2c * 11, "reads of 0x2D while 0x2C fails");
  CHECK_EQ(telv.TelvTempGet(0x2D, &b), TELV_OK, "TelvTempGet(0x2D)");
  CHECK_EQ(b, 0x45, "0x2D's record is refreshed beside the silent chip");
  b = 0x77;
  CHECK_EQ(telv.TelvTempGet(0x2C, &b), TELV_ERROR_IO_DEVICE, "TelvTempGet of the silent chip");
  CHECK_EQ(b, 0x77, "the silent chip's old reading does not pass for a reading");
  SimClearFaults();
  CHECK_EQ(telv.TelvDeInit(0x2D), 1, "TelvDeInit(0x2D)");
  CHECK_EQ(telv.TelvDeInit(0x2C), 1, "TelvDeInit(0x2C)");
}

static void TestMultiChipAndReinit(void) {
  SimReset();
  struct Resources base = SettledResources();
  CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C)");
  CHECK_EQ(telv.TelvInit(0x12D), TELV_OK, "TelvInit(0x12D)");
  struct Resources two = ResourcesNow();
  CHECK(two.threads == base.threads + 1, "threads with two chips: %d, want %d", two.threads,
        base.threads + 1);
  struct smbsim_stats stats = SimStats(1);
  CHECK(stats.opens == 1 && stats.open_now == 1, "opens %u, open %d: want one open", stats.opens,
        stats.open_now);
  unsigned mark = LogTotal();
  CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C) again");
  unsigned n = LogSince(mark);
  for (unsigned i = 0; i < n; ++i)
    CHECK(g_log[i].block[1] == R && IsSampled(g_log[i].block[3]),
          "TelvInit of an active chip made a request: %s", Describe(&g_log[i]));
  CHECK_EQ(telv.TelvDeInit(0x2D), 1, "TelvDeInit(0x2D)");
  CHECK_EQ(telv.TelvDeInit(0x2D), 1, "TelvDeInit(0x2D) again: not active, the count stays");
  CHECK_EQ(telv.TelvDeInit(0x2E), 1, "TelvDeInit(0x2E), never initialised");
  CHECK_EQ(telv.TelvDeInit(0x30), 1, "TelvDeInit(0x30)");
  CHECK_EQ(SimStats(1).open_now, 1, "device open while 0x2C is");
  CHECK_EQ(telv.TelvDeInit(0x2C), 1, "TelvDeInit(0x2C): the close succeeded");
  stats = SimStats(0);
  CHECK(stats.closes == 1 && stats.open_now == 0, "closes %u, open %d", stats.closes,
        stats.open_now);
  CHECK_RESOURCES(base, "after the last release");

  /* A new first initialisation opens the device anew and runs the whole sequence. */
  uint8_t regs[256];
  SimGetRegs(0x2C, regs);
  mark = LogTotal();
  CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C) after the last release");
  CHECK_EQ(SimStats(1).opens, 2, "opens of SMB0");
  struct Req seq[27];
  unsigned count = InitSequence(regs, seq);
  n = LogSince(mark);
  CHECK(n >= 27, "%u requests, want the 27 of the sequence", n);
  for (unsigned i = 0; i < count && i < n; ++i)
    CheckRequest(&g_log[i], 0x2C, &seq[i], 1, "re-init", i);
  CHECK_EQ(telv.TelvDeInit(0x2C), 1, "TelvDeInit(0x2C)");
  CHECK_RESOURCES(base, "at the end");
}

static void TestInitRollback(void) {
  SimReset();
  SimSetReg(0x2C, 0x3A, 0x33);
  SimSetReg(0x2C, 0x40, 0x0C);
  struct Resources base = ResourcesNow();
  SimFault(0x2C, 0x3A, SMBSIM_DIR_WRITE, 1);
  unsigned mark = LogTotal();
  CHECK_EQ(telv.TelvInit(0x2C), TELV_ERROR_IO_DEVICE, "TelvInit(0x2C), register 0x3A failing");
  uint8_t zeros[256];
  memset(zeros, 0, sizeof zeros);
  zeros[0x3A] = 0x33;
  struct Req seq[27];
  InitSequence(zeros, seq);
  seq[16].failed = 1; /* step 17: register 0x3A */
  CheckTraffic(mark, 0x2C, seq, 17, 1, 0, "rolled-back init");
  struct smbsim_stats stats = SimStats(0);
  CHECK(stats.opens == 1 && stats.closes == 1 && stats.open_now == 0,
        "after the rollback: opens %u, closes %u, open %d", stats.opens, stats.closes,
        stats.open_now);
  CHECK_RESOURCES(base, "right after the rollback");
  uint8_t regs[256];
  SimGetRegs(0x2C, regs);
  CHECK_EQ(regs[0x40], 0x80, "register 0x40 keeps the value written");
  CHECK_EQ(regs[0x39], 0x7F, "register 0x39 keeps the value written");
  CHECK_EQ(regs[0x3A], 0x33, "register 0x3A, whose write failed");
  CHECK_EQ(regs[0x3B], 0x00, "register 0x3B, not reached");
  CHECK_EQ(telv.TelvDeInit(0x2C), 0, "TelvDeInit(0x2C) after the rollback");
  mark = LogTotal();
  CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C) once the fault is spent");
  InitSequence(regs, seq);
  unsigned n = LogSince(mark);
  CHECK(n >= 27, "%u requests, want the 27 of the sequence", n);
  for (unsigned i = 0; i < 27 && i < n; ++i) CheckRequest(&g_log[i], 0x2C, &seq[i], 1, "init", i);

  /* With another chip initialised the rollback leaves the device and the sampler up. */
  SimGetRegs(0x2D, regs);
  SimFault(0x2D, 0x4C, SMBSIM_DIR_READ, 1);
  mark = LogTotal();
  CHECK_EQ(telv.TelvInit(0x2D), TELV_ERROR_IO_DEVICE, "TelvInit(0x2D), register 0x4C read failing");
  InitSequence(regs, seq);
  seq[21].failed = 1; /* the read of step 21 */
  CheckTraffic(mark, 0x2D, seq, 22, 1, ACTIVE_2C, "rolled-back init of 0x2D");
  CHECK_EQ(SimStats(1).open_now, 1, "device open after the rollback of 0x2D");
  CHECK_EQ(ResourcesNow().threads, base.threads + 1, "the sampler still runs");
  mark = LogTotal();
  long waited;
  WAIT_UNTIL(LogTotal() >= mark + 11, 2500, waited);
  CHECK(waited >= 0, "no sampler pass within 2.5 s after the rollback of 0x2D");
  CheckTraffic(mark, 0x2D, NULL, 0, 1, ACTIVE_2C, "sampler after the rollback of 0x2D");
  CHECK_EQ(telv.TelvDeInit(0x2C), 1, "TelvDeInit(0x2C)");
  CHECK_RESOURCES(base, "at the end");
}

static void TestResourcesOverCycles(void) {
  SimReset();
  struct Resources base = ResourcesNow();
  long handles_up = -1;
  for (int cycle = 0; cycle < 5; ++cycle) {
    CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C)");
    CHECK_EQ(telv.TelvInit(0x2F), TELV_OK, "TelvInit(0x2F)");
    struct Resources up = ResourcesNow();
    CHECK(up.threads == base.threads + 1, "cycle %d: %d threads while up, want %d", cycle,
          up.threads, base.threads + 1);
    if (cycle == 0) handles_up = up.handles;
    CHECK(up.handles == handles_up, "cycle %d: %ld handles while up, %ld in the first cycle", cycle,
          up.handles, handles_up);
    CHECK_EQ(telv.TelvDeInit(0x2F), 1, "TelvDeInit(0x2F)");
    CHECK_EQ(telv.TelvDeInit(0x2C), 1, "TelvDeInit(0x2C)");
    CHECK_RESOURCES(base, "after a cycle");
  }
  struct smbsim_stats stats = SimStats(0);
  CHECK(stats.opens == 5 && stats.closes == 5 && stats.open_now == 0,
        "opens %u, closes %u, open %d", stats.opens, stats.closes, stats.open_now);
  Note("while initialised the library holds %ld handles (device, sampler thread, its two events)",
       handles_up - base.handles);
}

/* FreeLibrary while a chip is initialised is outside the contract but must not crash: the sampler
   keeps the module loaded until it ends. */
static void TestUnloadWhileInitialised(void) {
  SimReset();
  struct Resources base = ResourcesNow();
  CHECK_EQ(telv.TelvInit(0x2C), TELV_OK, "TelvInit(0x2C)");
  HMODULE loaded = g_module;
  CHECK(FreeLibrary(g_module), "FreeLibrary failed");
  g_module = NULL;
  CHECK(GetModuleHandleA("telv.dll") == loaded, "telv.dll was unmapped under a running sampler");
  unsigned mark = LogTotal();
  long waited;
  WAIT_UNTIL(LogTotal() >= mark + 11, 2500, waited);
  CHECK(waited >= 0, "the sampler made no pass after FreeLibrary");
  /* A new LoadLibraryA finds the same module, state and all. */
  g_module = LoadLibraryA(g_dll_path);
  CHECK(g_module == loaded, "LoadLibraryA gave %p, the module was at %p", (void*)g_module,
        (void*)loaded);
  CHECK_EQ(telv.TelvDeInit(0x2C), 1, "TelvDeInit(0x2C) through the reloaded module");
  CHECK(FreeLibrary(g_module), "FreeLibrary failed");
  g_module = NULL;
  CHECK(GetModuleHandleA("telv.dll") == NULL,
        "telv.dll still loaded after the last FreeLibrary: the sampler kept its reference");
  CHECK_RESOURCES(base, "after the unload");
  CHECK_EQ(SimStats(0).open_now, 0, "handles open on SMB0 after the unload");

  /* Loaded again, the library starts from its state at load. */
  CHECK(LoadTelv(), "LoadLibraryA / GetProcAddress after the unload failed (%lu)", GetLastError());
  uint8_t b = 0x77;
  CHECK_EQ(telv.TelvTempGet(0x2C, &b), TELV_ERROR_IO_DEVICE, "TelvTempGet after the reload");
  CHECK_EQ(b, 0x77, "nothing sampled after a reload: no reading");
}

/* ---------------------------------------------------------------------------------------------
 * Releases under the loader lock: telv_consumer.dll initialises a chip and releases it from its
 * own DllMain, when it is freed or when the process ends.
 */
typedef uint32_t(__cdecl* ConsumerStartFn)(uint32_t);

static DWORD WINAPI FreeLibraryThread(LPVOID module) {
  return FreeLibrary((HMODULE)module) ? 0 : 1;
}

/* Frees the consumer on a thread of its own; a release that waits for the sampler's thread to end
   would hang there for ever, with the loader lock held. Then nothing else can be tested in this
   process, so the test ends it. */
static void FreeConsumerOrEnd(HMODULE consumer) {
  HANDLE thread = CreateThread(NULL, 0, FreeLibraryThread, consumer, 0, NULL);
  CHECK(thread != NULL, "CreateThread failed (%lu)", GetLastError());
  if (thread == NULL) return;
  if (WaitForSingleObject(thread, 5000) != WAIT_OBJECT_0) {
    Fail(__LINE__, "FreeLibrary of the consumer did not return within 5 s: the release in its "
                   "DllMain hangs under the loader lock");
    printf("%d passed, %d failed\n", g_passed, g_failed + 1);
    TerminateProcess(GetCurrentProcess(), 1);
  }
  CloseHandle(thread);
}

static void CheckConsumerRelease(const char* what) {
  char text[64] = "";
  GetEnvironmentVariableA("TELV_CONSUMER_RELEASE", text, sizeof text);
  unsigned result = 0;
  unsigned long ms = 0;
  int ending = -1;
  CHECK(sscanf(text, "%u %lu %d", &result, &ms, &ending) == 3, "%s: no report (\"%s\")", what,
        text);
  CHECK_EQ(result, 1, "the release's result (the device closed)");
  CHECK(ms < 1000, "%s: the release took %lu ms", what, ms);
  SetEnvironmentVariableA("TELV_CONSUMER_RELEASE", NULL);
}

static void ConsumerCycle(DWORD pause_ms, const char* what) {
  SimReset();
  struct Resources base = ResourcesNow();
  HMODULE consumer = LoadLibraryA("telv_consumer.dll");
  CHECK(consumer != NULL, "LoadLibraryA(telv_consumer.dll) failed (%lu)", GetLastError());
  if (consumer == NULL) return;
  ConsumerStartFn start = (ConsumerStartFn)(void*)GetProcAddress(consumer, "ConsumerStart");
  CHECK(start != NULL && start(0x2C) == TELV_OK, "%s: ConsumerStart(0x2C) failed", what);
  if (pause_ms != 0) Sleep(pause_ms);
  FreeConsumerOrEnd(consumer);
  CheckConsumerRelease(what);
  CHECK_EQ(SimStats(0).open_now, 0, "handles open on SMB0 after the release");
  unsigned total = LogTotal();
  Sleep(1200);
  CHECK_EQ(LogTotal(), total, "requests after the release");
  CHECK_RESOURCES(base, what);
}

/* Two consumer DLLs: one is freed and releases from its DllMain, holding the loader lock (and
   pausing there), while a thread that was already running makes the first TelvInit through the
   other. The first TelvInit must not wait for the loader while it holds the library's lock, or the
   release in DllMain, which waits for that lock, and the TelvInit wait for each other for ever. */
struct FirstInit {
  HANDLE go;
  ConsumerStartFn start;
  uint32_t result;
};
static DWORD WINAPI FirstInitThread(LPVOID arg) {
  struct FirstInit* init = (struct FirstInit*)arg;
  WaitForSingleObject(init->go, INFINITE);
  init->result = init->start(0x2C);
  return 0;
}

static void TestReleaseInDllMainBesideFirstInit(void) {
  SimReset();
  /* Made before the count of handles is taken: Wine keeps a handle of its own from the first
     named object of a process on. */
  HANDLE go = CreateEventA(NULL, TRUE, FALSE, "TelvConsumerDetaching");
  struct Resources base = ResourcesNow();
  HMODULE releasing = LoadLibraryA("telv_consumer.dll");
  HMODULE starting = LoadLibraryA("telv_consumer2.dll");
  CHECK(releasing != NULL && starting != NULL, "LoadLibraryA of the consumers failed (%lu)",
        GetLastError());
  if (releasing == NULL || starting == NULL) return;
  ConsumerStartFn start1 = (ConsumerStartFn)(void*)GetProcAddress(releasing, "ConsumerStart");
  ConsumerStartFn start2 = (ConsumerStartFn)(void*)GetProcAddress(starting, "ConsumerStart");
  CHECK(start1 != NULL && start1(0x2D) == TELV_OK, "ConsumerStart(0x2D) failed");
  /* A failed DAC write releases 0x2D, so the library is idle and the next TelvInit is a first one;
     the consumer's own release in DllMain then finds nothing to release, but takes the lock. */
  SimFault(0x2D, 0x19, SMBSIM_DIR_WRITE, 1);
  CHECK_EQ(telv.TelvDacSet(0x2D, 0x42), TELV_ERROR_IO_DEVICE, "TelvDacSet failing on 0x2D");
  CHECK_EQ(SimStats(0).open_now, 0, "the device is closed after the release");

  struct FirstInit init = {go, start2, 0xFFFFFFFFu};
  HANDLE initialiser = CreateThread(NULL, 0, FirstInitThread, &init, 0, NULL);
  Sleep(100); /* the thread has begun (its start needs the loader lock) and waits for `go` */
  SetEnvironmentVariableA("TELV_CONSUMER_DETACH_PAUSE", "300");
  HANDLE freeing = CreateThread(NULL, 0, FreeLibraryThread, releasing, 0, NULL);
  HANDLE both[2] = {initialiser, freeing};
  DWORD waited = WaitForMultipleObjects(2, both, TRUE, 5000);
  SetEnvironmentVariableA("TELV_CONSUMER_DETACH_PAUSE", NULL);
  if (waited != WAIT_OBJECT_0) {
    Fail(__LINE__, "the release in DllMain and the first TelvInit did not both end within 5 s: "
                   "they wait for each other");
    printf("%d passed, %d failed\n", g_passed, g_failed + 1);
    TerminateProcess(GetCurrentProcess(), 1);
  }
  CloseHandle(initialiser);
  CloseHandle(freeing);
  SetEnvironmentVariableA("TELV_CONSUMER_RELEASE", NULL);
  CHECK_EQ(init.result, TELV_OK, "the first TelvInit beside the release");
  CHECK_EQ(SimStats(1).open_now, 1, "the device is open for 0x2C");
  FreeConsumerOrEnd(starting);
  CheckConsumerRelease("the second consumer's release");
  CHECK_EQ(SimStats(0).open_now, 0, "handles open on SMB0 after both consumers are gone");
  CHECK_RESOURCES(base, "after both consumers");
  CloseHandle(go);
}

/* The process ends while another thread is inside TelvInit, holding the library's lock (a request
   to 0x2C is made slow, so the thread is surely inside): Windows ends that thread, and the
   consumer's release from DllMain must not wait for the lock it left held. Runs this program again
   as the child that ends so; the child must end within 5 s. */
static DWORD WINAPI InitThread(LPVOID arg) {
  (void)arg;
  telv.TelvInit(0x2C);
  return 0;
}
static int ExitInsideInitChild(void) {
  if (!LoadTelv()) return 5;
  HMODULE consumer = LoadLibraryA("telv_consumer.dll");
  if (consumer == NULL) return 3;
  ConsumerStartFn start = (ConsumerStartFn)(void*)GetProcAddress(consumer, "ConsumerStart");
  if (start == NULL || start(0x2D) != TELV_OK) return 4;
  HANDLE thread = CreateThread(NULL, 0, InitThread, NULL, 0, NULL);
  if (thread == NULL) return 6;
  Sleep(150); /* the thread is inside TelvInit, in the first (slow) request to 0x2C */
  return 0;   /* ExitProcess: the consumer's DllMain releases 0x2D */
}

static void SetSlowChip(unsigned addr, unsigned ms) {
  struct smbsim_slow slow = {(unsigned short)addr, 0, ms};
  DWORD got = 0;
  CHECK(Ctl(SMBSIM_IOCTL_SET_SLOW, &slow, sizeof slow, NULL, 0, &got), "SET_SLOW failed");
}

static void RunChildAndReadReport(const char* mode, DWORD limit_ms, char* text, size_t size,
                                  DWORD* code, DWORD* elapsed_ms);

static void TestExitWhileAnotherThreadIsInsideInit(void) {
  SimReset();
  SetSlowChip(0x2C, 1000);
  char text[64] = "";
  DWORD code = 99;
  DWORD elapsed = 0;
  RunChildAndReadReport("--exit-inside-init", 5000, text, sizeof text, &code, &elapsed);
  SimReset();
  CHECK_EQ(code, 0, "the child's exit code");
  unsigned result = 0;
  unsigned long ms = 0;
  int ending = -1;
  CHECK(sscanf(text, "%u %lu %d", &result, &ms, &ending) == 3, "no report from the child (\"%s\")",
        text);
  CHECK_EQ(ending, 1, "the release ran while the process ended");
  CHECK(ms < 1000, "the release at process exit took %lu ms", ms);
  Note("the child ended %lu ms after its start; the release returned %u", (unsigned long)elapsed,
       result);
  CHECK_EQ(SimStats(0).open_now, 0, "handles open on SMB0 after the child ended");
}

static void TestReleaseFromDllMain(void) {
  ConsumerCycle(1500, "released during the sampler's pause");
  ConsumerCycle(0, "released right after the initialisation");
  /* After those, the library starts afresh. */
  CHECK_EQ(telv.TelvInit(0x2D), TELV_OK, "TelvInit(0x2D) after the releases in DllMain");
  CHECK_EQ(telv.TelvDeInit(0x2D), 1, "TelvDeInit(0x2D)");
}

/* The consumer still holds a chip when the process ends: Windows ends the sampler's thread before
   the consumer's DllMain releases the chip, and the release must not wait for it. Runs this
   program again as the child that ends so. */
static int ConsumerExitChild(void) {
  HMODULE consumer = LoadLibraryA("telv_consumer.dll");
  if (consumer == NULL) return 3;
  ConsumerStartFn start = (ConsumerStartFn)(void*)GetProcAddress(consumer, "ConsumerStart");
  if (start == NULL || start(0x2C) != TELV_OK) return 4;
  Sleep(1500);
  return 0; /* ExitProcess: the consumer's DllMain releases the chip */
}

/* Runs this program again as a child in `mode`, whose consumer writes its release's report into a
   file, and waits up to `limit_ms` for it to end (ends it otherwise). */
static void RunChildAndReadReport(const char* mode, DWORD limit_ms, char* text, size_t size,
                                  DWORD* code, DWORD* elapsed_ms) {
  char report[MAX_PATH];
  GetTempPathA(sizeof report, report);
  strncat(report, "telv_consumer_report.txt", sizeof report - strlen(report) - 1);
  DeleteFileA(report);
  SetEnvironmentVariableA("TELV_CONSUMER_REPORT", report);
  char self[MAX_PATH];
  GetModuleFileNameA(NULL, self, sizeof self);
  char command[2 * MAX_PATH + 32];
  snprintf(command, sizeof command, "\"%s\" %s %s", self, mode, g_dll_path);
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  const DWORD t0 = GetTickCount();
  BOOL started = CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi);
  SetEnvironmentVariableA("TELV_CONSUMER_REPORT", NULL);
  CHECK(started, "CreateProcessA failed (%lu)", GetLastError());
  if (!started) return;
  DWORD waited = WaitForSingleObject(pi.hProcess, limit_ms);
  *elapsed_ms = GetTickCount() - t0;
  CHECK(waited == WAIT_OBJECT_0, "the child (%s) did not end within %lu ms", mode,
        (unsigned long)limit_ms);
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  GetExitCodeProcess(pi.hProcess, code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  HANDLE file = CreateFileA(report, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD got = 0;
    ReadFile(file, text, (DWORD)size - 1, &got, NULL);
    text[got] = 0;
    CloseHandle(file);
  }
  DeleteFileA(report);
}

static void TestReleaseFromDllMainAtProcessExit(void) {
  SimReset();
  char text[64] = "";
  DWORD code = 99;
  DWORD elapsed = 0;
  RunChildAndReadReport("--consumer-exit", 15000, text, sizeof text, &code, &elapsed);
  CHECK_EQ(code, 0, "the child's exit code");
  unsigned result = 0;
  unsigned long ms = 0;
  int ending = -1;
  CHECK(sscanf(text, "%u %lu %d", &result, &ms, &ending) == 3, "no report from the child (\"%s\")",
        text);
  CHECK_EQ(result, 1, "the release's result (the device closed)");
  CHECK_EQ(ending, 1, "the release ran while the process ended");
  CHECK(ms < 1000, "the release at process exit took %lu ms", ms);
  CHECK_EQ(SimStats(0).open_now, 0, "handles open on SMB0 after the child ended");
}

int main(int argc, char** argv) {
  if (argc > 2) g_dll_path = argv[2];
  if (argc > 1 && strcmp(argv[1], "--consumer-exit") == 0) return ConsumerExitChild();
  if (argc > 1 && strcmp(argv[1], "--exit-inside-init") == 0) return ExitInsideInitChild();
  if (argc > 1) g_dll_path = argv[1];
  setvbuf(stdout, NULL, _IONBF, 0);
  printf("telv Windows end-to-end test: %s\n", g_dll_path);

  if (!HandleCountChoose()) {
    printf("neither GetProcessHandleCount nor the system handle table counts handles\n");
    printf("0 passed, 1 failed\n");
    return 1;
  }
  g_before_load = ResourcesNow();
  int loaded = LoadTelv();
  g_loaded = ResourcesNow();
  RunCase("exports resolve and loading starts nothing", TestExportsResolve);
  if (!loaded) {
    printf("cannot load %s or resolve its exports: nothing more to test\n", g_dll_path);
    printf("%d passed, %d failed\n", g_passed, g_failed + 1);
    return 1;
  }
  RunCase("no driver: TelvInit returns the open's error and tries again", TestNoDriverInit);
  RunCase("no driver: transfers fail, cached getters answer", TestNoDriverTransfers);
  if (!StartDriver()) {
    printf("%d passed, %d failed\n", g_passed, g_failed + 1);
    return 1;
  }
  RunCase("driver started: the next TelvInit opens it, 27 exact transfers",
          TestInitAfterDriverStarted);
  RunCase("invalid addresses: refused, no traffic", TestInvalidAddressesNoTraffic);
  RunCase("temperature exports", TestTemperature);
  RunCase("voltage exports", TestVoltage);
  RunCase("fan exports", TestFans);
  RunCase("status export", TestStatus);
  RunCase("VID and DAC exports", TestVidDac);
  RunCase("a failed TelvDacSet releases its chip", TestDacFailureReleases);
  RunCase("the sampler fills the cache; release stops it", TestSamplerFillsCache);
  RunCase("a failing chip costs the sampler only its own reads", TestSamplerFailures);
  RunCase("several chips, release and re-initialisation", TestMultiChipAndReinit);
  RunCase("a failed initialisation is rolled back", TestInitRollback);
  RunCase("threads and handles come back over init/release cycles", TestResourcesOverCycles);
  RunCase("a DLL releases its chip from DllMain when it is freed", TestReleaseFromDllMain);
  RunCase("a DLL releases its chip from DllMain as the process ends",
          TestReleaseFromDllMainAtProcessExit);
  RunCase("a DLL releases in DllMain while another thread makes the first TelvInit",
          TestReleaseInDllMainBesideFirstInit);
  RunCase("the process ends while another thread is inside TelvInit",
          TestExitWhileAnotherThreadIsInsideInit);
  RunCase("FreeLibrary while a chip is initialised", TestUnloadWhileInitialised);

  /* Last: leave a chip initialised, drop the library and end the process with the sampler alive. */
  uint32_t init = telv.TelvInit(0x2C);
  BOOL freed = FreeLibrary(g_module);
  printf("exit with a chip initialised (TelvInit %u) and the library freed (%d)\n", init, freed);
  if (init != 0 || !freed) ++g_failed;
  printf("%d passed, %d failed\n", g_passed, g_failed);
  CloseHandle(g_ctl);
  return g_failed == 0 ? 0 : 1;
}
