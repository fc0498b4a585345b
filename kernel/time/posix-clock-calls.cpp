// The system clocks' operations and the clock system calls built on them.
// Each clock reads its own source of the timekeeper; only the wall clock can
// be set or adjusted, and only clocks with high-resolution timer bases sleep.
#include <tovra/posix_clock_calls.h>
#include <tovra/syscalls.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/timex.h>
#include <tovra/hrtimer.h>
#include <tovra/ktime.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>

extern "C" {

// The getters drop the clock id because the table has already picked the source, and they return a
// constant 0. The int result is there to fit clock_get, whose callers test it for an error.
int posix_clock_realtime_get(clockid_t, struct timespec *tp)
{
    getnstimeofday(tp);
    return 0;
}

int posix_clock_realtime_set(clockid_t, const struct timespec *tp)
{
    // The null second argument stands for the time zone, so only the time is handed on.
    return do_sys_settimeofday(tp, nullptr);
}

// The result is not just 0 or an error: do_adjtimex returns the clock state, such as TIME_OK or
// TIME_ERROR, or a negative errno. It also fills t with the resulting values, so t is both input
// and output.
int posix_clock_realtime_adj(clockid_t, struct timex *t)
{
    return do_adjtimex(t);
}

int posix_ktime_get_ts(clockid_t, struct timespec *tp)
{
    ktime_get_ts(tp);
    return 0;
}

int posix_get_monotonic_raw(clockid_t, struct timespec *tp)
{
    getrawmonotonic(tp);
    return 0;
}

int posix_get_realtime_coarse(clockid_t, struct timespec *tp)
{
    *tp = current_kernel_time();
    return 0;
}

int posix_get_monotonic_coarse(clockid_t, struct timespec *tp)
{
    *tp = get_monotonic_coarse();
    return 0;
}

// A coarse clock is only as fine as the tick, so one tick length is its resolution. At 250 ticks a
// second that is about 4 ms, giving 0 s and roughly 4,000,000 ns.
int posix_get_coarse_res(clockid_t, struct timespec *tp)
{
    *tp = ns_to_timespec(TICK_NSEC);
    return 0;
}

int posix_get_boottime(clockid_t, struct timespec *tp)
{
    get_monotonic_boottime(tp);
    return 0;
}

int posix_get_tai(clockid_t, struct timespec *tp)
{
    timekeeping_clocktai(tp);
    return 0;
}

// Only TIMER_ABSTIME is looked at in flags; other bits are ignored. With it tsave is a point in
// time on which_clock, without it a length of time from now.
long common_nsleep(clockid_t which_clock, int flags, struct timespec *tsave,
                   user_ptr<struct timespec> rmtp)
{
    return hrtimer_nanosleep(tsave, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
                             which_clock);
}

} // extern "C"

namespace {

// STANDIN(15): the clock table of the POSIX timers (struct k_clock and
// clockid_to_kclock, with the CPU-time and device clocks) replaces this
// record, the table and clock_calls_for; the calls below use only these
// members, under the same names.
struct clock_calls {
    // Called without a null test, as is clock_get, so each table entry must supply both.
    int (*clock_getres)(clockid_t, struct timespec *);
    // Null makes sys_clock_settime answer -EINVAL, the same as for an unknown clock.
    int (*clock_set)(clockid_t, const struct timespec *);
    int (*clock_get)(clockid_t, struct timespec *);
    // Null here or in nsleep gives -EOPNOTSUPP instead, which tells a known clock from an unknown
    // one.
    int (*clock_adj)(clockid_t, struct timex *);
    long (*nsleep)(clockid_t, int, struct timespec *, user_ptr<struct timespec>);
};

constexpr clock_calls realtime = { hrtimer_get_res, posix_clock_realtime_set, posix_clock_realtime_get,
                                  posix_clock_realtime_adj, common_nsleep };
constexpr clock_calls monotonic = { hrtimer_get_res, nullptr, posix_ktime_get_ts, nullptr, common_nsleep };
constexpr clock_calls monotonic_raw = { hrtimer_get_res, nullptr, posix_get_monotonic_raw, nullptr, nullptr };
constexpr clock_calls realtime_coarse = { posix_get_coarse_res, nullptr, posix_get_realtime_coarse, nullptr,
                                          nullptr };
constexpr clock_calls monotonic_coarse = { posix_get_coarse_res, nullptr, posix_get_monotonic_coarse, nullptr,
                                           nullptr };
constexpr clock_calls boottime = { hrtimer_get_res, nullptr, posix_get_boottime, nullptr, common_nsleep };
constexpr clock_calls tai = { hrtimer_get_res, nullptr, posix_get_tai, nullptr, common_nsleep };

// The result points to a constant with static lifetime, so callers need no lock or release. Any id
// without a case yields null, which each caller must turn into -EINVAL before using a member.
const clock_calls *clock_calls_for(clockid_t id)
{
    switch (id) {
    case CLOCK_REALTIME: return &realtime;
    case CLOCK_MONOTONIC: return &monotonic;
    case CLOCK_MONOTONIC_RAW: return &monotonic_raw;
    case CLOCK_REALTIME_COARSE: return &realtime_coarse;
    case CLOCK_MONOTONIC_COARSE: return &monotonic_coarse;
    case CLOCK_BOOTTIME: return &boottime;
    case CLOCK_TAI: return &tai;
    default: return nullptr;
    }
}

} // namespace

extern "C" {

long sys_clock_settime(clockid_t which_clock, user_ptr<const struct timespec> tp)
{
    const clock_calls *kc = clock_calls_for(which_clock);
    // Checked before user memory is read: setting CLOCK_MONOTONIC through a bad pointer gives
    // -EINVAL, not -EFAULT.
    if (!kc || !kc->clock_set)
        return -EINVAL;
    struct timespec new_tp;
    if (copy_from_user(&new_tp, tp, sizeof(new_tp)))
        return -EFAULT;
    return kc->clock_set(which_clock, &new_tp);
}

long sys_clock_gettime(clockid_t which_clock, user_ptr<struct timespec> tp)
{
    const clock_calls *kc = clock_calls_for(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec kernel_tp;
    int error = kc->clock_get(which_clock, &kernel_tp);
    // The copy depends on success, so a failed getter never sends an unfilled kernel_tp to the
    // caller.
    if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp)))
        error = -EFAULT;
    return error;
}

long sys_clock_getres(clockid_t which_clock, user_ptr<struct timespec> tp)
{
    const clock_calls *kc = clock_calls_for(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec rtn_tp;
    int error = kc->clock_getres(which_clock, &rtn_tp);
    // A null pointer only asks whether the clock exists.
    if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp)))
        error = -EFAULT;
    return error;
}

long sys_clock_adjtime(clockid_t which_clock, user_ptr<struct timex> utx)
{
    const clock_calls *kc = clock_calls_for(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    struct timex ktx;
    if (copy_from_user(&ktx, utx, sizeof(ktx)))
        return -EFAULT;
    int err = kc->clock_adj(which_clock, &ktx);
    // States above zero are successes too, so the test is for err >= 0; testing for zero would
    // lose the report when the clock is in TIME_ERROR. If this copy fails, the caller gets -EFAULT
    // although the adjustment has already been made.
    if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
        return -EFAULT;
    return err;
}

long sys_clock_nanosleep(clockid_t which_clock, int flags, user_ptr<const struct timespec> rqtp,
                         user_ptr<struct timespec> rmtp)
{
    const clock_calls *kc = clock_calls_for(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    struct timespec t;
    if (copy_from_user(&t, rqtp, sizeof(t)))
        return -EFAULT;
    // Refuses negative seconds and nanoseconds outside 0 to 999,999,999 before a timer is set up;
    // 1 s with 1,000,000,000 ns fails, for example.
    if (!timespec_valid(&t))
        return -EINVAL;
    return kc->nsleep(which_clock, flags, &t, rmtp);
}

} // extern "C"
