#pragma once
// The real-time-clock device files: the broken-down time and wake alarm
// exchanged with user space, the requests, and the event word a read
// returns (bits 0x10..0x80 say what happened, the bits from 8 up count it).

struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;        // 1..31
    int tm_mon;         // 0..11
    int tm_year;        // years since 1900
    int tm_wday;        // 0 = Sunday
    int tm_yday;
    int tm_isdst;
};

struct rtc_wkalrm {
    unsigned char enabled;
    unsigned char pending;
    struct rtc_time time;
};

static_assert(sizeof(struct rtc_time) == 36);
static_assert(__builtin_offsetof(struct rtc_time, tm_isdst) == 32);
static_assert(sizeof(struct rtc_wkalrm) == 40);
static_assert(__builtin_offsetof(struct rtc_wkalrm, time) == 4);

#define RTC_AIE_ON      0x7001
#define RTC_AIE_OFF     0x7002
#define RTC_UIE_ON      0x7003
#define RTC_UIE_OFF     0x7004
#define RTC_PIE_ON      0x7005
#define RTC_PIE_OFF     0x7006
#define RTC_ALM_SET     0x40247007
#define RTC_ALM_READ    0x80247008
#define RTC_RD_TIME     0x80247009
#define RTC_SET_TIME    0x4024700a
#define RTC_IRQP_READ   0x8004700b
#define RTC_IRQP_SET    0x4004700c
#define RTC_EPOCH_SET   0x4004700e
#define RTC_WKALM_SET   0x4028700f
#define RTC_WKALM_RD    0x80287010

// Event and interrupt-enable bits.
#define RTC_UF          0x10    // update
#define RTC_AF          0x20    // alarm
#define RTC_PF          0x40    // periodic
#define RTC_IRQF        0x80    // an interrupt is reported
