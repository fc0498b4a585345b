// The machine-check log and settings without error banks: the log's
// overflow, decoders that keep records out or drain the log when they come,
// the notification flag, thermal records and the "mce" boot option.
#include <tovra/ktest.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/ktest_fs.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/notifier.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/mce.h>
#include "mce_internal.h"
#include "mce_ktest.h"
#include <x86/irqflags.h>
#include <tovra/jiffies.h>

namespace {

struct mce record(u64 status)
{
    struct mce m;
    mce_setup(&m);
    m.bank = 1;
    m.status = status;
    return m;
}

} // namespace

KTEST(mce, log_keeps_first_32_and_flags_overflow)
{
    saved_log keep;
    for (u64 i = 1; i <= MCE_LOG_LEN + 1; i++) {
        struct mce m = record(i);
        mce_log(&m);
        // The caller's copy says whether it made it.
        KEXPECT_EQ(m.finished, i <= MCE_LOG_LEN ? 1 : 0, "record %llu", i);
    }
    KEXPECT_EQ(mcelog.next, (unsigned)MCE_LOG_LEN);
    KEXPECT_EQ(mcelog.flags, 1u << MCE_OVERFLOW);
    for (unsigned i = 0; i < MCE_LOG_LEN; i++) {
        KEXPECT_EQ(mcelog.entry[i].status, (u64)i + 1, "entry %u", i);
        KEXPECT_EQ(mcelog.entry[i].finished, 1, "entry %u", i);
        KEXPECT_EQ(mcelog.entry[i].extcpu, (unsigned)smp_processor_id(), "entry %u", i);
    }
    KEXPECT(!memcmp(mcelog.signature, "MACHINECHECK", 12));
    KEXPECT_EQ(mcelog.recordlen, 88u);
}

namespace {

int decoded;
u64 decoded_status[8];
constexpr u64 SILENT = 0x5;

int test_decoder(struct notifier_block *nb, unsigned long val, void *data)
{
    struct mce *m = (struct mce *)data;
    if (decoded < 8)
        decoded_status[decoded] = m->status;
    decoded++;
    return m->status == SILENT ? NOTIFY_STOP : NOTIFY_DONE;
}

struct notifier_block test_decoder_nb = { .notifier_call = test_decoder };

} // namespace

KTEST(mce, decoder_drains_log_and_stops_records)
{
    saved_log keep;
    for (u64 s = 10; s < 13; s++) {
        struct mce m = record(s);
        mce_log(&m);
    }
    decoded = 0;
    KASSERT(mce_register_decode_chain(&test_decoder_nb) == 0);
    // The records already logged reach the new decoder, and leave the log.
    KEXPECT_EQ(decoded, 3);
    KEXPECT_EQ(decoded_status[0], 10ull);
    KEXPECT_EQ(decoded_status[2], 12ull);
    KEXPECT_EQ(mcelog.next, 0u);
    KEXPECT_EQ(mcelog.entry[0].finished, 0);

    struct mce quiet = record(SILENT), loud = record(6);
    mce_log(&quiet);
    mce_log(&loud);
    mce_unregister_decode_chain(&test_decoder_nb);
    KEXPECT_EQ(decoded, 5);
    KEXPECT_EQ(quiet.finished, 0, "a stopped record is not logged");
    KEXPECT_EQ(mcelog.next, 1u);
    KEXPECT_EQ(mcelog.entry[0].status, 6ull);
}

namespace {

constexpr u64 RACED = 0x7a11;

// A reader of /dev/mcelog that runs while a new decoder drains the log.
struct racing_read {
    struct mce log[MCE_LOG_LEN];
    ssize_t result;
    struct completion done;
} *race;
int drain_calls;

int read_thread(void *)
{
    loff_t off = 0;
    {
        ktest_fs::kernel_ds ds;
        race->result = mce_chrdev_read(nullptr, as_user_ptr((char *)race->log), sizeof(race->log),
                                       &off);
    }
    complete(&race->done);
    return 0;
}

// In the middle of its drain, the decoder lets the reader drain too: the
// reader either finishes or waits for the drain.
int racing_decoder(struct notifier_block *, unsigned long, void *data)
{
    if (((struct mce *)data)->status != RACED || drain_calls++)
        return NOTIFY_DONE;
    struct task_struct *t = kthread_run(read_thread, nullptr, "kt_mce_read");
    if (IS_ERR(t)) {
        complete(&race->done);
        return NOTIFY_DONE;
    }
    // A hang guard only: either event comes at once.
    for (int i = 0; i < 60 * HZ; i++) {
        if (completion_done(&race->done) ||
            rt_mutex_has_waiters(&mce_chrdev_read_mutex.lock))
            break;
        schedule_timeout_uninterruptible(1);
    }
    return NOTIFY_DONE;
}

struct notifier_block racing_decoder_nb = { .notifier_call = racing_decoder };

} // namespace

// A record reaches one drain only, and two drains leave the log's count
// where each expects it.
KTEST(mce, a_read_during_a_decoders_drain_waits_for_it)
{
    saved_log keep;
    race = static_cast<struct racing_read *>(kzalloc(sizeof(*race), GFP_KERNEL));
    KASSERT(race);
    init_completion(&race->done);
    drain_calls = 0;
    struct mce m = record(RACED);
    mce_log(&m);
    KASSERT(mce_register_decode_chain(&racing_decoder_nb) == 0);
    mce_unregister_decode_chain(&racing_decoder_nb);
    KEXPECT(wait_for_completion_timeout(&race->done, 120 * HZ), "the reader hangs");
    KEXPECT_EQ(drain_calls, 1);
    KEXPECT(race->result >= 0, "read: %d", (int)race->result);
    for (long i = 0; race->result > 0 && i < race->result / (long)sizeof(struct mce); i++)
        KEXPECT(race->log[i].status != RACED, "the record was read after the decoder had it");
    KEXPECT_EQ(mcelog.next, 0u);
    kfree(race);
}

namespace {

constexpr u64 LATE = 0x1a7e;

// A logger held between claiming its entry and writing it.
struct slow_logger {
    struct completion claimed, go, done;
} *slow;

void hold_claimed(unsigned)
{
    complete(&slow->claimed);
    wait_for_completion(&slow->go);
}

int slow_log_thread(void *)
{
    struct mce m = record(LATE);
    mce_log(&m);
    complete(&slow->done);
    return 0;
}

ssize_t read_log(struct mce *buf)
{
    loff_t off = 0;
    ktest_fs::kernel_ds ds;
    return mce_chrdev_read(nullptr, as_user_ptr((char *)buf), MCE_LOG_LEN * sizeof(struct mce),
                           &off);
}

} // namespace

// A read gives up on an entry still being written and empties the log; the
// writer then finishes it at index 0. The next record goes past it, and the
// next read has both.
KTEST(mce, a_record_finished_after_a_read_gave_up_is_logged_past)
{
    saved_log keep;
    slow = static_cast<struct slow_logger *>(kzalloc(sizeof(*slow), GFP_KERNEL));
    struct mce *buf = static_cast<struct mce *>(kcalloc(MCE_LOG_LEN, sizeof(struct mce), GFP_KERNEL));
    KASSERT(slow && buf);
    init_completion(&slow->claimed);
    init_completion(&slow->go);
    init_completion(&slow->done);
    struct task_struct *t = kthread_create(slow_log_thread, nullptr, "kt_mce_slow");
    KASSERT(!IS_ERR(t));
    pause_point_arm arm(mce_core::log_claimed_pause, hold_claimed, t);
    wake_up_process(t);
    KASSERT(wait_for_completion_timeout(&slow->claimed, 60 * HZ), "the logger never claims");
    KEXPECT_EQ(read_log(buf), (ssize_t)0);
    KEXPECT_EQ(mcelog.next, 0u);
    complete(&slow->go);
    KASSERT(wait_for_completion_timeout(&slow->done, 60 * HZ), "the logger hangs");
    KASSERT(mcelog.entry[0].finished == 1);

    struct mce m = record(6);
    mce_log(&m);
    KEXPECT_EQ(m.finished, 1);
    KEXPECT_EQ(mcelog.next, 2u);
    KEXPECT_EQ(mcelog.entry[1].status, 6ull);
    ssize_t n = read_log(buf);
    KEXPECT_EQ(n, (ssize_t)(2 * sizeof(struct mce)));
    if (n == (ssize_t)(2 * sizeof(struct mce))) {
        KEXPECT_EQ(buf[0].status, LATE);
        KEXPECT_EQ(buf[1].status, 6ull);
    }
    KEXPECT_EQ(mcelog.next, 0u);
    kfree(buf);
    kfree(slow);
}

KTEST(mce, notification_flag_and_thermal_record)
{
    saved_log keep;
    mce_notify_irq();
    KEXPECT_EQ(mce_notify_irq(), 0, "nothing logged");
    mce_log_therm_throt_event(0x88000001ULL);
    KEXPECT_EQ(mce_notify_irq(), 1);
    KEXPECT_EQ(mce_notify_irq(), 0, "the flag is cleared by the first");
    KASSERT(mcelog.next == 1u);
    KEXPECT_EQ(mcelog.entry[0].bank, MCE_THERMAL_BANK);
    KEXPECT_EQ(mcelog.entry[0].status, 0x88000001ULL);
    KEXPECT_EQ(mcelog.entry[0].cpu, mcelog.entry[0].extcpu);
}

namespace {

struct option_case {
    const char *arg;        // what follows "mce" on the command line
    int consumed;
    int tolerant, monarch_timeout, bootlog;
    bool disabled, cmci_disabled, dont_log_ce, ignore_ce, bios_cmci_threshold;
};

// Starting from tolerant 1, monarch_timeout -1, bootlog -1.
const option_case option_cases[] = {
    { "", 1, 1, -1, -1, false, false, false, false, false },
    { "=2,500000", 1, 2, 500000, -1, false, false, false, false, false },
    { "=3", 1, 3, -1, -1, false, false, false, false, false },
    { "=off", 1, 1, -1, -1, true, false, false, false, false },
    { "=no_cmci", 1, 1, -1, -1, false, true, false, false, false },
    { "=dont_log_ce", 1, 1, -1, -1, false, false, true, false, false },
    { "=ignore_ce", 1, 1, -1, -1, false, false, false, true, false },
    { "=bootlog", 1, 1, -1, 1, false, false, false, false, false },
    { "=nobootlog", 1, 1, -1, 0, false, false, false, false, false },
    { "=bios_cmci_threshold", 1, 1, -1, -1, false, false, false, false, true },
    { "=bogus", 0, 1, -1, -1, false, false, false, false, false },
    { "=offline", 0, 1, -1, -1, false, false, false, false, false },
};

} // namespace

KTEST(mce, boot_option_words)
{
    const struct mca_config saved = mca_cfg;
    for (const option_case &c : option_cases) {
        mca_cfg = saved;
        mca_cfg.tolerant = 1;
        mca_cfg.monarch_timeout = -1;
        mca_cfg.bootlog = -1;
        mca_cfg.disabled = mca_cfg.cmci_disabled = mca_cfg.dont_log_ce = false;
        mca_cfg.ignore_ce = mca_cfg.bios_cmci_threshold = false;
        ktest_console_capture cap;
        int r = mce_core::parse_option(c.arg);
        const char *out = cap.finish();
        struct mca_config got = mca_cfg;
        mca_cfg = saved;
        KEXPECT_EQ(r, c.consumed, "mce%s", c.arg);
        KEXPECT_EQ(got.tolerant, c.tolerant, "mce%s", c.arg);
        KEXPECT_EQ(got.monarch_timeout, c.monarch_timeout, "mce%s", c.arg);
        KEXPECT_EQ(got.bootlog, c.bootlog, "mce%s", c.arg);
        KEXPECT_EQ(got.disabled, c.disabled, "mce%s", c.arg);
        KEXPECT_EQ(got.cmci_disabled, c.cmci_disabled, "mce%s", c.arg);
        KEXPECT_EQ(got.dont_log_ce, c.dont_log_ce, "mce%s", c.arg);
        KEXPECT_EQ(got.ignore_ce, c.ignore_ce, "mce%s", c.arg);
        KEXPECT_EQ(got.bios_cmci_threshold, c.bios_cmci_threshold, "mce%s", c.arg);
        if (!c.consumed) {
            char line[64];
            snprintf(line, sizeof(line), "mce: mce argument %s ignored. Please use /sys\n",
                     c.arg + 1);
            KEXPECT(strstr(out, line), "mce%s printed: %s", c.arg, out);
        }
    }
}

// Throttling reported at most once per 300 s while events keep coming; the
// next report after the interval gives the total, and the end of an event
// is said once the count stands still.
KTEST(mce, thermal_messages_are_rate_limited)
{
    int r[7];
    unsigned long count;
    int cpu;
    ktest_console_capture cap;
    {
        irq_guard g;
        struct thermal_states *ts = this_cpu_ptr(&thermal_state);
        const struct thermal_states saved = *ts;
        memset(ts, 0, sizeof(*ts));
        cpu = smp_processor_id();
        r[0] = therm_throt_process(true, THERMAL_THROTTLING_EVENT, CORE_LEVEL);
        // Within the interval, with the count moving: silent, start and end.
        r[1] = therm_throt_process(true, THERMAL_THROTTLING_EVENT, CORE_LEVEL);
        r[2] = therm_throt_process(false, THERMAL_THROTTLING_EVENT, CORE_LEVEL);
        r[3] = therm_throt_process(true, THERMAL_THROTTLING_EVENT, CORE_LEVEL);
        // The interval is over.
        ts->core_throttle.next_check = get_jiffies_64() - 1;
        r[4] = therm_throt_process(true, THERMAL_THROTTLING_EVENT, CORE_LEVEL);
        // The count stands: the end is reported at once.
        r[5] = therm_throt_process(false, THERMAL_THROTTLING_EVENT, CORE_LEVEL);
        // Power-limit events are reported without a message.
        r[6] = therm_throt_process(true, POWER_LIMIT_EVENT, PACKAGE_LEVEL);
        count = ts->core_throttle.count;
        *ts = saved;
    }
    const char *out = cap.finish();
    const int want[7] = { 1, 0, 0, 0, 1, 1, 1 };
    for (int i = 0; i < 7; i++)
        KEXPECT_EQ(r[i], want[i], "event %d", i);
    KEXPECT_EQ(count, 4ul);
    char line[96];
    snprintf(line, sizeof(line), "CPU%d: Core temperature above threshold, cpu clock "
             "throttled (total events = 1)\n", cpu);
    const char *first = strstr(out, line);
    KEXPECT(first, "no first report: %s", out);
    snprintf(line, sizeof(line), "CPU%d: Core temperature above threshold, cpu clock "
             "throttled (total events = 4)\n", cpu);
    KEXPECT(strstr(out, line), "no report of the total: %s", out);
    KEXPECT(!strstr(out, "(total events = 2)") && !strstr(out, "(total events = 3)"), "%s", out);
    snprintf(line, sizeof(line), "CPU%d: Core temperature/speed normal\n", cpu);
    const char *normal = strstr(out, line);
    KEXPECT(normal && !strstr(normal + 1, line), "one end report: %s", out);
    KEXPECT(!strstr(out, "Package"), "%s", out);
}
