/*
 * smbsim.sys: a simulated SMBus host driver, run in kernel mode by Wine's driver host for the
 * Windows end-to-end test. It stands behind "\\.\SMB0" as the real SMBus host driver would and
 * serves the library's one control code over four LM81 register models; a second device,
 * "\\.\SmbSimCtl", lets the test preset registers, read the request log, count opens and closes
 * and inject faults. The protocol is in smbsim_ioctl.h.
 *
 * Built with mingw-w64's DDK headers (cmake/windows.cmake):
 *   -nostdlib -Wl,--subsystem,native -Wl,--entry,DriverEntry -shared ... -lntoskrnl
 */
#include <ntddk.h>

#include "smbsim_ioctl.h"

/* Size of the fixed rule table. ADD_FAULT takes the first slot whose rule is not live, and answers
   STATUS_INSUFFICIENT_RESOURCES when all 32 are live; a spent nth rule frees its slot again. */
#define SMBSIM_MAX_FAULTS 32

/* A fault rule as the test sent it, with `seen` counting its matching requests since it was added
   (nth rules only) and `live` cleared once an nth rule has fired or the rules are cleared. */
struct smbsim_rule {
  struct smbsim_fault fault;
  unsigned int seen;
  int live;
};

/* All state is static, guarded by one spin lock of our own (a flag taken with an atomic exchange):
   the driver host may dispatch requests of the library's sampler and of the test side by side. */
static volatile long g_lock;
/* One 256-byte row per chip, indexed by address minus SMBSIM_FIRST_CHIP: address 0x2E uses row 2. */
static unsigned char g_regs[SMBSIM_CHIPS][256];
static struct smbsim_log_entry g_log[SMBSIM_LOG_CAPACITY];
/* Requests since the last reset, and the seq of the next one. Only the first SMBSIM_LOG_CAPACITY
   entries are kept (the log is not a ring); later requests are only counted in g_log_dropped. */
static unsigned int g_log_total;
static unsigned int g_log_dropped;
static struct smbsim_rule g_rules[SMBSIM_MAX_FAULTS];
static struct smbsim_stats g_stats;
/* Chip address whose requests are delayed, and by how long; addr 0 delays nothing. */
static struct smbsim_slow g_slow;

/* Dispatch routines compare the device against g_smb_device to tell SMB0 from the control device;
   both pointers are NULL when their device does not exist. */
static PDEVICE_OBJECT g_smb_device;
static PDEVICE_OBJECT g_ctl_device;

/* Test-and-test-and-set: after a failed exchange it spins on plain loads until the flag looks
   free, then retries the exchange. It is not re-entrant, so code run under the lock, such as
   FaultFires, must not call Lock again. */
static void Lock(void) {
  while (__atomic_exchange_n(&g_lock, 1, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(&g_lock, __ATOMIC_RELAXED) != 0) __builtin_ia32_pause();
  }
}
/* The release store makes every write made under the lock visible to the next thread that acquires
   it. */
static void Unlock(void) { __atomic_store_n(&g_lock, 0, __ATOMIC_RELEASE); }

/* Byte loops through volatile pointers: each byte is stored in turn, so the compiler cannot merge
   the loop into a library call in this -nostdlib build. */
static void Fill(void* to, unsigned char value, unsigned int n) {
  volatile unsigned char* p = (volatile unsigned char*)to;
  while (n-- != 0) *p++ = value;
}
/* Copies forward, byte by byte, with no handling of overlap; n of 0 copies nothing. */
static void Copy(void* to, const void* from, unsigned int n) {
  volatile unsigned char* d = (volatile unsigned char*)to;
  const volatile unsigned char* s = (const volatile unsigned char*)from;
  while (n-- != 0) *d++ = *s++;
}

/* Information is the byte count copied back to the caller's output buffer. The IRP must not be
   touched after IoCompleteRequest, hence the status is returned from the saved argument. */
static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* Counts the request against every live rule it matches; returns 1 when a rule fires. */
static int FaultFires(unsigned char addr, unsigned char reg, unsigned int dir) {
  /* The loop goes on after a rule fires, so every matching rule counts the request: with nth rules
     2 and 3 on one register, the 2nd request spends the first, the 3rd the second. */
  int fire = 0;
  for (int i = 0; i < SMBSIM_MAX_FAULTS; ++i) {
    struct smbsim_rule* rule = &g_rules[i];
    if (!rule->live) continue;
    if (rule->fault.addr != SMBSIM_ANY && rule->fault.addr != addr) continue;
    if (rule->fault.reg != SMBSIM_ANY && rule->fault.reg != reg) continue;
    if (rule->fault.dir != SMBSIM_DIR_ANY && rule->fault.dir != dir) continue;
    /* An nth 0 rule fires on every match, is never spent and counts nothing. */
    if (rule->fault.nth == 0) {
      fire = 1;
      continue;
    }
    /* With nth 3, the 1st and 2nd matches only count; the 3rd fires and the rule is retired. */
    if (++rule->seen == rule->fault.nth) {
      fire = 1;
      rule->live = 0;
    }
  }
  return fire;
}

/* One request on SMB0. The whole request is handled under the lock, so that the log's order is
   the order in which the requests took effect on the registers. */
static NTSTATUS SmbControl(PIRP irp, PIO_STACK_LOCATION stack) {
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in_len = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out_len = stack->Parameters.DeviceIoControl.OutputBufferLength;
  /* With buffered control codes this one buffer holds the input on entry and is copied back as
     output, up to Information bytes. */
  unsigned char* block = (unsigned char*)irp->AssociatedIrp.SystemBuffer;
  struct smbsim_log_entry entry;
  /* Zeroed first, so log bytes beyond in_len stay zero. */
  Fill(&entry, 0, sizeof entry);
  entry.code = code;
  entry.in_len = in_len;
  entry.out_len = out_len;
  /* The snapshot is taken before any reply byte is written, so the log shows the input as
     received. */
  if (block != NULL)
    Copy(entry.block, block, in_len < sizeof entry.block ? in_len : sizeof entry.block);

  Lock();
  /* Taken under the lock, so seq equals the entry's index and the order of effect. */
  entry.seq = g_log_total;
  /* Checks run in this order: code, lengths, fault rules, chip address, protocol. A rule can
     therefore fire on a request to a missing chip, and that request is logged as injected. */
  if (code != SMBSIM_SMB_IOCTL) {
    entry.cause = SMBSIM_FAIL_CODE;
  } else if (in_len != SMBSIM_BLOCK_SIZE || out_len != SMBSIM_BLOCK_SIZE || block == NULL) {
    entry.cause = SMBSIM_FAIL_LENGTH;
  } else {
    /* Block layout: byte 1 protocol, byte 2 address, byte 3 register, byte 5 data; byte 0 is set
       to 0 on success. Any other protocol gets SMBSIM_DIR_ANY, which only rules with
       SMBSIM_DIR_ANY match. */
    const unsigned char protocol = block[1];
    const unsigned char addr = block[2];
    const unsigned char reg = block[3];
    const unsigned int dir = protocol == 5   ? SMBSIM_DIR_READ
                             : protocol == 4 ? SMBSIM_DIR_WRITE
                                             : SMBSIM_DIR_ANY;
    if (FaultFires(addr, reg, dir)) {
      entry.cause = SMBSIM_FAIL_INJECTED;
    } else if (addr < SMBSIM_FIRST_CHIP || addr >= SMBSIM_FIRST_CHIP + SMBSIM_CHIPS) {
      entry.cause = SMBSIM_FAIL_NO_CHIP;
    } else if (dir == SMBSIM_DIR_READ) {
      block[0] = 0;
      /* reg is an unsigned char, so the index stays within the chip's 256 bytes. */
      block[5] = g_regs[addr - SMBSIM_FIRST_CHIP][reg];
      entry.reply = block[5];
    } else if (dir == SMBSIM_DIR_WRITE) {
      block[0] = 0;
      g_regs[addr - SMBSIM_FIRST_CHIP][reg] = block[5];
    } else {
      entry.cause = SMBSIM_FAIL_PROTOCOL;
    }
  }
  entry.failed = entry.cause != SMBSIM_OK;
  if (g_log_total < SMBSIM_LOG_CAPACITY) {
    g_log[g_log_total] = entry;
  } else {
    ++g_log_dropped;
  }
  ++g_log_total;
  /* Decided under the lock but slept after Unlock, so a delayed request holds no other request
     back. It applies to failed requests too, as long as the address byte was supplied. */
  const unsigned int slow_ms =
      block != NULL && in_len >= 3 && g_slow.addr != 0 && block[2] == g_slow.addr ? g_slow.ms : 0;
  Unlock();

  if (slow_ms != 0) {
    LARGE_INTEGER interval;
    /* A negative interval is relative, in 100 ns units: 50 ms gives -500000. */
    interval.QuadPart = -(LONGLONG)slow_ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  /* A failed request returns no bytes; a successful one returns the whole 37-byte block. */
  if (entry.failed) return Complete(irp, STATUS_UNSUCCESSFUL, 0);
  return Complete(irp, STATUS_SUCCESS, SMBSIM_BLOCK_SIZE);
}

static NTSTATUS CtlControl(PIRP irp, PIO_STACK_LOCATION stack) {
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in_len = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out_len = stack->Parameters.DeviceIoControl.OutputBufferLength;
  unsigned char* buffer = (unsigned char*)irp->AssociatedIrp.SystemBuffer;
  ULONG_PTR returned = 0;
  NTSTATUS status = STATUS_SUCCESS;

  /* Every control request runs under the same lock as SMB0 requests. */
  Lock();
  switch (code) {
    /* open_now is kept, since handles stay open across a reset. Old log entries stay in memory but
       cannot be read, as GET_LOG sees none while g_log_total is 0. */
    case SMBSIM_IOCTL_RESET:
      Fill(g_regs, 0, sizeof g_regs);
      Fill(g_rules, 0, sizeof g_rules);
      g_log_total = 0;
      g_log_dropped = 0;
      g_stats.opens = 0;
      g_stats.closes = 0;
      Fill(&g_slow, 0, sizeof g_slow);
      break;
    case SMBSIM_IOCTL_SET_SLOW:
      if (in_len < sizeof g_slow || buffer == NULL) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      Copy(&g_slow, buffer, sizeof g_slow);
      break;
    case SMBSIM_IOCTL_SET_REGS:
    case SMBSIM_IOCTL_GET_REGS: {
      const struct smbsim_regs* regs = (const struct smbsim_regs*)buffer;
      /* The chip is checked for GET_REGS too, because its input is this same header. */
      if (buffer == NULL || in_len < SMBSIM_REGS_HEADER || regs->chip < SMBSIM_FIRST_CHIP ||
          regs->chip >= SMBSIM_FIRST_CHIP + SMBSIM_CHIPS) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      /* Taken before the reply overwrites the request in the shared buffer. */
      unsigned char* chip = g_regs[regs->chip - SMBSIM_FIRST_CHIP];
      if (code == SMBSIM_IOCTL_GET_REGS) {
        if (out_len < 256) {
          status = STATUS_BUFFER_TOO_SMALL;
          break;
        }
        Copy(buffer, chip, 256);
        returned = 256;
        break;
      }
      /* The sum is computed in int: first 250 with count 10 gives 260 and is refused. The input
         must also hold all count bytes. */
      if (regs->first + regs->count > 256 || in_len < SMBSIM_REGS_HEADER + regs->count) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      Copy(chip + regs->first, regs->bytes, regs->count);
      break;
    }
    case SMBSIM_IOCTL_GET_LOG: {
      const ULONG header = sizeof(struct smbsim_log_header);
      if (buffer == NULL || in_len < sizeof(unsigned int) || out_len < header) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      /* Read before the reply header overwrites it in the same buffer. */
      unsigned int first = *(const unsigned int*)buffer;
      unsigned int kept = g_log_total < SMBSIM_LOG_CAPACITY ? g_log_total : SMBSIM_LOG_CAPACITY;
      unsigned int count = 0;
      /* A first at or beyond the kept entries gives a header-only reply with count 0. room rounds
         down: space for 3.5 entries returns 3. */
      if (first < kept) {
        count = kept - first;
        unsigned int room = (unsigned int)((out_len - header) / sizeof(struct smbsim_log_entry));
        if (count > room) count = room;
      }
      struct smbsim_log_header* head = (struct smbsim_log_header*)buffer;
      head->total = g_log_total;
      head->first = first;
      head->count = count;
      head->dropped = g_log_dropped;
      /* Index 0 when count is 0, so the source address never lies beyond the array. */
      Copy(buffer + header, &g_log[first < kept ? first : 0],
           count * sizeof(struct smbsim_log_entry));
      returned = header + count * sizeof(struct smbsim_log_entry);
      break;
    }
    case SMBSIM_IOCTL_ADD_FAULT: {
      if (buffer == NULL || in_len < sizeof(struct smbsim_fault)) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      /* Stays the result unless a free slot is found; a new rule starts its count from zero. */
      status = STATUS_INSUFFICIENT_RESOURCES;
      for (int i = 0; i < SMBSIM_MAX_FAULTS; ++i) {
        if (g_rules[i].live) continue;
        Copy(&g_rules[i].fault, buffer, sizeof(struct smbsim_fault));
        g_rules[i].seen = 0;
        g_rules[i].live = 1;
        status = STATUS_SUCCESS;
        break;
      }
      break;
    }
    /* Zeroing also resets every rule's count. */
    case SMBSIM_IOCTL_CLEAR_FAULTS:
      Fill(g_rules, 0, sizeof g_rules);
      break;
    case SMBSIM_IOCTL_GET_STATS:
      if (buffer == NULL || out_len < sizeof(struct smbsim_stats)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      Copy(buffer, &g_stats, sizeof g_stats);
      returned = sizeof g_stats;
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  Unlock();
  /* A failed request never reports bytes, even if a case set returned. */
  return Complete(irp, status, NT_SUCCESS(status) ? returned : 0);
}

/* Only SMB0 opens are counted; every open succeeds, on either device. */
static NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  if (device == g_smb_device) {
    Lock();
    ++g_stats.opens;
    ++g_stats.open_now;
    Unlock();
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  if (device == g_smb_device) {
    Lock();
    ++g_stats.closes;
    --g_stats.open_now;
    Unlock();
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (device == g_smb_device) return SmbControl(irp, stack);
  return CtlControl(irp, stack);
}

/* Creates the device, then its link. If the link fails the device is deleted and the pointer
   cleared, so DeleteDeviceWithLink skips it. Clearing DO_DEVICE_INITIALIZING lets the device be
   opened. */
static NTSTATUS CreateDeviceWithLink(PDRIVER_OBJECT driver, const WCHAR* name, const WCHAR* link,
                                     PDEVICE_OBJECT* device) {
  UNICODE_STRING device_name;
  UNICODE_STRING link_name;
  RtlInitUnicodeString(&device_name, name);
  RtlInitUnicodeString(&link_name, link);
  NTSTATUS status = IoCreateDevice(driver, 0, &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, device);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateSymbolicLink(&link_name, &device_name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(*device);
    *device = NULL;
    return status;
  }
  (*device)->Flags |= DO_BUFFERED_IO;
  (*device)->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static void DeleteDeviceWithLink(PDEVICE_OBJECT* device, const WCHAR* link) {
  /* A NULL device means it was never created or is already deleted. */
  if (*device == NULL) return;
  UNICODE_STRING link_name;
  RtlInitUnicodeString(&link_name, link);
  IoDeleteSymbolicLink(&link_name);
  IoDeleteDevice(*device);
  *device = NULL;
}

static void DriverUnload(PDRIVER_OBJECT driver) {
  (void)driver;
  DeleteDeviceWithLink(&g_ctl_device, SMBSIM_CTL_DEVICE_LINK);
  DeleteDeviceWithLink(&g_smb_device, SMBSIM_DEVICE_LINK);
}

/* The dispatch table is filled before any device exists. If the control device fails, SMB0 is
   removed again and the failure returned, so the driver is never left with only one device. */
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  (void)registry_path;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = DriverUnload;
  NTSTATUS status =
      CreateDeviceWithLink(driver, SMBSIM_DEVICE_NAME, SMBSIM_DEVICE_LINK, &g_smb_device);
  if (!NT_SUCCESS(status)) return status;
  status =
      CreateDeviceWithLink(driver, SMBSIM_CTL_DEVICE_NAME, SMBSIM_CTL_DEVICE_LINK, &g_ctl_device);
  if (!NT_SUCCESS(status)) DeleteDeviceWithLink(&g_smb_device, SMBSIM_DEVICE_LINK);
  return status;
}
