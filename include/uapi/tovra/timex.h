#pragma once
// The clock-discipline record that adjtimex and clock_adjtime exchange with
// user space (128 bytes on i386, 32-bit longs), with its mode, status and
// result values.
#include <tovra/types.h>
#include <uapi/tovra/time.h>

struct timex {
    unsigned int modes;     // ADJ_* bits: what to change
    long offset;            // phase offset (us, or ns with STA_NANO)
    long freq;              // frequency offset, ppm << 16
    long maxerror;          // maximum error (us)
    long esterror;          // estimated error (us)
    int status;             // STA_* bits
    long constant;          // PLL time constant; the TAI offset with ADJ_TAI
    long precision;         // clock precision (us), read only
    long tolerance;         // largest frequency error, ppm << 16, read only
    struct timeval time;    // current time; the step with ADJ_SETOFFSET
    long tick;              // microseconds between clock ticks at 100 Hz
    long ppsfreq;           // the PPS fields are read only and always 0 here
    long jitter;
    int shift;
    long stabil;
    long jitcnt;
    long calcnt;
    long errcnt;
    long stbcnt;
    int tai;                // TAI - UTC in seconds, read only
    int reserved_[11];
};

static_assert(sizeof(struct timex) == 128);
static_assert(__builtin_offsetof(struct timex, offset) == 4);
static_assert(__builtin_offsetof(struct timex, status) == 20);
static_assert(__builtin_offsetof(struct timex, constant) == 24);
static_assert(__builtin_offsetof(struct timex, time) == 36);
static_assert(__builtin_offsetof(struct timex, tick) == 44);
static_assert(__builtin_offsetof(struct timex, shift) == 56);
static_assert(__builtin_offsetof(struct timex, stbcnt) == 76);
static_assert(__builtin_offsetof(struct timex, tai) == 80);
static_assert(__builtin_offsetof(struct timex, reserved_) == 84);

// modes
#define ADJ_OFFSET            0x0001
#define ADJ_FREQUENCY         0x0002
#define ADJ_MAXERROR          0x0004
#define ADJ_ESTERROR          0x0008
#define ADJ_STATUS            0x0010
#define ADJ_TIMECONST         0x0020
#define ADJ_TAI               0x0080
#define ADJ_SETOFFSET         0x0100
#define ADJ_MICRO             0x1000
#define ADJ_NANO              0x2000
#define ADJ_TICK              0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001   // old-style adjtime slew
#define ADJ_OFFSET_SS_READ    0xa001   // read the remaining slew only

// status
#define STA_PLL        0x0001
#define STA_PPSFREQ    0x0002
#define STA_PPSTIME    0x0004
#define STA_FLL        0x0008
#define STA_INS        0x0010
#define STA_DEL        0x0020
#define STA_UNSYNC     0x0040
#define STA_FREQHOLD   0x0080
#define STA_PPSSIGNAL  0x0100
#define STA_PPSJITTER  0x0200
#define STA_PPSWANDER  0x0400
#define STA_PPSERROR   0x0800
#define STA_CLOCKERR   0x1000
#define STA_NANO       0x2000
#define STA_MODE       0x4000
#define STA_CLK        0x8000
// Bits the user cannot change.
#define STA_RONLY (STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | \
                   STA_CLOCKERR | STA_NANO | STA_MODE | STA_CLK)
static_assert(STA_RONLY == 0xff00);

// clock states (the result of adjtimex)
#define TIME_OK    0
#define TIME_INS   1
#define TIME_DEL   2
#define TIME_OOP   3
#define TIME_WAIT  4
#define TIME_ERROR 5
#define TIME_BAD   TIME_ERROR
