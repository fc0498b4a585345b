#pragma once
// Calendar helpers of the RTC class: seconds since 1970 (UTC) to and from
// the broken-down time the clocks and their users exchange.
#include <uapi/tovra/rtc.h>
#include <tovra/ktime.h>

extern "C" {
extern const unsigned char rtc_days_in_month[12];
extern const unsigned short rtc_ydays[2][13];

int rtc_month_days(unsigned int month, unsigned int year);
// 0-based.
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
void rtc_time_to_tm(unsigned long time, struct rtc_time *tm);
int rtc_valid_tm(struct rtc_time *tm);
int rtc_tm_to_time(struct rtc_time *tm, unsigned long *time);
ktime_t rtc_tm_to_ktime(struct rtc_time tm);
// A fraction of a second counts as the next second.
struct rtc_time rtc_ktime_to_tm(ktime_t kt);
}
