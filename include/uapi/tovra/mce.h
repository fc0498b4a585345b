#pragma once
// Machine-check records as /dev/mcelog hands them out, the log they are kept
// in and the device's requests. Little-endian, 32-bit x86 alignment.

struct mce {
    unsigned long long status;      // bank status register
    unsigned long long misc;        // bank MISC register, when MISCV
    unsigned long long addr;        // bank ADDR register, when ADDRV
    unsigned long long mcgstatus;   // global status register
    unsigned long long ip;          // instruction pointer at the exception
    unsigned long long tsc;         // time-stamp counter
    unsigned long long time;        // wall-clock seconds
    unsigned char cpuvendor;
    unsigned char inject_flags;     // software error injection
    unsigned short pad;
    unsigned int cpuid;             // CPUID 1 EAX
    unsigned char cs;               // code segment selector
    unsigned char bank;             // MCE_THERMAL_BANK for thermal events
    unsigned char cpu;              // also in extcpu
    unsigned char finished;         // 1 once the record is complete
    unsigned int extcpu;
    unsigned int socketid;
    unsigned int apicid;
    unsigned long long mcgcap;      // capability register
};

static_assert(sizeof(struct mce) == 88);
static_assert(__builtin_offsetof(struct mce, misc) == 8);
static_assert(__builtin_offsetof(struct mce, addr) == 16);
static_assert(__builtin_offsetof(struct mce, mcgstatus) == 24);
static_assert(__builtin_offsetof(struct mce, ip) == 32);
static_assert(__builtin_offsetof(struct mce, tsc) == 40);
static_assert(__builtin_offsetof(struct mce, time) == 48);
static_assert(__builtin_offsetof(struct mce, cpuvendor) == 56);
static_assert(__builtin_offsetof(struct mce, inject_flags) == 57);
static_assert(__builtin_offsetof(struct mce, pad) == 58);
static_assert(__builtin_offsetof(struct mce, cpuid) == 60);
static_assert(__builtin_offsetof(struct mce, cs) == 64);
static_assert(__builtin_offsetof(struct mce, bank) == 65);
static_assert(__builtin_offsetof(struct mce, cpu) == 66);
static_assert(__builtin_offsetof(struct mce, finished) == 67);
static_assert(__builtin_offsetof(struct mce, extcpu) == 68);
static_assert(__builtin_offsetof(struct mce, socketid) == 72);
static_assert(__builtin_offsetof(struct mce, apicid) == 76);
static_assert(__builtin_offsetof(struct mce, mcgcap) == 80);

#define MCE_LOG_LEN         32
#define MCE_LOG_SIGNATURE   "MACHINECHECK"
#define MCE_OVERFLOW        0       // bit of mce_log.flags
#define MCE_THERMAL_BANK    128

struct mce_log {
    char signature[12];             // MCE_LOG_SIGNATURE without its NUL
    unsigned int len;               // MCE_LOG_LEN
    unsigned int next;              // next free entry
    unsigned int flags;             // 1 << MCE_OVERFLOW
    unsigned int recordlen;         // sizeof(struct mce)
    struct mce entry[MCE_LOG_LEN];
};

static_assert(sizeof(struct mce_log) == 2844);
static_assert(__builtin_offsetof(struct mce_log, len) == 12);
static_assert(__builtin_offsetof(struct mce_log, next) == 16);
static_assert(__builtin_offsetof(struct mce_log, flags) == 20);
static_assert(__builtin_offsetof(struct mce_log, recordlen) == 24);
static_assert(__builtin_offsetof(struct mce_log, entry) == 28);

// Requests of /dev/mcelog; each stores an int through its argument.
#define MCE_GET_RECORD_LEN  0x80044d01
#define MCE_GET_LOG_LEN     0x80044d02
#define MCE_GETCLEAR_FLAGS  0x80044d03
