#pragma once
// The delay calibration's choice among its direct measurements, free of
// hardware access, shared with the host tests.
#include <tovra/types.h>

namespace calibrate_calc {

constexpr int DIRECT_TRIES = 5;

// One direct measurement: the counter readings around the tick edges.
struct direct_sample {
    unsigned long pre_start, start, post_start;
    unsigned long pre_end, end, post_end;
};

// The measurement's rate (counter ticks per jiffy over `ticks` jiffies),
// or 0 when it does not count: a reading is 0, the counter wrapped, or
// the upper and lower rates differ by an eighth of the upper or more.
inline unsigned long direct_rate(const direct_sample &s, unsigned int ticks, bool *wrapped)
{
    *wrapped = s.start >= s.post_end;
    if (*wrapped)
        return 0;
    if (!s.pre_start || !s.start || !s.post_start || !s.pre_end || !s.end || !s.post_end)
        return 0;
    unsigned long upper = (s.post_end - s.pre_start) / ticks;
    unsigned long lower = (s.pre_end - s.post_start) / ticks;
    if (upper - lower >= (upper >> 3))
        return 0;
    return upper;
}

// Averages the counted rates (0 = not counted), dropping the one farthest
// from the mean until the rest lie within an eighth of it. `dropped` (may
// be null) hears of each drop: which end, its index and value. 0 when
// fewer than two remain.
template <typename Dropped>
unsigned long direct_estimate(unsigned long (&rates)[DIRECT_TRIES], Dropped dropped)
{
    for (;;) {
        int count = 0, min = -1, max = -1;
        u64 sum = 0;
        for (int i = 0; i < DIRECT_TRIES; i++) {
            if (!rates[i])
                continue;
            count++;
            sum += rates[i];
            if (min < 0 || rates[i] < rates[min])
                min = i;
            if (max < 0 || rates[i] > rates[max])
                max = i;
        }
        if (count < 2)
            return 0;
        unsigned long estimate = (unsigned long)(sum / count);
        if (rates[max] - rates[min] < estimate / 8)
            return estimate;
        if (rates[max] - estimate < estimate - rates[min]) {
            dropped(true, min, rates[min]);
            rates[min] = 0;
        } else {
            dropped(false, max, rates[max]);
            rates[max] = 0;
        }
    }
}

// The BogoMIPS figure of lpj at hz: whole part and hundredths.
constexpr unsigned long bogomips_whole(unsigned long lpj, unsigned int hz)
{
    return lpj / (500000 / hz);
}
constexpr unsigned long bogomips_hundredths(unsigned long lpj, unsigned int hz)
{
    return (lpj / (5000 / hz)) % 100;
}

} // namespace calibrate_calc
