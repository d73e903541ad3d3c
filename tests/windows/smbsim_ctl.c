/*
 * smbsim_ctl: the simulated SMBus driver (smbsim.sys) from the command line, for tests that drive
 * other programs against it under Wine (scripts/test-windows-dist.sh).
 *
 *   smbsim_ctl start                          start the "smbsim" service, wait for its devices
 *   smbsim_ctl reset                          registers to zero, log and faults cleared
 *   smbsim_ctl set CHIP REG BYTE [BYTE...]    preset registers REG, REG+1, ... of chip CHIP
 *   smbsim_ctl get CHIP REG                   print register REG of chip CHIP as 0xNN
 *   smbsim_ctl stats                          print "opens N closes N open N" of \\.\SMB0
 *   smbsim_ctl wait CHIP REG BYTE MS          print "ready", then poll register REG until it
 *                                             holds BYTE: print "seen T" (T: the system time in
 *                                             ms since 1970, as the host's clock) or, after MS
 *                                             ms, "timeout 0xNN" with the last value and exit 1
 *   smbsim_ctl slow CHIP MS                   every request to CHIP takes MS ms (CHIP 0: none)
 *   smbsim_ctl stop-service NAME CHIP REG     stop the service NAME and follow its status until
 *                                             it is stopped (30 s at most): one line per change,
 *                                             "state S checkpoint C hint H at T ms", then
 *                                             "driver reg 0xNN open N": register REG of chip CHIP
 *                                             and whether SMB0 is open, once stopped
 *
 * Numbers are C literals (0x2C, 44). Exit code 0 on success, 1 on a failure (with its reason).
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "smbsim_ioctl.h"

static HANDLE OpenCtl(void) {
  return CreateFileA(SMBSIM_CTL_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0,
                     NULL);
}

static int Start(void) {
  SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
  SC_HANDLE service =
      scm ? OpenServiceA(scm, SMBSIM_SERVICE_NAME, SERVICE_START | SERVICE_QUERY_STATUS) : NULL;
  if (service == NULL) {
    printf("smbsim_ctl: cannot open the service %s (%lu)\n", SMBSIM_SERVICE_NAME, GetLastError());
    if (scm) CloseServiceHandle(scm);
    return 1;
  }
  BOOL started = StartServiceA(service, 0, NULL);
  DWORD error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
  if (!started && error != ERROR_SERVICE_ALREADY_RUNNING) {
    printf("smbsim_ctl: cannot start the service (%lu)\n", error);
    return 1;
  }
  for (DWORD start = GetTickCount(); GetTickCount() - start < 20000; Sleep(50)) {
    HANDLE ctl = OpenCtl();
    if (ctl != INVALID_HANDLE_VALUE) {
      CloseHandle(ctl);
      return 0;
    }
  }
  printf("smbsim_ctl: the driver's control device did not appear (%lu)\n", GetLastError());
  return 1;
}

static int Control(DWORD code, void* in, DWORD in_len, void* out, DWORD out_len) {
  HANDLE ctl = OpenCtl();
  if (ctl == INVALID_HANDLE_VALUE) {
    printf("smbsim_ctl: cannot open %s (%lu): is the driver started?\n", SMBSIM_CTL_PATH,
           GetLastError());
    return 1;
  }
  DWORD got = 0;
  BOOL ok = DeviceIoControl(ctl, code, in, in_len, out, out_len, &got, NULL);
  DWORD error = GetLastError();
  CloseHandle(ctl);
  if (!ok || got != out_len) {
    printf("smbsim_ctl: control request failed (%lu)\n", error);
    return 1;
  }
  return 0;
}

static int Byte(const char* text, unsigned char* value) {
  char* end = NULL;
  unsigned long n = strtoul(text, &end, 0);
  if (end == text || *end != 0 || n > 255) return 0;
  *value = (unsigned char)n;
  return 1;
}

static long long UnixMs(void) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  return (long long)((t.QuadPart - 116444736000000000ULL) / 10000ULL);
}

static int Wait(struct smbsim_regs* regs, unsigned char reg, unsigned char want, DWORD ms) {
  unsigned char all[256];
  printf("ready\n");
  fflush(stdout);
  const DWORD start = GetTickCount();
  for (;;) {
    if (Control(SMBSIM_IOCTL_GET_REGS, regs, SMBSIM_REGS_HEADER, all, sizeof all) != 0) return 1;
    if (all[reg] == want) {
      printf("seen %lld\n", UnixMs());
      return 0;
    }
    if (GetTickCount() - start >= ms) {
      printf("timeout 0x%02X\n", all[reg]);
      return 1;
    }
    Sleep(5);
  }
}

/* Stops the service and follows its status as fast as the manager answers, each change kept in
   memory (the driver is not read meanwhile, so that nothing slows the polling); printed once
   the service is stopped, with the driver as it is then. */
static int StopService(const char* name, struct smbsim_regs* regs, unsigned char reg) {
  SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
  SC_HANDLE service = scm ? OpenServiceA(scm, name, SERVICE_STOP | SERVICE_QUERY_STATUS) : NULL;
  if (service == NULL) {
    printf("smbsim_ctl: cannot open the service %s (%lu)\n", name, GetLastError());
    if (scm) CloseServiceHandle(scm);
    return 1;
  }
  enum { kMaxSeen = 256 };
  static SERVICE_STATUS seen[kMaxSeen];
  static DWORD seen_ms[kMaxSeen];
  int count = 0;
  int rc = 1;
  SERVICE_STATUS status;
  const DWORD start = GetTickCount();
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    printf("smbsim_ctl: ControlService(STOP) failed (%lu)\n", GetLastError());
  } else {
    for (;;) {
      if (count == 0 || status.dwCurrentState != seen[count - 1].dwCurrentState ||
          status.dwCheckPoint != seen[count - 1].dwCheckPoint ||
          status.dwWaitHint != seen[count - 1].dwWaitHint) {
        if (count == kMaxSeen) break;
        seen_ms[count] = GetTickCount() - start;
        seen[count++] = status;
      }
      if (status.dwCurrentState == SERVICE_STOPPED) {
        rc = 0;
        break;
      }
      if (GetTickCount() - start >= 30000) {
        printf("smbsim_ctl: the service did not stop within 30 s\n");
        break;
      }
      if (!QueryServiceStatus(service, &status)) {
        printf("smbsim_ctl: QueryServiceStatus failed (%lu)\n", GetLastError());
        break;
      }
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
  for (int i = 0; i < count; ++i)
    printf("state %lu checkpoint %lu hint %lu at %lu ms\n", seen[i].dwCurrentState,
           seen[i].dwCheckPoint, seen[i].dwWaitHint, seen_ms[i]);
  unsigned char all[256];
  struct smbsim_stats stats;
  if (Control(SMBSIM_IOCTL_GET_REGS, regs, SMBSIM_REGS_HEADER, all, sizeof all) != 0 ||
      Control(SMBSIM_IOCTL_GET_STATS, NULL, 0, &stats, sizeof stats) != 0)
    return 1;
  printf("driver reg 0x%02X open %d\n", all[reg], stats.open_now);
  return rc;
}

int main(int argc, char** argv) {
  struct smbsim_regs regs;
  memset(&regs, 0, sizeof regs);
  if (argc == 2 && strcmp(argv[1], "start") == 0) return Start();
  if (argc == 2 && strcmp(argv[1], "reset") == 0)
    return Control(SMBSIM_IOCTL_RESET, NULL, 0, NULL, 0);
  if (argc >= 5 && argc - 4 <= 256 && strcmp(argv[1], "set") == 0 && Byte(argv[2], &regs.chip) &&
      Byte(argv[3], &regs.first)) {
    for (int i = 4; i < argc; ++i)
      if (!Byte(argv[i], &regs.bytes[i - 4])) {
        printf("smbsim_ctl: '%s' is not a byte\n", argv[i]);
        return 1;
      }
    regs.count = (unsigned short)(argc - 4);
    return Control(SMBSIM_IOCTL_SET_REGS, &regs, SMBSIM_REGS_HEADER + regs.count, NULL, 0);
  }
  unsigned char reg = 0;
  if (argc == 4 && strcmp(argv[1], "get") == 0 && Byte(argv[2], &regs.chip) &&
      Byte(argv[3], &reg)) {
    unsigned char all[256];
    if (Control(SMBSIM_IOCTL_GET_REGS, &regs, SMBSIM_REGS_HEADER, all, sizeof all) != 0) return 1;
    printf("0x%02X\n", all[reg]);
    return 0;
  }
  unsigned char want = 0;
  if (argc == 6 && strcmp(argv[1], "wait") == 0 && Byte(argv[2], &regs.chip) &&
      Byte(argv[3], &reg) && Byte(argv[4], &want))
    return Wait(&regs, reg, want, (DWORD)strtoul(argv[5], NULL, 0));
  if (argc == 2 && strcmp(argv[1], "stats") == 0) {
    struct smbsim_stats stats;
    if (Control(SMBSIM_IOCTL_GET_STATS, NULL, 0, &stats, sizeof stats) != 0) return 1;
    printf("opens %u closes %u open %d\n", stats.opens, stats.closes, stats.open_now);
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "slow") == 0 && Byte(argv[2], &regs.chip)) {
    struct smbsim_slow slow = {regs.chip, 0, (unsigned int)strtoul(argv[3], NULL, 0)};
    return Control(SMBSIM_IOCTL_SET_SLOW, &slow, sizeof slow, NULL, 0);
  }
  if (argc == 5 && strcmp(argv[1], "stop-service") == 0 && Byte(argv[3], &regs.chip) &&
      Byte(argv[4], &reg))
    return StopService(argv[2], &regs, reg);
  fprintf(stderr,
          "usage: smbsim_ctl start | reset | set CHIP REG BYTE... | get CHIP REG | stats |\n"
          "       wait CHIP REG BYTE MS | slow CHIP MS | stop-service NAME CHIP REG\n");
  return 2;
}
