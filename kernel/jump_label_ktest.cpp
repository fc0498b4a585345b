// Static keys on the running kernel: the sites they rewrite, nesting of
// counts, the sorted table, and rewriting while another thread runs a site.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/jump_label.h>
#include <tovra/jump_label_ratelimit.h>
#include <tovra/workqueue.h>
#include <tovra/delay.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <x86/alternative.h>
#include <x86/preempt.h>

extern "C" {
// Non-static: the design's keys are C names; these follow suit.
struct static_key jl_ktest_off_key = STATIC_KEY_INIT_FALSE;
struct static_key jl_ktest_on_key = STATIC_KEY_INIT_TRUE;
struct static_key jl_ktest_live_key = STATIC_KEY_INIT_FALSE;
struct static_key_deferred jl_ktest_deferred_key = { .key = STATIC_KEY_INIT_FALSE };
// Off by default, yet counted on from the start: start-up must write the jump.
struct static_key jl_ktest_early_on_key = { .enabled = ATOMIC_INIT(1), .entries = nullptr,
                                            .next = nullptr };
}

namespace {

noinline bool off_site_a() { return static_key_false(&jl_ktest_off_key); }
noinline bool off_site_b() { return static_key_false(&jl_ktest_off_key); }
noinline bool on_site() { return static_key_true(&jl_ktest_on_key); }
noinline int live_site() { return static_key_false(&jl_ktest_live_key) ? 1 : 0; }
noinline bool deferred_site() { return static_key_false(&jl_ktest_deferred_key.key); }
noinline bool early_on_site() { return static_key_false(&jl_ktest_early_on_key); }

// The sites of key in the kernel's table.
unsigned int sites_of(struct static_key *key, u8 *sites[], unsigned int max)
{
    unsigned int n = 0;
    for (struct jump_entry *e = __start___jump_table; e < __stop___jump_table; e++)
        if (e->key == (u32)(unsigned long)key && n < max)
            sites[n++] = (u8 *)(unsigned long)e->code;
    return n;
}

bool holds_ideal_nop(const u8 *site)
{
    return memcmp(site, ideal_nops[P6_NOP5_ATOMIC], JUMP_LABEL_NOP_SIZE) == 0;
}

} // namespace

KTEST(jump_label, enabling_flips_every_site_and_counts_nest)
{
    u8 *sites[2];
    KASSERT(sites_of(&jl_ktest_off_key, sites, 2) == 2);
    struct step {
        int delta;
        bool expect;
    };
    const step steps[] = { { 0, false }, { +1, true }, { +1, true }, { -1, true }, { -1, false } };
    for (const auto &s : steps) {
        if (s.delta > 0)
            static_key_slow_inc(&jl_ktest_off_key);
        else if (s.delta < 0)
            static_key_slow_dec(&jl_ktest_off_key);
        int count = atomic_read(&jl_ktest_off_key.enabled);
        KEXPECT_EQ(off_site_a(), s.expect, "count %d", count);
        KEXPECT_EQ(off_site_b(), s.expect, "count %d", count);
        for (u8 *site : sites)
            KEXPECT_EQ(holds_ideal_nop(site), !s.expect, "count %d: %*ph", count, 5, site);
    }
}

KTEST(jump_label, default_on_keys_jump_when_disabled)
{
    KEXPECT(on_site());
    static_key_slow_dec(&jl_ktest_on_key);
    KEXPECT(!on_site());
    static_key_slow_inc(&jl_ktest_on_key);
    KEXPECT(on_site());
}

KTEST(jump_label, negative_count_warns_and_leaves_the_sites)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    u8 *sites[4];
    KASSERT(sites_of(&jl_ktest_off_key, sites, 4) == 2);
    static_key_slow_dec(&jl_ktest_off_key);
    KEXPECT_EQ(atomic_read(&jl_ktest_off_key.enabled), -1);
    KEXPECT(!off_site_a() && holds_ideal_nop(sites[0]));
    // Back to zero patches nothing; the next step on does.
    static_key_slow_inc(&jl_ktest_off_key);
    KEXPECT(!off_site_a() && holds_ideal_nop(sites[0]));
    static_key_slow_inc(&jl_ktest_off_key);
    KEXPECT(off_site_a());
    static_key_slow_dec(&jl_ktest_off_key);
    KEXPECT(!off_site_a());
}

KTEST(jump_label, start_up_writes_the_jump_of_a_key_counted_on)
{
    KEXPECT(early_on_site());
}

KTEST(jump_label, table_is_sorted_and_keys_point_at_their_first_site)
{
    for (struct jump_entry *e = __start___jump_table + 1; e < __stop___jump_table; e++)
        KEXPECT(e[-1].key <= e->key, "entry %d", (int)(e - __start___jump_table));
    struct static_key *keys[] = { &jl_ktest_off_key, &jl_ktest_on_key, &jl_ktest_live_key };
    for (struct static_key *k : keys) {
        struct jump_entry *first = jump_label_table::key_entries(k);
        KASSERT(first != nullptr);
        KEXPECT_EQ(first->key, (u32)(unsigned long)k);
        KEXPECT(first == __start___jump_table || first[-1].key != first->key);
    }
    KEXPECT(jump_label_table::key_default_true(&jl_ktest_on_key));
    KEXPECT(!jump_label_table::key_default_true(&jl_ktest_off_key));
    KEXPECT(static_key_initialized);
}

KTEST(jump_label, text_reserved_covers_the_five_bytes_of_a_site)
{
    u8 *sites[4];
    KASSERT(sites_of(&jl_ktest_live_key, sites, 4) == 1);
    u8 *c = sites[0];
    KEXPECT_EQ(jump_label_text_reserved(c + 4, c + 4), 1);
    KEXPECT_EQ(jump_label_text_reserved(c - 3, c), 1);
    KEXPECT_EQ(jump_label_text_reserved(c - 3, c + 20), 1);
    // Sites of other keys may lie close by; these ranges are inside one
    // function's code around this site only.
    KEXPECT_EQ(jump_label_text_reserved(c - 3, c - 1), 0);
    KEXPECT_EQ(jump_label_text_reserved(c + 5, c + 5), 0);
}

namespace {

struct looper_state {
    atomic_t runs;
    atomic_t through_breakpoint;    // runs that met the breakpoint byte
    u8 *site;
};

int looper(void *arg)
{
    auto *st = (looper_state *)arg;
    while (!kthread_should_stop()) {
        // No preemption point between this read and the call: a breakpoint
        // seen here is the one the call meets.
        if (READ_ONCE(*st->site) == 0xcc)
            atomic_inc(&st->through_breakpoint);
        int r = live_site();
        (void)r;
        atomic_inc(&st->runs);
        yield();
    }
    return 0;
}

} // namespace

KTEST(jump_label, rewriting_while_a_thread_runs_the_site)
{
    u8 *sites[2];
    KASSERT(sites_of(&jl_ktest_live_key, sites, 2) == 1);
    looper_state st = {};
    st.site = sites[0];
    struct task_struct *t = kthread_create(looper, &st, "jl_looper");
    KASSERT(!IS_ERR(t));
    // Both fair at the same weight: the looper, which runs less, is mostly
    // the fair class's choice when a reschedule inside the patch comes.
    set_user_nice(t, task_nice(current));
    wake_up_process(t);
    yield_until(&st.runs, 1);
    for (int i = 0; i < 200; i++) {
        set_tsk_need_resched(current);
        set_preempt_need_resched();
        static_key_slow_inc(&jl_ktest_live_key);
        KEXPECT_EQ(live_site(), 1, "round %d", i);
        set_tsk_need_resched(current);
        set_preempt_need_resched();
        static_key_slow_dec(&jl_ktest_live_key);
        KEXPECT_EQ(live_site(), 0, "round %d", i);
    }
    kthread_stop(t);
    printk(KERN_INFO "jump_label: %d runs, %d through the breakpoint\n", atomic_read(&st.runs),
           atomic_read(&st.through_breakpoint));
    KEXPECT(atomic_read(&st.runs) > 200);
    KEXPECT(atomic_read(&st.through_breakpoint) > 0, "the looper never met a patch in progress");
    KEXPECT(holds_ideal_nop(st.site));
}

KTEST(jump_label, a_key_used_before_start_up_linked_it_warns)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    static struct static_key unlinked = STATIC_KEY_INIT_FALSE;
    WRITE_ONCE(static_key_initialized, false);
    static_key_slow_inc(&unlinked);
    WRITE_ONCE(static_key_initialized, true);
    KEXPECT_EQ(atomic_read(&unlinked.enabled), 1);
    static_key_slow_dec(&unlinked);
    KEXPECT_EQ(atomic_read(&unlinked.enabled), 0);
}

// The last deferred decrement leaves the key counted on, and its site
// jumping, until the work runs; steps within that time that do not reach
// the work change nothing. A limit of a minute never expires here: the
// flush runs the work.
KTEST(jump_label, deferred_decrement_waits_for_its_work)
{
    struct static_key_deferred *k = &jl_ktest_deferred_key;
    jump_label_rate_limit(k, 60 * HZ);
    struct step {
        enum { inc, dec, flush } op;
        int count;
        bool site;
        bool pending;
    };
    const step steps[] = {
        { step::inc, 1, true, false },
        { step::dec, 1, true, true },       // held back
        { step::inc, 2, true, true },
        { step::dec, 1, true, true },       // no longer the last
        { step::flush, 0, false, false },   // the held-back step
        { step::inc, 1, true, false },
        { step::dec, 1, true, true },
        { step::flush, 0, false, false },
    };
    int i = 0;
    for (const auto &s : steps) {
        switch (s.op) {
        case step::inc: static_key_slow_inc(&k->key); break;
        case step::dec: static_key_slow_dec_deferred(k); break;
        case step::flush: flush_delayed_work(&k->work); break;
        }
        KEXPECT_EQ(atomic_read(&k->key.enabled), s.count, "step %d", i);
        KEXPECT_EQ(deferred_site(), s.site, "step %d", i);
        KEXPECT_EQ(delayed_work_pending(&k->work), s.pending, "step %d", i);
        i++;
    }
}

// With a short limit the work runs on its own.
KTEST(jump_label, deferred_decrement_expires)
{
    struct static_key_deferred *k = &jl_ktest_deferred_key;
    jump_label_rate_limit(k, 1);
    static_key_slow_inc(&k->key);
    static_key_slow_dec_deferred(k);
    // The loop only guards a hang; the work's end is the event.
    for (int i = 0; i < 10000 && (delayed_work_pending(&k->work) || deferred_site()); i++)
        msleep(1);
    KEXPECT(!deferred_site());
    KEXPECT_EQ(atomic_read(&k->key.enabled), 0);
    flush_delayed_work(&k->work);
}
