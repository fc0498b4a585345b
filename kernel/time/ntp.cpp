// The NTP clock discipline: the state a time daemon sets through adjtimex,
// turned into the length of one tick for the timekeeper, and the leap-second
// state machine. Everything here runs under timekeeper_lock; the caller of
// each entry holds it. Portable: the host tests drive it with a fake clock.
#include <tovra/timex.h>
#include <tovra/timekeeping.h>
#include <tovra/math64.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/capability.h>
#include <tovra/export.h>

namespace {

// Arithmetic right shift that rounds toward zero, so that a correction and
// its mirror image are the same size.
constexpr s64 shift_right(s64 v, int s)
{
    return v < 0 ? -(-v >> s) : v >> s;
}

constexpr s64 clamp_freq(s64 f)
{
    return f > MAXFREQ_SCALED ? MAXFREQ_SCALED : (f < -MAXFREQ_SCALED ? -MAXFREQ_SCALED : f);
}

bool ntp_may_set_time()
{
    return capable(CAP_SYS_TIME);
}

constexpr unsigned int ADJ_ADJTIME_BIT = 0x8000;     // old-style adjtime
constexpr unsigned int ADJ_READONLY_BIT = 0x2000;    // with ADJ_ADJTIME_BIT: read only
constexpr unsigned int ADJ_SINGLESHOT_BIT = 0x0001;  // with ADJ_ADJTIME_BIT: single shot

} // namespace

extern "C" {

unsigned long tick_usec = USEC_PER_SEC / NTP_USER_HZ;
unsigned long tick_nsec = TICK_NSEC;
u64 tick_length = (u64)TICK_NSEC << NTP_SCALE_SHIFT;
u64 tick_length_base = (u64)TICK_NSEC << NTP_SCALE_SHIFT;
int time_state = TIME_OK;
int time_status = STA_UNSYNC;
s64 time_offset;
long time_constant = 2;
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
s64 time_freq;
long time_reftime;
long time_adjust;
s64 ntp_tick_adj;

EXPORT_SYMBOL(tick_usec);
EXPORT_SYMBOL(tick_nsec);

// The change applies at once: the current interval's phase and slew
// corrections stay on top of the new base.
static void ntp_update_frequency(void)
{
    u64 second_length = (u64)(tick_usec * NSEC_PER_USEC * NTP_USER_HZ) << NTP_SCALE_SHIFT;
    second_length += ntp_tick_adj;
    second_length += time_freq;
    tick_nsec = div_u64(second_length, HZ) >> NTP_SCALE_SHIFT;
    u64 new_base = div_u64(second_length, NTP_INTERVAL_FREQ);
    tick_length += new_base - tick_length_base;
    tick_length_base = new_base;
}

static s64 ntp_update_offset_fll(s64 offset64, long secs)
{
    time_status &= ~STA_MODE;
    if (secs < MINSEC)
        return 0;
    if (!(time_status & STA_FLL) && secs <= MAXSEC)
        return 0;
    time_status |= STA_MODE;
    return div_s64(offset64 * (1LL << (NTP_SCALE_SHIFT - SHIFT_FLL)), (s32)secs);
}

// offset is in us, or in ns in nanosecond mode. Computed in 64 bits: a large
// offset in us overflows a long once turned into ns.
static void ntp_update_offset(long offset)
{
    if (!(time_status & STA_PLL))
        return;
    s64 offset64 = offset;
    if (!(time_status & STA_NANO))
        offset64 *= NSEC_PER_USEC;
    offset64 = offset64 > MAXPHASE ? MAXPHASE : (offset64 < -MAXPHASE ? -MAXPHASE : offset64);

    // The time since the last update decides between the frequency-locked
    // and the phase-locked loop; with frequency hold it counts as none, and
    // so it does after the clock was stepped back past the last update: a
    // negative span would steer the frequency the wrong way (and overflow).
    long now = (long)get_seconds();
    long secs = now - time_reftime;
    if ((time_status & STA_FREQHOLD) || secs < 0)
        secs = 0;
    time_reftime = now;

    s64 freq_adj = ntp_update_offset_fll(offset64, secs);
    const long pll_limit = 1L << (SHIFT_PLL + 1 + time_constant);
    if (secs > pll_limit)
        secs = pll_limit;
    freq_adj += offset64 * secs * (1LL << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + time_constant)));
    time_freq = clamp_freq(freq_adj + time_freq);
    time_offset = div_s64(offset64 * (1LL << NTP_SCALE_SHIFT), NTP_INTERVAL_FREQ);
}

void ntp_clear(void)
{
    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;
    ntp_update_frequency();
    tick_length = tick_length_base;
    time_offset = 0;
}

void ntp_init(void)
{
    ntp_clear();
}

u64 ntp_tick_length(void)
{
    return tick_length;
}

int second_overflow(unsigned long secs)
{
    int leap = 0;
    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS)
            time_state = TIME_INS;
        else if (time_status & STA_DEL)
            time_state = TIME_DEL;
        break;
    case TIME_INS:
        if (!(time_status & STA_INS)) {
            time_state = TIME_OK;
        } else if (secs % 86400 == 0) {
            leap = -1;
            time_state = TIME_OOP;
            printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(time_status & STA_DEL)) {
            time_state = TIME_OK;
        } else if ((secs + 1) % 86400 == 0) {
            leap = 1;
            time_state = TIME_WAIT;
            printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        if (!(time_status & (STA_INS | STA_DEL)))
            time_state = TIME_OK;
        break;
    }

    // The error bound grows by the tolerance each second; checked before the
    // addition so that a huge value set by adjtimex cannot wrap.
    constexpr long growth = MAXFREQ / NSEC_PER_USEC;
    if (time_maxerror > NTP_PHASE_LIMIT - growth) {
        time_maxerror = NTP_PHASE_LIMIT;
        time_status |= STA_UNSYNC;
    } else {
        time_maxerror += growth;
    }

    // Spend a share of the remaining phase correction in the next second.
    tick_length = tick_length_base;
    s64 delta = shift_right(time_offset, SHIFT_PLL + time_constant);
    time_offset -= delta;
    tick_length += delta;

    if (time_adjust > MAX_TICKADJ) {
        time_adjust -= MAX_TICKADJ;
        tick_length += MAX_TICKADJ_SCALED;
    } else if (time_adjust < -MAX_TICKADJ) {
        time_adjust += MAX_TICKADJ;
        tick_length -= MAX_TICKADJ_SCALED;
    } else if (time_adjust) {
        tick_length += (u64)((s64)(time_adjust * NSEC_PER_USEC / NTP_INTERVAL_FREQ) *
                             (1LL << NTP_SCALE_SHIFT));
        time_adjust = 0;
    }
    return leap;
}

int ntp_validate_timex(struct timex *txc)
{
    if (txc->modes & ADJ_ADJTIME_BIT) {
        if (!(txc->modes & ADJ_SINGLESHOT_BIT))
            return -EINVAL;
        if (!(txc->modes & ADJ_READONLY_BIT) && !ntp_may_set_time())
            return -EPERM;
    } else {
        if (txc->modes && !ntp_may_set_time())
            return -EPERM;
        // The tick may stray at most 10 % from 10 ms.
        if ((txc->modes & ADJ_TICK) &&
            (txc->tick < 900000 / NTP_USER_HZ || txc->tick > 1100000 / NTP_USER_HZ))
            return -EINVAL;
    }
    if ((txc->modes & ADJ_SETOFFSET) && !ntp_may_set_time())
        return -EPERM;
    return 0;
}

static void process_adj_status(struct timex *txc)
{
    if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
    }
    // A PLL switched on counts its first interval from now.
    if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
        time_reftime = (long)get_seconds();
    time_status &= STA_RONLY;
    time_status |= txc->status & ~STA_RONLY;
}

static void process_adjtimex_modes(struct timex *txc, s32 *time_tai)
{
    if (txc->modes & ADJ_STATUS)
        process_adj_status(txc);
    if (txc->modes & ADJ_NANO)
        time_status |= STA_NANO;
    if (txc->modes & ADJ_MICRO)
        time_status &= ~STA_NANO;
    if (txc->modes & ADJ_FREQUENCY)
        time_freq = clamp_freq((s64)txc->freq * PPM_SCALE);
    if (txc->modes & ADJ_MAXERROR)
        time_maxerror = txc->maxerror;
    if (txc->modes & ADJ_ESTERROR)
        time_esterror = txc->esterror;
    if (txc->modes & ADJ_TIMECONST) {
        // In 64 bits: the +4 must not wrap a huge constant.
        s64 c = (s64)txc->constant + ((time_status & STA_NANO) ? 0 : 4);
        time_constant = (long)(c < 0 ? 0 : (c > MAXTC ? MAXTC : c));
    }
    if ((txc->modes & ADJ_TAI) && txc->constant > 0)
        *time_tai = (s32)txc->constant;
    if (txc->modes & ADJ_OFFSET)
        ntp_update_offset(txc->offset);
    if (txc->modes & ADJ_TICK)
        tick_usec = txc->tick;
    if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
        ntp_update_frequency();
}

int __do_adjtimex(struct timex *txc, struct timespec *ts, s32 *time_tai)
{
    if (txc->modes & ADJ_ADJTIME_BIT) {
        long save_adjust = time_adjust;
        if (!(txc->modes & ADJ_READONLY_BIT)) {
            time_adjust = txc->offset;
            ntp_update_frequency();
        }
        txc->offset = save_adjust;
    } else {
        if (txc->modes)
            process_adjtimex_modes(txc, time_tai);
        txc->offset = (long)shift_right(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
        if (!(time_status & STA_NANO))
            txc->offset /= NSEC_PER_USEC;
    }

    int result = time_state;
    if (time_status & (STA_UNSYNC | STA_CLOCKERR))
        result = TIME_ERROR;

    txc->freq = (long)shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV,
                                  NTP_SCALE_SHIFT);
    txc->maxerror = time_maxerror;
    txc->esterror = time_esterror;
    txc->status = time_status;
    txc->constant = time_constant;
    txc->precision = 1;
    txc->tolerance = MAXFREQ_TOLERANCE;
    txc->tick = (long)tick_usec;
    txc->tai = *time_tai;
    txc->ppsfreq = 0;
    txc->jitter = 0;
    txc->shift = 0;
    txc->stabil = 0;
    txc->jitcnt = 0;
    txc->calcnt = 0;
    txc->errcnt = 0;
    txc->stbcnt = 0;
    txc->time.tv_sec = ts->tv_sec;
    txc->time.tv_usec = ts->tv_nsec;
    if (!(time_status & STA_NANO))
        txc->time.tv_usec /= NSEC_PER_USEC;
    return result;
}

// A correction beyond a tenth of a second per second would leave the
// timekeeper's steering range; such a value is refused.
static int __init ntp_tick_adj_setup(char *str)
{
    long v;
    if (!str || _kstrtol(str, 0, &v) || v > NSEC_PER_SEC / 10 || v < -NSEC_PER_SEC / 10) {
        pr_warn("ntp_tick_adj=: ignoring \"%s\"\n", str ? str : "");
        return 1;
    }
    ntp_tick_adj = (s64)v * (1LL << NTP_SCALE_SHIFT);
    return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

} // extern "C"
