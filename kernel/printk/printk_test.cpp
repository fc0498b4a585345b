#include <gtest/gtest.h>
#include <deque>
#include <random>
#include <string>
#include <vector>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/console.h>
#include <tovra/string.h>
#include <tovra/cpumask.h>
#include <tovra/jiffies.h>
#include <tovra/percpu.h>
#include <tovra/init.h>
#include <tovra/irq_work.h>
#include <tovra/wait.h>
#include "host_doubles.h"
#include "internal.h"

// The continuation buffer's owner is whatever the test says is running.
static const void *host_task;
const void *printk_caller(void) { return host_task; }

namespace {

struct rec {
    std::string text, dict;
    int level, flags, facility;
    u64 ts;
};

// The ring's records from the oldest to the newest, checking the layout on
// the way: each header lies inside the ring and no record crosses its end.
std::vector<rec> ring()
{
    std::vector<rec> out;
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        EXPECT_LE(idx + sizeof(struct printk_log), log_buf_len);
        struct printk_log *m = log_from_idx(idx);
        u32 off = (char *)m - log_buf;
        EXPECT_EQ(off % 4, 0u);
        EXPECT_EQ(m->len, ALIGN(16u + m->text_len + m->dict_len, 4u));
        EXPECT_LE(off + m->len, log_buf_len);
        out.push_back({ std::string(log_text(m), m->text_len), std::string(log_dict(m), m->dict_len),
                        m->level, m->flags, m->facility, m->ts_nsec });
        idx = log_next(idx);
    }
    EXPECT_EQ(idx, log_next_idx);
    return out;
}

// A console that keeps what it was given.
struct test_console {
    struct console con;
    std::string out;
};

void test_write(struct console *con, const char *text, unsigned len)
{
    container_of(con, test_console, con)->out.append(text, len);
}

void init_console(test_console &t, const char *name, short flags, bool with_device)
{
    snprintf(t.con.name, sizeof(t.con.name), "%s", name);
    t.con.write = test_write;
    t.con.flags = flags;
    t.con.index = -1;
    if (with_device)
        t.con.device = [](struct console *, int *index) -> struct tty_driver * { *index = 0; return nullptr; };
}

class printk_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_cpu_online(0, true);
        tovra_host_eflags = 0x200;
        host_local_clock_ns = 0;
        host_task = nullptr;
        printk_time = true;
        ignore_loglevel = false;
        printk_killswitch = false;
        console_loglevel = 7;
        default_message_loglevel = 4;
        // Ends any line a previous test left open, then empties the ring.
        printk("\n");
        unsigned long flags;
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        log_first_seq = log_next_seq = 0;
        log_first_idx = log_next_idx = 0;
        log_last_ts = 0;
        console_seq = syslog_seq = 0;
        console_idx = syslog_idx = 0;
        console_prev = syslog_prev = (enum log_flags)0;
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        memset(console_cmdline, 0, sizeof(console_cmdline));
        selected_console = preferred_console = -1;
        console_set_on_cmdline = 0;
        keep_bootcon = 0;
    }
    void TearDown() override
    {
        while (console_drivers)
            unregister_console(console_drivers);
    }
    // Consoles live as long as the test, through TearDown.
    test_console &make_console(const char *name, short flags, bool with_device = true)
    {
        test_console &t = consoles_.emplace_back();
        init_console(t, name, flags, with_device);
        return t;
    }
private:
    std::deque<test_console> consoles_;
};

TEST_F(printk_test, level_prefix_and_newline)
{
    struct {
        const char *msg;
        int ret;
        const char *text;
        int level, flags;
    } cases[] = {
        { "\n", 0, "", 4, LOG_NEWLINE },
        { KERN_ERR "hello\n", 5, "hello", 3, LOG_PREFIX | LOG_NEWLINE },
        { "\0019x\n", 3, "\0019x", 4, LOG_NEWLINE },
        { KERN_DEFAULT "d\n", 1, "d", 4, LOG_PREFIX | LOG_NEWLINE },
        { KERN_DEBUG "\n", 0, "", 7, LOG_PREFIX | LOG_NEWLINE },
        { "\001\n", 1, "\001", 4, LOG_NEWLINE },
        { "two\nlines\n", 9, "two\nlines", 4, LOG_NEWLINE },
        { KERN_EMERG "x" KERN_INFO "y\n", 4, "x\0016y", 0, LOG_PREFIX | LOG_NEWLINE },
    };
    for (auto &c : cases)
        EXPECT_EQ(printk("%s", c.msg), c.ret) << c.text;
    auto r = ring();
    ASSERT_EQ(r.size(), ARRAY_SIZE(cases));
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_EQ(r[i].text, cases[i].text) << i;
        EXPECT_EQ(r[i].level, cases[i].level) << i;
        EXPECT_EQ(r[i].flags, cases[i].flags) << i;
    }
}

TEST_F(printk_test, emit_level_facility_and_dictionary)
{
    static const char dict[] = "SUBSYSTEM=pci\0DEVICE=+pci:0000:00:01.0";
    EXPECT_EQ(printk_emit(0, 2, nullptr, 0, KERN_INFO "kept level\n"), 10);
    EXPECT_EQ(printk_emit(3, -1, nullptr, 0, KERN_INFO "raw\n"), 5);
    EXPECT_EQ(printk_emit(0, 6, dict, sizeof(dict) - 1, "no newline"), 10);
    // A dictionary longer than the cap is cut instead of overflowing the
    // record's 16-bit length.
    std::string big(70000, 'k');
    printk_emit(0, 6, big.c_str(), big.size(), "big\n");

    auto r = ring();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].text, "kept level");
    EXPECT_EQ(r[0].level, 2);
    EXPECT_EQ(r[1].text, KERN_INFO "raw");
    EXPECT_EQ(r[1].facility, 3);
    EXPECT_EQ(r[1].level, 4);
    EXPECT_EQ(r[2].dict, std::string(dict, sizeof(dict) - 1));
    EXPECT_EQ(r[2].flags, LOG_PREFIX | LOG_NEWLINE);
    EXPECT_EQ(r[3].dict.size(), (size_t)LOG_DICT_MAX);
    EXPECT_EQ(r[3].text, "big");
}

TEST_F(printk_test, long_message_is_cut)
{
    std::string s(5000, 'z');
    EXPECT_EQ(printk("%s\n", s.c_str()), LOG_LINE_MAX - 1);
    auto r = ring();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, s.substr(0, LOG_LINE_MAX - 1));
    // The newline was cut away with the rest, yet the line is complete: the
    // next record must not continue it.
    EXPECT_EQ(r[0].flags, LOG_NEWLINE);
    printk(KERN_INFO "next\n");
    EXPECT_EQ(ring().size(), 2u);
    // Cut text of a fragment (no newline in the format) stays a fragment.
    printk("%s", s.c_str());
    EXPECT_EQ(ring().back().flags, LOG_CONT);
}

// A CPU whose clock lags the others (one coming up has no tick yet) stores
// its records at the last time stamp, never before it.
TEST_F(printk_test, records_keep_their_time_order_across_clocks)
{
    host_local_clock_ns = 9000;
    printk(KERN_INFO "ahead\n");
    host_local_clock_ns = 5000;
    printk(KERN_INFO "behind\n");
    host_local_clock_ns = 12000;
    printk(KERN_INFO "later\n");
    auto r = ring();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].ts, 9000u);
    EXPECT_EQ(r[1].ts, 9000u);
    EXPECT_EQ(r[2].ts, 12000u);
}

TEST_F(printk_test, continuation_joins_fragments_of_one_task)
{
    int a = 1, b = 2;
    host_task = &a;
    host_local_clock_ns = 5000;
    printk(KERN_INFO "a");
    host_local_clock_ns = 9000;
    printk("b");
    printk("c\n");
    auto r = ring();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "abc");
    EXPECT_EQ(r[0].level, 6);
    EXPECT_EQ(r[0].flags, LOG_NEWLINE);
    // The console path showed the start of the line at once, so the record
    // keeps the first fragment's time.
    EXPECT_EQ(r[0].ts, 5000u);

    // Another task's fragment ends the open line first.
    printk("x");
    host_task = &b;
    printk("y");
    // So does a fragment with a level prefix, even from the owner.
    printk(KERN_WARNING "z");
    // A complete line of another task flushes and stays separate.
    host_task = &a;
    printk("line\n");
    r = ring();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1].text, "x");
    EXPECT_EQ(r[1].flags, LOG_NEWLINE);
    EXPECT_EQ(r[2].text, "y");
    EXPECT_EQ(r[3].text, "z");
    EXPECT_EQ(r[3].level, 4);
    EXPECT_EQ(r[4].text, "line");
}

TEST_F(printk_test, continuation_buffer_limits)
{
    std::string s700(700, 'a'), s100(100, 'b'), s400(400, 'c');
    // Past 80 % of the buffer the line is stored as a fragment record.
    printk("%s", s700.c_str());
    printk("%s", s100.c_str());
    auto r = ring();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, s700 + s100);
    EXPECT_EQ(r[0].flags, LOG_CONT);

    // A fragment that does not fit flushes the buffer and goes on its own.
    printk("%s", s700.c_str());
    printk("%s", s400.c_str());
    printk("end\n");
    r = ring();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].text, s700);
    EXPECT_EQ(r[1].flags, LOG_CONT);
    EXPECT_EQ(r[2].text, s400);
    EXPECT_EQ(r[2].flags, LOG_CONT);
    EXPECT_EQ(r[3].text, "end");

    // Readers see one line.
    std::string joined;
    char buf[2048];
    enum log_flags prev = (enum log_flags)0;
    printk_time = false;
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        struct printk_log *m = log_from_idx(idx);
        joined.append(buf, msg_print_text(m, prev, false, buf, sizeof(buf)));
        prev = (enum log_flags)m->flags;
        idx = log_next(idx);
    }
    EXPECT_EQ(joined, s700 + s100 + s700 + s400 + "end\n");
}

TEST_F(printk_test, ring_wraps_and_drops_oldest_model)
{
    std::mt19937 rng(11);
    std::deque<std::string> model;
    u64 seq0 = 0;
    bool wrapped = false;
    for (int i = 0; i < 3000; i++) {
        size_t n = rng() % 3 ? rng() % 60 : rng() % (LOG_LINE_MAX - 1);
        std::string t(n, 'a' + i % 26);
        t += std::to_string(i);
        if (t.size() > LOG_LINE_MAX - 1)
            t.resize(LOG_LINE_MAX - 1);
        u32 before = log_next_idx;
        printk("%s\n", t.c_str());
        if (log_next_idx < before) {
            wrapped = true;
            EXPECT_EQ(((struct printk_log *)(log_buf + before))->len, 0) << "wrap marker";
        }
        model.push_back(t);
        while (model.size() > log_next_seq - log_first_seq) {
            model.pop_front();
            seq0++;
        }
        ASSERT_EQ(log_first_seq, seq0);
        if (i % 97 == 0) {
            auto r = ring();
            ASSERT_EQ(r.size(), model.size());
            for (size_t k = 0; k < r.size(); k++)
                ASSERT_EQ(r[k].text, model[k]) << "record " << k << " at step " << i;
        }
    }
    EXPECT_TRUE(wrapped);
    EXPECT_GT(log_first_seq, 0u);
    // The ring stays nearly full: dropping stops as soon as the record fits.
    EXPECT_GT(model.size(), 200u);
}

TEST_F(printk_test, record_text_for_readers)
{
    host_local_clock_ns = 1234567891234ULL;
    printk_emit(1, 3, nullptr, 0, "one\ntwo\n");
    printk("frag");
    printk("%s", std::string(900, 'q').c_str());   // flushes "frag..." as LOG_CONT
    auto *m = log_from_idx(log_first_idx);
    char buf[2048];

    size_t n = msg_print_text(m, (enum log_flags)0, true, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), "<11>[ 1234.567891] one\n<11>[ 1234.567891] two\n");
    EXPECT_EQ(msg_print_text(m, (enum log_flags)0, true, nullptr, 0), n);
    printk_time = false;
    n = msg_print_text(m, (enum log_flags)0, false, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), "one\ntwo\n");
    // After an open fragment the first line continues it without a prefix.
    n = msg_print_text(m, LOG_CONT, true, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), "one\n<11>two\n");
    // Lines are never split: what does not fit whole is left out.
    for (size_t size : { 0u, 1u, 8u, 9u, 16u, 17u }) {
        memset(buf, 0, sizeof(buf));
        n = msg_print_text(m, (enum log_flags)0, true, buf, size);
        std::string expect = size >= 9 ? size >= 17 ? "<11>one\n<11>two\n" : "<11>one\n" : "";
        EXPECT_EQ(std::string(buf, n), expect) << size;
    }
    // A fragment record ends without a newline.
    auto *frag = log_from_idx(log_next(log_first_idx));
    n = msg_print_text(frag, LOG_NEWLINE, false, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, 5), "fragq");
    EXPECT_NE(buf[n - 1], '\n');
}

TEST_F(printk_test, recursion_is_reported_later)
{
    logbuf_cpu = 0;     // as if this CPU were storing a message
    EXPECT_EQ(printk("lost\n"), 0);
    EXPECT_EQ(log_next_seq, 0u);
    logbuf_cpu = UINT_MAX;
    EXPECT_EQ(printk("next\n"), 29 + 4);
    auto r = ring();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text, "BUG: recent printk recursion!");
    EXPECT_EQ(r[0].level, 2);
    EXPECT_EQ(r[1].text, "next");
}

TEST_F(printk_test, consoles_print_what_is_due)
{
    auto &t = make_console("ttyT", CON_PRINTBUFFER);
    printk_time = false;
    printk(KERN_INFO "before\n");
    register_console(&t.con);
    EXPECT_EQ(t.out, "before\n" "console [ttyT0] enabled\n");
    t.out.clear();

    printk(KERN_DEBUG "quiet\n");       // below the console level
    // Interrupts off: stored, printed by the next one who can.
    tovra_host_eflags = 0;
    printk(KERN_ERR "held\n");
    tovra_host_eflags = 0x200;
    EXPECT_EQ(t.out, "");
    printk(KERN_ERR "now\n");
    EXPECT_EQ(t.out, "held\nnow\n");
    t.out.clear();

    ignore_loglevel = true;
    printk(KERN_DEBUG "loud\n");
    EXPECT_EQ(t.out, "loud\n");
    t.out.clear();
    ignore_loglevel = false;

    // A fragment shows at once; the rest of its line follows, never twice.
    printk(KERN_INFO "part");
    EXPECT_EQ(t.out, "part");
    printk("ial\n");
    printk(KERN_INFO "after\n");
    EXPECT_EQ(t.out, "partial\nafter\n");
}

// Once start-up is over a record the consoles filter out is passed over as
// it is stored: no console formats it or needs its lock for it, even when
// nobody can print now. During start-up the filter may still change.
TEST_F(printk_test, filtered_records_are_passed_over_when_stored)
{
    auto &t = make_console("ttyT", 0);
    register_console(&t.con);
    t.out.clear();

    tovra_host_eflags = 0;
    printk(KERN_DEBUG "quiet\n");
    EXPECT_EQ(console_seq, log_next_seq);
    printk(KERN_ERR "loud\n");
    EXPECT_EQ(console_seq + 1, log_next_seq);
    tovra_host_eflags = 0x200;
    printk(KERN_DEBUG "quiet again\n");
    EXPECT_EQ(t.out, "[    0.000000] loud\n");
    EXPECT_EQ(console_seq, log_next_seq);
    auto r = ring();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[r.size() - 3].text, "quiet");       // readers still get them

    t.out.clear();
    early_boot_irqs_disabled = true;
    printk(KERN_DEBUG "early\n");
    EXPECT_EQ(console_seq + 1, log_next_seq);
    ignore_loglevel = true;
    early_boot_irqs_disabled = false;
    printk(KERN_INFO "later\n");
    EXPECT_EQ(t.out, "[    0.000000] early\n[    0.000000] later\n");
}

TEST_F(printk_test, console_that_prints_from_its_write_loses_nothing)
{
    static bool armed;
    auto &t = make_console("ttyR", 0);
    t.con.write = [](struct console *con, const char *text, unsigned len) {
        test_write(con, text, len);
        if (armed) {
            armed = false;
            // The ring lock is not held while a console prints: this message
            // is stored normally and printed by the same console loop.
            EXPECT_EQ(printk(KERN_ERR "from driver\n"), 11);
        }
    };
    printk_time = false;
    register_console(&t.con);
    t.out.clear();
    armed = true;
    printk(KERN_ERR "outer\n");
    EXPECT_EQ(t.out, "outer\nfrom driver\n");
    auto r = ring();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].text, "outer");
    EXPECT_EQ(r[2].text, "from driver");
}

TEST_F(printk_test, boot_console_gives_way_to_the_real_one)
{
    printk_time = false;
    printk(KERN_INFO "early\n");
    auto &boot = make_console("early", CON_BOOT | CON_PRINTBUFFER, false);
    auto &real = make_console("ttyS", CON_PRINTBUFFER);
    register_console(&boot.con);
    EXPECT_EQ(boot.out, "early\n" "bootconsole [early0] enabled\n");

    register_console(&real.con);
    // The boot console showed the early messages: no replay on the real one.
    EXPECT_EQ(real.out, "console [ttyS0] enabled\n" "bootconsole [early0] disabled\n");
    EXPECT_EQ(console_drivers, &real.con);
    EXPECT_EQ(real.con.next, nullptr);
    EXPECT_TRUE(real.con.flags & CON_CONSDEV);
    EXPECT_FALSE(boot.con.flags & CON_ENABLED);

    // Too late for another boot console.
    auto &late = make_console("late", CON_BOOT, false);
    register_console(&late.con);
    EXPECT_EQ(console_drivers, &real.con);
    EXPECT_TRUE(real.out.ends_with("Too late to register bootconsole late-1\n")) << real.out;
    EXPECT_EQ(late.out, "");
    EXPECT_EQ(unregister_console(&late.con), 1);
}

TEST_F(printk_test, new_console_replays_from_the_oldest_held_record)
{
    printk_time = false;
    std::string s(500, 'r');
    for (int i = 0; i < 400; i++)
        printk(KERN_INFO "%d %s\n", i, s.c_str());
    ASSERT_GT(log_first_seq, 0u);
    auto first = ring().front().text;
    auto &t = make_console("ttyP", CON_PRINTBUFFER);
    register_console(&t.con);
    EXPECT_EQ(t.out.substr(0, first.size() + 1), first + "\n");
    EXPECT_NE(t.out.find("399 r"), std::string::npos);
}

TEST_F(printk_test, killswitch_diverts_to_the_early_console)
{
    static std::string early_out;
    auto &t = make_console("early", CON_BOOT, false);
    t.con.write = [](struct console *, const char *text, unsigned len) { early_out.append(text, len); };
    early_console = &t.con;
    early_printk("e%d", 1);
    EXPECT_EQ(early_out, "e1");
    printk_kill();
    EXPECT_EQ(printk(KERN_ERR "dying %s\n", "cpu"), 1);
    printk_killswitch = false;
    early_console = nullptr;
    EXPECT_EQ(early_out, "e1" KERN_ERR "dying cpu\n");
    EXPECT_EQ(log_next_seq, 0u);
}

extern "C" {
extern int printk_delay_msec;
extern unsigned int boot_delay;
extern unsigned long long loops_per_msec;
}

// The waits of "printk_delay" and "boot_delay" may last seconds, maybe with
// interrupts off: every turn tells the lockup detector.
TEST_F(printk_test, print_delays_keep_the_lockup_detector_quiet)
{
    host_nmi_watchdog_touches = 0;
    printk_delay_msec = 3;
    printk("delayed\n");
    printk_delay_msec = 0;
    EXPECT_EQ(host_nmi_watchdog_touches, 3);

    // A boot delay of 2 ms at 5 loops per ms; the host's jiffies stand.
    host_nmi_watchdog_touches = 0;
    boot_delay = 2;
    loops_per_msec = 5;
    system_state = SYSTEM_BOOTING;
    printk(KERN_ERR "booting\n");
    system_state = SYSTEM_RUNNING;
    boot_delay = 0;
    EXPECT_EQ(host_nmi_watchdog_touches, 10);
    EXPECT_EQ(ring().size(), 2u);
}

TEST_F(printk_test, printk_sched_text_is_logged_later)
{
    host_irq_work_last = nullptr;
    EXPECT_EQ(printk_sched("first %d", 1), 7);
    EXPECT_EQ(printk_sched("second %d\n", 2), 9);
    EXPECT_EQ(log_next_seq, 0u);
    // The text waits for this CPU's lazy work, which raises no interrupt.
    struct irq_work *work = host_irq_work_last;
    ASSERT_EQ(work, this_cpu_ptr(&wake_up_klogd_work));
    EXPECT_TRUE(work->flags & IRQ_WORK_LAZY);
    work->func(work);
    work->func(work);    // nothing pending any more
    auto r = ring();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "[sched_delayed] second 2");
    EXPECT_EQ(r[0].level, 4);
}

// A record stored where the consoles cannot be taken must not wait for the
// next printk: the CPU's lazy work prints it, once, and only when needed.
TEST_F(printk_test, records_from_atomic_context_are_printed_by_the_lazy_work)
{
    auto &t = make_console("ttyA", 0);
    register_console(&t.con);
    printk_time = false;
    struct { const char *what; unsigned long eflags; int preempt; } cases[] = {
        { "interrupts off", 0, 0 },
        { "preemption off", 0x200, 1 },
    };
    for (auto &c : cases) {
        t.out.clear();
        host_irq_work_last = nullptr;
        tovra_host_eflags = c.eflags;
        host_preempt_count += c.preempt;
        printk(KERN_ERR "atomic\n");
        host_preempt_count -= c.preempt;
        tovra_host_eflags = 0x200;
        EXPECT_EQ(t.out, "") << c.what;
        struct irq_work *work = host_irq_work_last;
        ASSERT_EQ(work, this_cpu_ptr(&wake_up_klogd_work)) << c.what;
        work->func(work);
        EXPECT_EQ(t.out, "atomic\n") << c.what;
        work->func(work);
        EXPECT_EQ(t.out, "atomic\n") << c.what;
    }
    // Nothing to print, nothing queued: a filtered record, or one printed
    // at once.
    host_irq_work_last = nullptr;
    tovra_host_eflags = 0;
    printk(KERN_DEBUG "quiet\n");
    tovra_host_eflags = 0x200;
    printk(KERN_ERR "now\n");
    EXPECT_EQ(host_irq_work_last, nullptr);
}

// A reader woken through log_wait.
static int reader_wakeups;
static int count_reader_wakeup(wait_queue_t *, unsigned, int, void *)
{
    reader_wakeups++;
    return 1;
}

TEST_F(printk_test, readers_are_woken_from_the_lazy_work_only_when_waiting)
{
    host_irq_work_queued = 0;
    reader_wakeups = 0;
    wake_up_klogd();
    EXPECT_EQ(host_irq_work_queued, 0);

    wait_queue_t reader;
    init_waitqueue_func_entry(&reader, count_reader_wakeup);
    add_wait_queue(&log_wait, &reader);
    wake_up_klogd();
    EXPECT_EQ(host_irq_work_queued, 1);
    EXPECT_EQ(host_irq_work_last, this_cpu_ptr(&wake_up_klogd_work));
    EXPECT_EQ(reader_wakeups, 0);
    host_irq_work_last->func(host_irq_work_last);
    EXPECT_EQ(reader_wakeups, 1);
    remove_wait_queue(&log_wait, &reader);
}

TEST_F(printk_test, larger_ring_keeps_records_and_positions)
{
    for (int i = 0; i < 10; i++)
        printk("r%d\n", i);
    auto before = ring();
    static char big[1 << 18] __aligned(4);
    char *old = log_buf;
    log_buf_install(big, sizeof(big));
    auto after = ring();
    ASSERT_EQ(after.size(), before.size() + 2);
    for (size_t i = 0; i < before.size(); i++)
        EXPECT_EQ(after[i].text, before[i].text);
    EXPECT_EQ(after[10].text, "log_buf_len: 262144");
    EXPECT_EQ(after[11].text.substr(0, 19), "early log buf free:");

    std::string s(900, 'g');
    for (int i = 0; i < 250; i++)
        printk("%s\n", s.c_str());
    EXPECT_EQ(log_first_seq, 0u);       // 229 KiB fit now
    ring();

    // Back to the static ring for the other tests.
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    log_buf = old;
    log_buf_len = __LOG_BUF_LEN;
    log_first_seq = log_next_seq = 0;
    log_first_idx = log_next_idx = 0;
    // The readers' positions belong to the big ring too: a console position
    // past the end would never catch up with the records.
    console_seq = syslog_seq = 0;
    console_idx = syslog_idx = 0;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

} // namespace

namespace {

TEST(printk_limits, timed_ratelimit_by_stored_time)
{
    unsigned long saved = jiffies;
    unsigned long last = 0;
    jiffies = 1000;
    EXPECT_TRUE(printk_timed_ratelimit(&last, 100));     // unset: allowed
    EXPECT_EQ(last, 1000u);
    jiffies = 1010;
    EXPECT_FALSE(printk_timed_ratelimit(&last, 100));    // 40 ms later: 25 jiffies not passed
    jiffies = 1026;
    EXPECT_TRUE(printk_timed_ratelimit(&last, 100));
    last = 5000;                                         // in the future
    EXPECT_TRUE(printk_timed_ratelimit(&last, 100));
    EXPECT_EQ(last, 1026u);
    jiffies = saved;
}

TEST(printk_limits, ratelimit_allows_a_burst_per_interval)
{
    unsigned long saved = jiffies;
    jiffies = 100000;
    int allowed = 0;
    for (int i = 0; i < 25; i++)
        allowed += __printk_ratelimit("test") != 0;
    EXPECT_EQ(allowed, 10);
    jiffies = jiffies + 5 * HZ + 1;
    EXPECT_NE(__printk_ratelimit("test"), 0);
    jiffies = saved;
}

} // namespace

// --- "console=" options and the consoles they choose -------------------------

TEST_F(printk_test, console_options_fill_the_command_line_table)
{
    static const struct {
        const char *opt;
        const char *name;
        int index;
        const char *options;    // nullptr: none
        const char *brl;        // nullptr: not braille
    } cases[] = {
        { "ttyS0,115200n8", "ttyS", 0, "115200n8", nullptr },
        { "tty0", "tty", 0, nullptr, nullptr },
        { "0,9600", "ttyS", 0, "9600", nullptr },
        { "ttyS12", "ttyS", 12, nullptr, nullptr },
        { "lp", "lp", 0, nullptr, nullptr },
        { "ttyS1,a,b", "ttyS", 1, "a,b", nullptr },
        { "brl,ttyS1", "ttyS", 1, nullptr, "" },
        { "brl=eu,ttyS2,9600", "ttyS", 2, "9600", "eu" },
        // 11 characters are looked at, 7 kept as the name.
        { "verylongname7", "verylon", 0, nullptr, nullptr },
        { "ttyS99999999999", "ttyS", 0x7fff, nullptr, nullptr },
    };
    for (const auto &c : cases) {
        memset(console_cmdline, 0, sizeof(console_cmdline));
        selected_console = -1;
        static char buf[64];
        strcpy(buf, c.opt);
        EXPECT_EQ(console_setup(buf), 1) << c.opt;
        const struct console_cmdline &e = console_cmdline[0];
        EXPECT_STREQ(e.name, c.name) << c.opt;
        EXPECT_EQ(e.index, c.index) << c.opt;
        EXPECT_STREQ(e.options ? e.options : "(none)", c.options ? c.options : "(none)") << c.opt;
        EXPECT_STREQ(e.brl_options ? e.brl_options : "(none)", c.brl ? c.brl : "(none)") << c.opt;
        EXPECT_EQ(selected_console, c.brl ? -1 : 0) << c.opt;
        EXPECT_EQ(console_cmdline[1].name[0], '\0') << c.opt;
        EXPECT_EQ(console_set_on_cmdline, 1);
    }
}

TEST_F(printk_test, console_options_beyond_the_table_are_dropped)
{
    static char bufs[10][16];
    for (int i = 0; i < 10; i++) {
        snprintf(bufs[i], sizeof(bufs[i]), "ttyX%d", i);
        console_setup(bufs[i]);
    }
    EXPECT_STREQ(console_cmdline[7].name, "ttyX");
    EXPECT_EQ(console_cmdline[7].index, 7);
    EXPECT_EQ(selected_console, 7);
    // The same console again only moves the preference.
    static char again[] = "ttyX2,19200";
    console_setup(again);
    EXPECT_EQ(selected_console, 2);
    EXPECT_EQ(console_cmdline[2].options, nullptr);
    EXPECT_EQ(add_preferred_console("ttyY", 0, nullptr), -E2BIG);

    EXPECT_EQ(update_console_cmdline("ttyX", 3, "ttyZ", 5, bufs[0]), 3);
    EXPECT_STREQ(console_cmdline[3].name, "ttyZ");
    EXPECT_EQ(console_cmdline[3].index, 5);
    EXPECT_EQ(update_console_cmdline("ttyX", 3, "ttyZ", 5, nullptr), -1);

    static char brl[] = "brl=noport";
    console_setup(brl);
    EXPECT_NE(ring().back().text.find("braille: need port name after brl="), std::string::npos);
}

TEST_F(printk_test, command_line_chooses_the_preferred_console)
{
    static char serial[] = "ttyS0,115200";
    static char vt[] = "tty0";
    console_setup(serial);
    console_setup(vt);

    static std::string seen_options;
    auto &s = make_console("ttyS", CON_PRINTBUFFER);
    s.con.setup = [](struct console *, char *options) {
        seen_options = options ? options : "(none)";
        return 0;
    };
    auto &t = make_console("tty", 0);
    auto &other = make_console("ttyQ", 0);
    register_console(&s.con);
    EXPECT_EQ(seen_options, "115200");
    EXPECT_TRUE(s.con.flags & CON_ENABLED);
    EXPECT_FALSE(s.con.flags & CON_CONSDEV);
    EXPECT_EQ(s.con.index, 0);

    register_console(&t.con);
    EXPECT_TRUE(t.con.flags & CON_CONSDEV);
    EXPECT_EQ(preferred_console, 1);
    EXPECT_EQ(console_drivers, &t.con);
    EXPECT_EQ(t.con.next, &s.con);

    // Not asked for on the command line: not enabled, not registered.
    register_console(&other.con);
    EXPECT_FALSE(other.con.flags & CON_ENABLED);
    EXPECT_EQ(s.con.next, nullptr);
    EXPECT_EQ(unregister_console(&other.con), 1);
}

TEST_F(printk_test, console_whose_setup_fails_is_not_registered)
{
    auto &t = make_console("ttyF", 0);
    t.con.setup = [](struct console *, char *) { return -19; };
    register_console(&t.con);
    EXPECT_EQ(console_drivers, nullptr);
    EXPECT_FALSE(t.con.flags & CON_ENABLED);
}

TEST_F(printk_test, keep_bootcon_keeps_the_boot_console)
{
    printk_time = false;
    keep_bootcon = 1;
    auto &boot = make_console("early", CON_BOOT, false);
    auto &real = make_console("ttyS", 0);
    register_console(&boot.con);
    register_console(&real.con);
    EXPECT_EQ(console_drivers, &real.con);
    EXPECT_EQ(real.con.next, &boot.con);
    EXPECT_TRUE(boot.con.flags & CON_ENABLED);
}

TEST_F(printk_test, suspended_consoles_hold_records_until_resumed)
{
    printk_time = false;
    auto &t = make_console("ttyT", 0);
    register_console(&t.con);
    t.out.clear();
    suspend_console();
    EXPECT_EQ(console_trylock(), 0);
    printk(KERN_ERR "while asleep\n");
    EXPECT_EQ(t.out, "Suspending console(s) (use no_console_suspend to debug)\n");
    resume_console();
    EXPECT_EQ(t.out, "Suspending console(s) (use no_console_suspend to debug)\n" "while asleep\n");

    console_stop(&t.con);
    printk(KERN_ERR "stopped\n");
    console_start(&t.con);
    printk(KERN_ERR "started\n");
    EXPECT_TRUE(t.out.ends_with("while asleep\n" "started\n")) << t.out;
}
