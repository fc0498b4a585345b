// Tracepoints: probes by name with their data, the refusals, the site's
// static-key branch (the no-op while nothing is connected), batched
// registration, hooks of a module that arrives after its probes and
// leaves again, and the iterator over every hook.
#include <tovra/ktest.h>
#include <tovra/tracepoint.h>
#include <tovra/module.h>
#include <tovra/notifier.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <x86/alternative.h>

DECLARE_TRACE(tp_ktest_sum, TP_PROTO(int a, int *out), TP_ARGS(a, out));
DECLARE_TRACE(tp_ktest_batch, TP_PROTO(int *out), TP_ARGS(out));

namespace {

int reg_calls, unreg_calls;
void count_reg() { reg_calls++; }
void count_unreg() { unreg_calls++; }

} // namespace

DEFINE_TRACE_FN(tp_ktest_sum, count_reg, count_unreg);
DEFINE_TRACE(tp_ktest_batch);

namespace {

noinline void sum_site(int a, int *out) { trace_tp_ktest_sum(a, out); }
noinline void batch_site(int *out) { trace_tp_ktest_batch(out); }

// Adds a times its data.
void sum_probe(void *data, int a, int *out) { *out += a * (int)(long)data; }
void batch_probe(void *data, int *out) { (void)data; (*out)++; }

int site_sum(int a)
{
    int out = 0;
    sum_site(a, &out);
    return out;
}

// The sites of a key in the kernel's jump table, and whether each holds
// the no-op.
int sites_with_nop(struct static_key *key, int *sites)
{
    int nops = 0;
    *sites = 0;
    for (struct jump_entry *e = __start___jump_table; e < __stop___jump_table; e++) {
        if (e->key != (u32)(unsigned long)key)
            continue;
        (*sites)++;
        nops += !memcmp((const void *)(unsigned long)e->code, ideal_nops[P6_NOP5_ATOMIC],
                        JUMP_LABEL_NOP_SIZE);
    }
    return nops;
}

} // namespace

KTEST(tracepoint, probes_by_name_with_their_data)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    int reg0 = reg_calls, unreg0 = unreg_calls;
    int sites, nops = sites_with_nop(&__tracepoint_tp_ktest_sum.key, &sites);
    KASSERT(sites >= 1);
    KEXPECT_EQ(nops, sites, "without probes every site is the no-op");
    KEXPECT_EQ(site_sum(2), 0);

    KEXPECT_EQ(register_trace_tp_ktest_sum(sum_probe, (void *)1L), 0);
    KEXPECT_EQ(register_trace_tp_ktest_sum(sum_probe, (void *)10L), 0, "same probe, other data");
    KEXPECT_EQ(register_trace_tp_ktest_sum(sum_probe, (void *)1L), -EEXIST);
    KEXPECT_EQ(tracepoint_probe_register("tp_ktest_sum", nullptr, nullptr), -EINVAL);
    KEXPECT_EQ(sites_with_nop(&__tracepoint_tp_ktest_sum.key, &sites), 0, "every site jumps");
    KEXPECT_EQ(site_sum(2), 22);
    KEXPECT_EQ(reg_calls - reg0, 1, "regfunc on the first probe only");

    // A pair that is not there changes nothing.
    KEXPECT_EQ(unregister_trace_tp_ktest_sum(sum_probe, (void *)99L), 0);
    KEXPECT_EQ(site_sum(2), 22);
    KEXPECT_EQ(unregister_trace_tp_ktest_sum(sum_probe, (void *)10L), 0);
    KEXPECT_EQ(site_sum(2), 2);
    KEXPECT_EQ(unregister_trace_tp_ktest_sum(sum_probe, (void *)1L), 0);
    KEXPECT_EQ(site_sum(2), 0);
    KEXPECT_EQ(unregister_trace_tp_ktest_sum(sum_probe, (void *)1L), -ENOENT, "the name is gone");
    KEXPECT_EQ(tracepoint_probe_unregister("tp_ktest_no_such_hook", (void *)sum_probe, nullptr), -ENOENT);
    KEXPECT_EQ(unreg_calls - unreg0, 1, "unregfunc once, on the last probe");
    KEXPECT(!static_key_enabled(&__tracepoint_tp_ktest_sum.key));
    nops = sites_with_nop(&__tracepoint_tp_ktest_sum.key, &sites);
    KEXPECT_EQ(nops, sites, "the no-op is back");
}

KTEST(tracepoint, batched_changes_wait_for_the_update)
{
    int out = 0;
    KASSERT(tracepoint_probe_register_noupdate("tp_ktest_batch", (void *)batch_probe, nullptr) == 0);
    batch_site(&out);
    KEXPECT_EQ(out, 0, "no effect before the update");
    tracepoint_probe_update_all();
    batch_site(&out);
    KEXPECT_EQ(out, 1);
    KASSERT(tracepoint_probe_unregister_noupdate("tp_ktest_batch", (void *)batch_probe, nullptr) == 0);
    batch_site(&out);
    KEXPECT_EQ(out, 2, "still connected until the update");
    tracepoint_probe_update_all();
    batch_site(&out);
    KEXPECT_EQ(out, 2);
    KEXPECT(!static_key_enabled(&__tracepoint_tp_ktest_batch.key));
}

namespace {

int mod_reg, mod_unreg;
struct tracepoint mod_hook = { "tp_ktest_module_hook", STATIC_KEY_INIT_FALSE, [] { mod_reg++; },
                               [] { mod_unreg++; }, nullptr };
struct tracepoint *const mod_hooks[] = { &mod_hook };
struct module fake_mod;

// The module's site; its key has no code of its own to patch here.
int mod_site(int a)
{
    int out = 0;
    if (static_key_enabled(&mod_hook.key))
        __DO_TRACE(&mod_hook, TP_PROTO(void *__data, int a, int *out), TP_ARGS(__data, a, &out));
    return out;
}

int iterator_finds(struct tracepoint *tp)
{
    struct tracepoint_iter iter;
    tracepoint_iter_reset(&iter);
    int found = 0, steps = 0;
    for (tracepoint_iter_start(&iter); iter.tracepoint && steps < 100000; tracepoint_iter_next(&iter), steps++)
        found += *iter.tracepoint == tp;
    tracepoint_iter_stop(&iter);
    return iter.module == nullptr && iter.tracepoint == nullptr ? found : -1;
}

int notify(unsigned long state)
{
    return tracepoint_module_notify(nullptr, state, &fake_mod);
}

} // namespace

KTEST(tracepoint, module_hooks_follow_the_registry_on_arrival_and_departure)
{
    fake_mod = {};
    fake_mod.num_tracepoints = 1;
    fake_mod.tracepoints_ptrs = mod_hooks;
    mod_reg = mod_unreg = 0;

    // Connected before any code defines the name.
    KASSERT(tracepoint_probe_register("tp_ktest_module_hook", (void *)sum_probe, (void *)3L) == 0);
    KEXPECT_EQ(iterator_finds(&mod_hook), 0);
    KEXPECT_EQ(notify(MODULE_STATE_COMING), NOTIFY_OK);
    KEXPECT(static_key_enabled(&mod_hook.key));
    KEXPECT_EQ(mod_reg, 1);
    KEXPECT_EQ(mod_site(5), 15);
    KEXPECT_EQ(iterator_finds(&mod_hook), 1);
    KEXPECT_EQ(iterator_finds(&__tracepoint_tp_ktest_sum), 1);
    KEXPECT_EQ(notify(MODULE_STATE_LIVE), NOTIFY_OK);

    KEXPECT_EQ(notify(MODULE_STATE_GOING), NOTIFY_OK);
    KEXPECT(!static_key_enabled(&mod_hook.key), "a departing module's hooks are switched off");
    KEXPECT_EQ(mod_unreg, 1);
    KEXPECT_EQ(iterator_finds(&mod_hook), 0);

    // A module with a bad taint keeps its hooks off; staging is fine.
    fake_mod.taints = 1U << TAINT_FORCED_MODULE;
    KEXPECT_EQ(notify(MODULE_STATE_COMING), NOTIFY_OK);
    KEXPECT(!static_key_enabled(&mod_hook.key));
    KEXPECT_EQ(notify(MODULE_STATE_GOING), NOTIFY_OK);
    fake_mod.taints = (1U << TAINT_CRAP) | (1U << TAINT_OOT_MODULE);
    KEXPECT_EQ(notify(MODULE_STATE_COMING), NOTIFY_OK);
    KEXPECT(static_key_enabled(&mod_hook.key));
    KEXPECT_EQ(tracepoint_probe_unregister("tp_ktest_module_hook", (void *)sum_probe, (void *)3L), 0);
    KEXPECT(!static_key_enabled(&mod_hook.key), "the registry reaches a loaded module");
    KEXPECT_EQ(mod_site(5), 0);
    KEXPECT_EQ(notify(MODULE_STATE_GOING), NOTIFY_OK);
    KEXPECT_EQ(mod_reg, 2);
    KEXPECT_EQ(mod_unreg, 2);
}
