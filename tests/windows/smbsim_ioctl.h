/*
 * The simulated SMBus host driver (smbsim_driver.c) and its control channel, as the Windows test
 * program (telv_wine_test.c) sees them. Shared by kernel-mode and user-mode code: plain C types
 * only (int and short are 32 and 16 bits on Windows, 32- and 64-bit alike).
 *
 * Two devices:
 *  - "\\.\SMB0": the SMBus host that telv.dll opens. It serves control code 0x222000 with one
 *    37-byte request block as input and output buffer (METHOD_BUFFERED) over four LM81 register
 *    models, chips 0x2C to 0x2F, 256 plain bytes each: protocol 5 reads byte `command` of the chip
 *    into byte 5 of the reply, protocol 4 writes byte 5 into it. Every request is logged, whatever
 *    its code, lengths or fate. A request fails (STATUS_UNSUCCESSFUL, so DeviceIoControl returns
 *    FALSE) when its code is not 0x222000, a buffer length is not 37, the address names no chip,
 *    the protocol is neither 4 nor 5, or a fault rule fires; a failed request changes no register
 *    and returns no bytes.
 *  - "\\.\SmbSimCtl": the test's control channel (the library opens SMB0 without sharing, so the
 *    test does not use SMB0 itself). Control codes SMBSIM_IOCTL_*, METHOD_BUFFERED.
 */
#ifndef SMBSIM_IOCTL_H
#define SMBSIM_IOCTL_H

#define SMBSIM_DEVICE_NAME L"\\Device\\SMB0"
#define SMBSIM_DEVICE_LINK L"\\DosDevices\\SMB0"
#define SMBSIM_CTL_DEVICE_NAME L"\\Device\\SmbSimCtl"
#define SMBSIM_CTL_DEVICE_LINK L"\\DosDevices\\SmbSimCtl"
#define SMBSIM_CTL_PATH "\\\\.\\SmbSimCtl"
#define SMBSIM_SERVICE_NAME "smbsim"

#define SMBSIM_SMB_IOCTL 0x222000u /* CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, ANY) \
                                    */
#define SMBSIM_BLOCK_SIZE 37u
#define SMBSIM_FIRST_CHIP 0x2C
#define SMBSIM_CHIPS 4

/* CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + n, METHOD_BUFFERED, FILE_ANY_ACCESS) */
#define SMBSIM_CTL(n) (0x00220000u | ((0x900u + (n)) << 2))

/* Registers to zero, log and counters cleared, fault rules removed. In: nothing. */
#define SMBSIM_IOCTL_RESET SMBSIM_CTL(0)
/* Preset registers. In: struct smbsim_regs (header, then `count` bytes). */
#define SMBSIM_IOCTL_SET_REGS SMBSIM_CTL(1)
/* Read all 256 registers of a chip. In: struct smbsim_regs (chip only). Out: 256 bytes. */
#define SMBSIM_IOCTL_GET_REGS SMBSIM_CTL(2)
/* Read the request log from entry `first` on. In: unsigned int first. Out: struct
   smbsim_log_header, then as many struct smbsim_log_entry as fit. */
#define SMBSIM_IOCTL_GET_LOG SMBSIM_CTL(3)
/* Add a fault rule. In: struct smbsim_fault. */
#define SMBSIM_IOCTL_ADD_FAULT SMBSIM_CTL(4)
/* Remove every fault rule. In: nothing. */
#define SMBSIM_IOCTL_CLEAR_FAULTS SMBSIM_CTL(5)
/* Counters of SMB0's opens and closes. Out: struct smbsim_stats. */
#define SMBSIM_IOCTL_GET_STATS SMBSIM_CTL(6)
/* Make every request to one chip address take a while (cleared by a reset). In: struct
   smbsim_slow. */
#define SMBSIM_IOCTL_SET_SLOW SMBSIM_CTL(7)

struct smbsim_slow {
  unsigned short addr; /* the chip address; 0 for none */
  unsigned short pad;
  unsigned int ms;     /* how long each request to it takes before it completes */
};

#define SMBSIM_ANY 0xFFFFu
#define SMBSIM_DIR_ANY 0u
#define SMBSIM_DIR_READ 1u  /* protocol 5 */
#define SMBSIM_DIR_WRITE 2u /* protocol 4 */

/* A fault rule. A request matches when its address, register and direction match (SMBSIM_ANY /
   SMBSIM_DIR_ANY match everything). With nth = 0 every matching request fails; otherwise the nth
   matching request counted from the rule's addition fails, and the rule is spent. */
struct smbsim_fault {
  unsigned short addr;
  unsigned short reg;
  unsigned int dir;
  unsigned int nth;
};

struct smbsim_regs {
  unsigned char chip;  /* 0x2C to 0x2F */
  unsigned char first; /* first register */
  unsigned short count;
  unsigned char bytes[256];
};
#define SMBSIM_REGS_HEADER 4u

/* Why a request failed. */
#define SMBSIM_OK 0
#define SMBSIM_FAIL_INJECTED 1
#define SMBSIM_FAIL_CODE 2
#define SMBSIM_FAIL_LENGTH 3
#define SMBSIM_FAIL_NO_CHIP 4
#define SMBSIM_FAIL_PROTOCOL 5

struct smbsim_log_entry {
  unsigned int seq;        /* index since the last reset */
  unsigned int code;       /* control code */
  unsigned int in_len;     /* input buffer length */
  unsigned int out_len;    /* output buffer length */
  unsigned char block[40]; /* the first min(in_len, 40) input bytes as received, the rest zero */
  unsigned char failed;    /* 1 when the request was completed with a failure */
  unsigned char cause;     /* SMBSIM_OK or SMBSIM_FAIL_* */
  unsigned char reply;     /* byte 5 of the reply of a successful read */
  unsigned char pad;
};

struct smbsim_log_header {
  unsigned int total;   /* requests logged since the last reset */
  unsigned int first;   /* index of the first entry returned */
  unsigned int count;   /* entries returned */
  unsigned int dropped; /* requests not kept because the log was full */
};
#define SMBSIM_LOG_CAPACITY 8192u

/* Opens and closes as the driver sees them (IRP_MJ_CREATE, IRP_MJ_CLOSE). The driver does not
   refuse opens: Wine's server queues IRP_MJ_CREATE without waiting for it, so CreateFileA succeeds
   whatever the driver answers; the no-driver path is the open error that the test can make. */
struct smbsim_stats {
  unsigned int opens;  /* opens of SMB0 since the last reset */
  unsigned int closes; /* closes of SMB0 since the last reset */
  int open_now;        /* handles open on SMB0 now (not cleared by a reset) */
};

#endif
