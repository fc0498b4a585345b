/*
 * Runs the time system calls on the host, with user pointers made from local structs, and checks
 * both the value returned and the effect on the clock kept by the doubles. The fixture starts
 * every case at 1000000 s and 250000000 ns with the right to set the time. A case then changes one
 * of the shared host_ globals if it wants a refusal or a copy fault, makes the call, and reads the
 * clock and the call counts back.
 */
#include <gtest/gtest.h>
#include <tovra/time.h>
#include <tovra/timex.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include "host_doubles.h"
#include "time_doubles.h"

namespace {

// A user address the range check refuses.
constexpr unsigned long KERNEL_ADDR = 0xc0001000UL;

class time_syscalls : public ::testing::Test {
protected:
    // The loop over the settimeofday inputs also calls this by hand, so it must stay repeatable
    // within one test. It does not reset sys_tz or persistent_clock_is_local, which keep their
    // values from one test to the next.
    void SetUp() override
    {
        host_tk_now = { 1000000, 250000000 };
        host_tk_settime_calls = 0;
        host_tk_inject_calls = 0;
        host_user_fault_countdown = -1;
        host_may_set_time = true;
    }
    // The permission test ends with the right switched off; tests that run later without this
    // fixture must find it on again.
    void TearDown() override { host_may_set_time = true; }
};

// The first zone set without a time, and only that one, moves a clock that
// was read from a local-time hardware clock to UTC. The flag is once per
// boot, so this is the only case here that sets a zone.
TEST_F(time_syscalls, first_zone_alone_warps_the_clock_once)
{
    struct timezone tz = { 60, 0 };
    EXPECT_EQ(SyS_settimeofday(nullptr, as_user_ptr(&tz)), 0);
    EXPECT_EQ(host_tk_inject_calls, 1);
    // A zone 60 minutes west is behind UTC, so the local reading needs 60 * 60 = 3600 seconds
    // added.
    EXPECT_EQ(host_tk_last_inject_sec, 3600);
    EXPECT_EQ(host_tk_now.tv_sec, 1000000 + 3600);
    EXPECT_EQ(persistent_clock_is_local, 1);
    EXPECT_EQ(sys_tz.tz_minuteswest, 60);

    tz.tz_minuteswest = 120;
    EXPECT_EQ(SyS_settimeofday(nullptr, as_user_ptr(&tz)), 0);
    EXPECT_EQ(host_tk_inject_calls, 1);
    EXPECT_EQ(sys_tz.tz_minuteswest, 120);

    struct timezone out = {};
    EXPECT_EQ(SyS_gettimeofday(nullptr, as_user_ptr(&out)), 0);
    EXPECT_EQ(out.tz_minuteswest, 120);
}

TEST_F(time_syscalls, settimeofday_checks_its_input)
{
    // The accepted microseconds end at 999999. In a 32-bit long, 4294968 * 1000 wraps to 704,
    // which would pass a nanosecond range check, so the range has to be tested before scaling.
    static const struct {
        time_t sec;
        long usec;
        long ret;
    } cases[] = {
        { 5, 0, 0 },
        { 5, 999999, 0 },
        { 5, 1000000, -EINVAL },
        { 5, 4294968, -EINVAL },    // times 1000 would wrap below 10^9
        { 5, -1, -EINVAL },
        { -1, 0, -EINVAL },
        { 0x7fffffff, 0, -EINVAL }, // refused by the clock itself
    };
    for (const auto &c : cases) {
        // An accepted row moves the clock, and a refused row is checked against the starting
        // 1000000 s.
        SetUp();
        struct timeval tv = { c.sec, c.usec };
        EXPECT_EQ(SyS_settimeofday(as_user_ptr(&tv), nullptr), c.ret) << c.sec << " " << c.usec;
        if (c.ret == 0) {
            EXPECT_EQ(host_tk_now.tv_sec, c.sec);
            EXPECT_EQ(host_tk_now.tv_nsec, c.usec * 1000);
        } else {
            EXPECT_EQ(host_tk_now.tv_sec, 1000000) << c.sec << " " << c.usec;
        }
    }
    // The last row gets as far as the clock's own check, so the count is cleared before testing
    // that a bad pointer never gets there.
    host_tk_settime_calls = 0;
    EXPECT_EQ(SyS_settimeofday(user_ptr<struct timeval>(KERNEL_ADDR), nullptr), -EFAULT);
    EXPECT_EQ(host_tk_settime_calls, 0);
}

TEST_F(time_syscalls, time_and_stime)
{
    EXPECT_EQ(sys_time(nullptr), 1000000);
    time_t t = 0;
    EXPECT_EQ(sys_time(as_user_ptr(&t)), 1000000);
    EXPECT_EQ(t, 1000000);
    EXPECT_EQ(sys_time(user_ptr<time_t>(KERNEL_ADDR)), -EFAULT);

    t = 42;
    EXPECT_EQ(sys_stime(as_user_ptr(&t)), 0);
    EXPECT_EQ(host_tk_now.tv_sec, 42);
    // stime carries whole seconds only: the 250000000 ns from the fixture must be gone.
    EXPECT_EQ(host_tk_now.tv_nsec, 0);
    t = -5;
    EXPECT_EQ(sys_stime(as_user_ptr(&t)), -EINVAL);
    EXPECT_EQ(host_tk_now.tv_sec, 42);
    EXPECT_EQ(sys_stime(user_ptr<time_t>(KERNEL_ADDR)), -EFAULT);
}

TEST_F(time_syscalls, gettimeofday_copies_out)
{
    struct timeval tv = {};
    EXPECT_EQ(SyS_gettimeofday(as_user_ptr(&tv), nullptr), 0);
    EXPECT_EQ(tv.tv_sec, 1000000);
    EXPECT_EQ(tv.tv_usec, 250000);
    // The fault falls inside the timeval, not before it: a partly written result must still give
    // -EFAULT.
    host_user_fault_countdown = 4;
    EXPECT_EQ(SyS_gettimeofday(as_user_ptr(&tv), nullptr), -EFAULT);
}

TEST_F(time_syscalls, adjtimex_copies_in_and_out)
{
    struct timex t = {};
    t.modes = ADJ_TICK;
    t.tick = 10000;
    EXPECT_EQ(SyS_adjtimex(as_user_ptr(&t)), TIME_ERROR);
    // The struct was zeroed, so a value here shows that the copy back took place. TIME_ERROR is a
    // clock state, not a failed call.
    EXPECT_EQ(t.tolerance, 32768000);
    EXPECT_EQ(t.time.tv_sec, 1000000);
    t.modes = ADJ_TICK;
    t.tick = 8999;
    EXPECT_EQ(SyS_adjtimex(as_user_ptr(&t)), -EINVAL);
    EXPECT_EQ(SyS_adjtimex(user_ptr<struct timex>(KERNEL_ADDR)), -EFAULT);
    // The copy back fails halfway: the result is -EFAULT.
    t.modes = 0;
    // The whole copy in uses up sizeof(t) of the countdown, which leaves the fault to strike 60
    // bytes into the copy out.
    host_user_fault_countdown = (int)sizeof(t) + 60;
    EXPECT_EQ(SyS_adjtimex(as_user_ptr(&t)), -EFAULT);
}

// Without the right to set the time nothing moves the clock, and adjtimex
// still answers the modes that only read.
TEST_F(time_syscalls, setting_the_time_needs_the_permission)
{
    host_may_set_time = false;
    struct timeval tv = { 5, 0 };
    EXPECT_EQ(SyS_settimeofday(as_user_ptr(&tv), nullptr), -EPERM);
    time_t t = 42;
    EXPECT_EQ(sys_stime(as_user_ptr(&t)), -EPERM);
    struct timezone tz = { 30, 0 };
    EXPECT_EQ(SyS_settimeofday(nullptr, as_user_ptr(&tz)), -EPERM);
    EXPECT_EQ(host_tk_settime_calls, 0);
    EXPECT_EQ(host_tk_inject_calls, 0);
    EXPECT_EQ(host_tk_now.tv_sec, 1000000);

    // The row 0x8000 gives -EINVAL even without the permission, so a malformed mode is reported as
    // such. The last row shows that a read-only mode does not excuse a clock step combined with
    // it.
    static const struct {
        unsigned int modes;
        long ret;
    } cases[] = {
        { 0, TIME_ERROR },
        { ADJ_OFFSET_SS_READ, TIME_ERROR },
        { ADJ_OFFSET_SINGLESHOT, -EPERM },
        { 0x8000, -EINVAL },                    // old style without single shot
        { ADJ_TICK, -EPERM },
        { ADJ_FREQUENCY, -EPERM },
        { ADJ_STATUS, -EPERM },
        { ADJ_SETOFFSET, -EPERM },
        { ADJ_OFFSET_SS_READ | ADJ_SETOFFSET, -EPERM },
    };
    for (const auto &c : cases) {
        // Built afresh for each row, as a successful call writes its answer over the struct.
        struct timex x = {};
        x.modes = c.modes;
        // A valid tick leaves the missing permission as the ground for refusing ADJ_TICK; 8999
        // would be invalid in itself.
        x.tick = 10000;
        x.status = STA_PLL;
        EXPECT_EQ(SyS_adjtimex(as_user_ptr(&x)), c.ret) << std::hex << c.modes;
    }
    EXPECT_EQ(host_tk_now.tv_sec, 1000000);
}

} // namespace
