#pragma once
// The native P-state driver's fixed-point arithmetic and PID controller
// (portable: the host tests run it), and the hardware seam through which
// the driver reaches CPUID and the MSRs.
#include <tovra/types.h>

#define FRAC_BITS 8

static constexpr inline s32 int_tofp(s64 x)
{
    return (s32)(x * (1 << FRAC_BITS));
}
static constexpr inline s32 fp_toint(s32 x)
{
    return x >> FRAC_BITS;
}
static constexpr inline s32 mul_fp(s32 x, s32 y)
{
    return (s32)(((s64)x * (s64)y) >> FRAC_BITS);
}
static constexpr inline s32 div_fp(s32 x, s32 y)
{
    return (s32)(((s64)x * (1 << FRAC_BITS)) / y);
}

struct _pid {
    int setpoint;       // percent
    s32 integral;       // fp
    s32 p_gain;
    s32 i_gain;
    s32 d_gain;
    int deadband;       // percent
    s32 last_err;       // fp, but starts as an unscaled integer
};

struct pstate_adjust_policy {
    int sample_rate_ms;
    int deadband;
    int setpoint;
    int p_gain_pct;
    int d_gain_pct;
    int i_gain_pct;
};

static inline void intel_pstate_pid_reset(struct _pid *pid, const struct pstate_adjust_policy *p)
{
    pid->p_gain = div_fp(int_tofp(p->p_gain_pct), int_tofp(100));
    pid->d_gain = div_fp(int_tofp(p->d_gain_pct), int_tofp(100));
    pid->i_gain = div_fp(int_tofp(p->i_gain_pct), int_tofp(100));
    pid->setpoint = p->setpoint;
    pid->deadband = p->deadband;
    pid->integral = 0;
    pid->last_err = p->setpoint - 100;
}

// P-state steps from a scaled busy value (fp percent): negative asks for a
// higher P-state.
static inline int pid_calc(struct _pid *pid, s32 busy)
{
    s32 fp_error = int_tofp(pid->setpoint) - busy;
    if ((fp_error < 0 ? -fp_error : fp_error) <= int_tofp(pid->deadband))
        return 0;
    s32 pterm = mul_fp(pid->p_gain, fp_error);
    pid->integral += fp_error;
    if (pid->integral > int_tofp(30))
        pid->integral = int_tofp(30);
    if (pid->integral < int_tofp(-30))
        pid->integral = int_tofp(-30);
    s32 dterm = mul_fp(pid->d_gain, fp_error - pid->last_err);
    pid->last_err = fp_error;
    s32 result = pterm + mul_fp(pid->integral, pid->i_gain) + dterm;
    result += 1 << (FRAC_BITS - 1);
    return (int)fp_toint(result);
}

// Busy percent (fp) from counter deltas (already shifted right by 8),
// rounded to nearest; a delta of 0 for MPERF gives -1: no sample.
static inline s32 intel_pstate_core_busy(u64 aperf, u64 mperf)
{
    if (mperf == 0)
        return -1;
    u64 num = (u64)aperf * (u64)int_tofp(100) * (1u << FRAC_BITS);
    u64 den = mperf * (1u << FRAC_BITS);
    u64 pct = num / den;
    u64 rem = num - pct * den;
    if (rem * 2 >= den)
        pct++;
    // More than the whole period busy is a counter fault: the maximum.
    if (pct > (u64)int_tofp(1000))
        pct = (u64)int_tofp(1000);
    return (s32)pct;
}

// The busy value scaled to the highest non-turbo P-state, and down by the
// share of the period in a long gap (idle time the deferrable timer did
// not see). The ratio is taken on plain microseconds: a gap of seconds in
// fixed point would not fit 32 bits.
static inline s32 intel_pstate_scaled_busy(s32 core_busy, int max_pstate, int current_pstate,
                                           s64 duration_us, s64 sample_time_us)
{
    s32 busy = mul_fp(core_busy, div_fp(int_tofp(max_pstate), int_tofp(current_pstate)));
    if (duration_us > sample_time_us * 3) {
        s32 sample_ratio = (s32)(sample_time_us * (1 << FRAC_BITS) / duration_us);
        busy = mul_fp(busy, sample_ratio);
    }
    return busy;
}

// The hardware seam: CPUID and the local CPU's MSRs. The real operations
// by default; the test image fills it with a simulated processor.
struct intel_pstate_hw {
    void (*cpuid)(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
    int (*read_msr)(u32 msr, u64 *val);     // 0 or -EIO
    int (*write_msr)(u32 msr, u64 val);
};

#ifndef TOVRA_HOST
#include <tovra/pause_point.h>
// Tests only: between working out the top limit and storing it.
extern pause_point_of<> intel_pstate_max_limit_pause;
extern "C" {
extern const struct intel_pstate_hw *intel_pstate_hw;
// Tests only: called by a reader of a CPU's record once it took the
// pointer, inside its read-side section.
extern void (*intel_pstate_record_taken_hook)(unsigned int cpu, const void *record);
// Start-up and its undoing: 0 or a negative errno (-ENODEV on hardware
// the driver does not serve).
int intel_pstate_init(void);
void intel_pstate_exit(void);
}
#endif
