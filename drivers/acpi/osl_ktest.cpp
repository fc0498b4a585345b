// The interpreter's operating-system services that need the running
// kernel: the deferred-work queues and hot-plug work, semaphores and locks
// on several CPUs, object caches, the _OSI list and its options and machine
// quirks, the _OS name, and the firmware blacklist.
#include "blacklist.h"
#include "osl_internal.h"
#include <acpi/acpi_bus.h>
#include <acpi/achware.h>
#include <tovra/atomic.h>
#include <tovra/bug.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/ioport.h>
#include <tovra/jiffies.h>
#include <tovra/ktest.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/time.h>

namespace {

// One record of a deferred call: where and in which order it ran, and
// whether another call of its queue was running at the same time.
struct call_log {
    atomic_t next;          // order counter shared by all calls of a case
    atomic_t running[2];    // calls running now, per queue
    atomic_t overlaps;
};

struct call {
    call_log *log;
    int queue;              // 0 general, 1 notify
    int cpu = -1;
    int order = -1;
    bool sleep;
};

void deferred(void *context)
{
    auto *c = (call *)context;
    if (atomic_inc_return(&c->log->running[c->queue]) > 1)
        atomic_inc(&c->log->overlaps);
    c->cpu = raw_smp_processor_id();
    // A sleeping call lets a queue that allowed more start the next one.
    if (c->sleep)
        msleep(2);
    c->order = atomic_inc_return(&c->log->next);
    atomic_dec(&c->log->running[c->queue]);
}

}  // namespace

// Deferred calls run on CPU 0, each queue's calls one at a time and in the
// order they were queued; waiting for the events returns after all of them.
KTEST(acpi_osl, deferred_calls_serialised_per_queue_on_cpu0)
{
    if (!kacpid_wq)
        return;     // ACPI is off
    static call_log log;
    memset(&log, 0, sizeof(log));
    constexpr int N = 8;
    static call calls[N];
    for (int i = 0; i < N; i++) {
        calls[i] = {};
        calls[i].log = &log;
        calls[i].queue = i & 1;
        calls[i].sleep = true;
        acpi_execute_type type = calls[i].queue ? OSL_NOTIFY_HANDLER : OSL_GPE_HANDLER;
        KEXPECT_EQ(acpi_os_execute(type, deferred, &calls[i]), AE_OK, "call %d", i);
    }
    acpi_os_wait_events_complete();
    for (int i = 0; i < N; i++) {
        KEXPECT(calls[i].order > 0, "call %d not run when the wait returned", i);
        KEXPECT_EQ(calls[i].cpu, 0, "call %d", i);
        if (i >= 2)
            KEXPECT(calls[i].order > calls[i - 2].order, "call %d ran before call %d", i, i - 2);
    }
    KEXPECT_EQ(atomic_read(&log.overlaps), 0);
}

namespace {

struct hp_record {
    atomic_t *next;
    int order = -1;
    u32 src = 0;
};

void hp_call(void *data, u32 src)
{
    auto *r = (hp_record *)data;
    r->src = src;
    r->order = atomic_inc_return(r->next);
}

struct gate_call {
    struct completion gate;
    atomic_t *next;
    int order = -1;
};

void gated(void *context)
{
    auto *g = (gate_call *)context;
    wait_for_completion(&g->gate);
    g->order = atomic_inc_return(g->next);
}

}  // namespace

// Hot-plug work runs after the general and notify work queued before it has
// finished, one item at a time in queueing order.
KTEST(acpi_osl, hotplug_work_after_earlier_events_in_order)
{
    if (!kacpi_hotplug_wq)
        return;     // ACPI is off
    static atomic_t next;
    atomic_set(&next, 0);
    static gate_call general, notify;
    gate_call *gates[] = { &general, &notify };
    for (gate_call *g : gates) {
        init_completion(&g->gate);
        g->next = &next;
        g->order = -1;
    }
    KASSERT(acpi_os_execute(OSL_GPE_HANDLER, gated, &general) == AE_OK);
    KASSERT(acpi_os_execute(OSL_NOTIFY_HANDLER, gated, &notify) == AE_OK);
    static hp_record first, second;
    first = { &next };
    second = { &next };
    KEXPECT_EQ(acpi_hotplug_execute(hp_call, &first, 3), AE_OK);
    KEXPECT_EQ(acpi_hotplug_execute(hp_call, &second, 1), AE_OK);
    // Time for hot-plug work that does not wait to run too early.
    msleep(20);
    complete(&notify.gate);
    msleep(5);
    complete(&general.gate);
    flush_workqueue(kacpi_hotplug_wq);
    KEXPECT(general.order > 0 && notify.order > 0);
    KEXPECT(first.order > general.order && first.order > notify.order,
            "hot-plug work %d ran before the events %d, %d", first.order, general.order, notify.order);
    KEXPECT_EQ(second.order, first.order + 1);
    KEXPECT_EQ(first.src, 3u);
    KEXPECT_EQ(second.src, 1u);

    // A caller's own item on the same queue.
    static struct work_struct own;
    static bool ran;
    ran = false;
    INIT_WORK(&own, [](struct work_struct *) { ran = true; });
    KEXPECT(acpi_queue_hotplug_work(&own));
    flush_workqueue(kacpi_hotplug_wq);
    KEXPECT(ran);
}

// The semaphore calls' argument checks and timeouts: 0 fails at once when
// no unit is free, a timeout waits at least as long as asked.
KTEST(acpi_osl, semaphore_arguments_and_timeouts)
{
    acpi_semaphore sem = nullptr;
    KASSERT(acpi_os_create_semaphore(1, 1, &sem) == AE_OK && sem);
    static const struct {
        bool null;
        u32 units;
        acpi_status wait, signal;
    } bad[] = {
        { true, 1, AE_BAD_PARAMETER, AE_BAD_PARAMETER },
        { false, 0, AE_BAD_PARAMETER, AE_BAD_PARAMETER },
        { false, 2, AE_SUPPORT, AE_SUPPORT },
    };
    for (const auto &c : bad) {
        acpi_semaphore h = c.null ? nullptr : sem;
        KEXPECT_EQ(acpi_os_wait_semaphore(h, c.units, 0), c.wait, "null=%d units=%u", c.null, c.units);
        KEXPECT_EQ(acpi_os_signal_semaphore(h, c.units), c.signal, "null=%d units=%u", c.null, c.units);
    }
    // The unit the semaphore was made with is still the only one.
    KEXPECT_EQ(acpi_os_wait_semaphore(sem, 1, 0), AE_OK);
    KEXPECT_EQ(acpi_os_wait_semaphore(sem, 1, 0), AE_TIME);
    unsigned long start = jiffies;
    KEXPECT_EQ(acpi_os_wait_semaphore(sem, 1, 30), AE_TIME);
    KEXPECT((long)(jiffies - start) >= (long)msecs_to_jiffies(30) - 1, "gave up after %ld jiffies",
            (long)(jiffies - start));
    KEXPECT_EQ(acpi_os_signal_semaphore(sem, 1), AE_OK);
    KEXPECT_EQ(acpi_os_wait_semaphore(sem, 1, ACPI_WAIT_FOREVER), AE_OK);
    KEXPECT_EQ(acpi_os_delete_semaphore(nullptr), AE_BAD_PARAMETER);
    KEXPECT_EQ(acpi_os_delete_semaphore(sem), AE_OK);
}

namespace {

enum class guard_kind : u8 { semaphore, lock };

struct contender {
    guard_kind kind;
    void *handle;
    int *shared;
    atomic_t *inside;
    atomic_t *clashes;
    atomic_t *passed;       // waits that returned
    bool gate_first;        // first wait on the (empty) semaphore without timeout
    struct completion done;
};

constexpr int ROUNDS = 300;

int contend(void *data)
{
    auto *c = (contender *)data;
    if (c->gate_first) {
        if (acpi_os_wait_semaphore(c->handle, 1, ACPI_WAIT_FOREVER) == AE_OK)
            atomic_inc(c->passed);
        complete(&c->done);
        return 0;
    }
    for (int i = 0; i < ROUNDS; i++) {
        if (c->kind == guard_kind::semaphore) {
            if (acpi_os_wait_semaphore(c->handle, 1, ACPI_WAIT_FOREVER) != AE_OK)
                atomic_inc(c->clashes);
        } else {
            (void)acpi_os_acquire_lock(c->handle);
        }
        if (atomic_inc_return(c->inside) != 1)
            atomic_inc(c->clashes);
        int v = *c->shared;
        if (!(i & 15))
            cond_resched();
        *c->shared = v + 1;
        atomic_dec(c->inside);
        if (c->kind == guard_kind::semaphore)
            acpi_os_signal_semaphore(c->handle, 1);
        else
            acpi_os_release_lock(c->handle, 0);
    }
    complete(&c->done);
    return 0;
}

// Runs one contender per online CPU (at most 4) and waits for them all.
template <typename Setup>
void run_contenders(contender (&cs)[4], int n, Setup setup)
{
    for (int i = 0; i < n; i++) {
        setup(cs[i]);
        init_completion(&cs[i].done);
        struct task_struct *t = kthread_create(contend, &cs[i], "kt_acpi_osl%d", i);
        BUG_ON(IS_ERR(t));
        kthread_bind(t, (unsigned int)i % num_online_cpus());
        wake_up_process(t);
    }
}

}  // namespace

// Waiters on every CPU: a semaphore without units holds them all until it
// is signalled once for each; a one-unit semaphore and a lock each let one
// holder in at a time.
KTEST(acpi_osl, semaphores_and_locks_across_cpus)
{
    const int n = num_online_cpus() < 4 ? (int)num_online_cpus() : 4;
    static contender cs[4];
    static int shared;
    static atomic_t inside, clashes, passed;
    atomic_set(&passed, 0);

    acpi_semaphore gate;
    KASSERT(acpi_os_create_semaphore(n, 0, &gate) == AE_OK);
    run_contenders(cs, n, [&](contender &c) {
        c = { guard_kind::semaphore, gate, &shared, &inside, &clashes, &passed, true, {} };
    });
    msleep(20);
    KEXPECT_EQ(atomic_read(&passed), 0, "a waiter passed an empty semaphore");
    for (int i = 0; i < n; i++)
        KEXPECT_EQ(acpi_os_signal_semaphore(gate, 1), AE_OK);
    for (int i = 0; i < n; i++)
        wait_for_completion(&cs[i].done);
    KEXPECT_EQ(atomic_read(&passed), n);
    KEXPECT_EQ(acpi_os_delete_semaphore(gate), AE_OK);

    static const guard_kind kinds[] = { guard_kind::semaphore, guard_kind::lock };
    for (guard_kind kind : kinds) {
        void *handle = nullptr;
        if (kind == guard_kind::semaphore)
            KASSERT(acpi_os_create_semaphore(1, 1, &handle) == AE_OK);
        else
            KASSERT(acpi_os_create_lock(&handle) == AE_OK);
        shared = 0;
        atomic_set(&inside, 0);
        atomic_set(&clashes, 0);
        run_contenders(cs, n, [&](contender &c) {
            c = { kind, handle, &shared, &inside, &clashes, &passed, false, {} };
        });
        for (int i = 0; i < n; i++)
            wait_for_completion(&cs[i].done);
        KEXPECT_EQ(shared, n * ROUNDS, "kind %d", (int)kind);
        KEXPECT_EQ(atomic_read(&clashes), 0, "kind %d", (int)kind);
        if (kind == guard_kind::semaphore)
            KEXPECT_EQ(acpi_os_delete_semaphore(handle), AE_OK);
        else
            acpi_os_delete_lock(handle);
    }
}

// Objects of a cache come zeroed, also when one handed back dirty is reused.
KTEST(acpi_osl, cache_objects_come_zeroed)
{
    acpi_cache_t cache = nullptr;
    KASSERT(acpi_os_create_cache("acpi_osl_test", 48, 16, &cache) == AE_OK && cache);
    u8 *objs[4];
    for (int round = 0; round < 2; round++) {
        for (auto &o : objs) {
            o = (u8 *)acpi_os_acquire_object(cache);
            KASSERT(o);
            for (int i = 0; i < 48; i++)
                KEXPECT_EQ(o[i], 0, "round %d byte %d", round, i);
            memset(o, 0xa5, 48);
        }
        for (auto &o : objs)
            KEXPECT_EQ(acpi_os_release_object(cache, o), AE_OK);
    }
    KEXPECT_EQ(acpi_os_purge_cache(cache), AE_OK);
    KEXPECT_EQ(acpi_os_delete_cache(cache), AE_OK);
}

namespace {

// What the firmware's _OSI answers for name, through the interpreter.
int osi_answer(const char *name)
{
    union acpi_object arg = {};
    arg.string.type = ACPI_TYPE_STRING;
    arg.string.length = (u32)strlen(name);
    arg.string.pointer = (char *)name;
    struct acpi_object_list args = { 1, &arg };
    unsigned long long v = 0;
    if (ACPI_FAILURE(acpi_evaluate_integer(nullptr, "\\_OSI", &args, &v)))
        return -1;
    return v ? 1 : 0;
}

// The kit's own strings and those the cases add.
const char *const osi_probes[] = {
    "Windows 2000", "Windows 2001", "Windows 2001 SP1", "Windows 2001.1", "Windows 2001 SP2",
    "Windows 2001.1 SP1", "Windows 2006", "Windows 2006.1", "Windows 2006 SP1", "Windows 2006 SP2",
    "Windows 2009", "Windows 2012", "Windows 2013", "Module Device", "Processor Device",
    "3.0 Thermal Model", "3.0 _SCP Extensions", "Processor Aggregator Device", "Tovra",
    "S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9", "S10", "S11", "S12", "S13",
};

// The request list, the flags and the interpreter's answers as start-up
// left them, put back when a case is done.
struct osi_fixture {
    // Off the stack, and one fixture at a time: cases run one after another.
    static struct osi_setup_entry entries[OSI_STRING_ENTRIES_MAX];
    static bool taken;
    struct osi_tovra flags = osi_tovra;
    u8 create = acpi_gbl_create_osi_method;
    int answers[ARRAY_SIZE(osi_probes)];

    osi_fixture()
    {
        if (taken)
            panic("ktest: _OSI entries saved twice");
        taken = true;
        memcpy(entries, osi_setup_entries, sizeof(entries));
        for (size_t i = 0; i < ARRAY_SIZE(osi_probes); i++)
            answers[i] = osi_answer(osi_probes[i]);
    }
    ~osi_fixture()
    {
        memcpy(osi_setup_entries, entries, sizeof(entries));
        osi_tovra = flags;
        acpi_gbl_create_osi_method = create;
        for (size_t i = 0; i < ARRAY_SIZE(osi_probes); i++) {
            int now = osi_answer(osi_probes[i]);
            if (now == answers[i])
                continue;
            if (answers[i] == 1)
                acpi_install_interface(osi_probes[i]);
            else
                acpi_remove_interface(osi_probes[i]);
        }
        taken = false;
    }
    // The defaults before any option: the first four entries.
    void reset()
    {
        memset(osi_setup_entries, 0, sizeof(osi_setup_entries));
        static const char *const first[] = { "Module Device", "Processor Device",
                                             "3.0 _SCP Extensions", "Processor Aggregator Device" };
        for (int i = 0; i < 4; i++) {
            strlcpy(osi_setup_entries[i].string, first[i], OSI_STRING_LENGTH_MAX);
            osi_setup_entries[i].enable = true;
        }
        osi_tovra = {};
        acpi_gbl_create_osi_method = 1;
        acpi_update_interfaces(ACPI_ENABLE_INTERFACES | ACPI_VENDOR_STRINGS | ACPI_FEATURE_STRINGS);
        acpi_remove_interface("Tovra");
    }
};
struct osi_setup_entry osi_fixture::entries[OSI_STRING_ENTRIES_MAX];
bool osi_fixture::taken;

int used_entries()
{
    int n = 0;
    for (const auto &e : osi_setup_entries)
        n += e.string[0] != 0;
    return n;
}

}  // namespace

// "acpi_osi=" values, handed to the interpreter as start-up does, and what
// the firmware's _OSI then answers.
KTEST(acpi_osl, osi_option_values_change_the_answers)
{
    if (acpi_disabled || osi_answer("Module Device") < 0)
        return;
    static const struct {
        const char *name;
        const char *options[14];
        struct { const char *s; int answer; } expect[4];
        int entries;                // used request entries afterwards
        u8 create;                  // _OSI method still to be made
        unsigned int tovra, cmdline, default_disabling;
    } cases[] = {
        { "Tovra on", { "Tovra" }, { { "Tovra", 1 }, { "Windows 2009", 1 } }, 5, 1, 1, 1, 0 },
        { "Tovra off", { "Tovra", "!Tovra" }, { { "Tovra", 0 }, { "Windows 2012", 1 } }, 5, 1, 0, 1, 0 },
        { "one vendor string off", { "!Windows 2012" },
          { { "Windows 2012", 0 }, { "Windows 2009", 1 }, { "Module Device", 1 } }, 5, 1, 0, 0, 0 },
        { "! alone: vendor strings off", { "!" },
          { { "Windows 2009", 0 }, { "Windows 2000", 0 }, { "Module Device", 1 }, { "3.0 Thermal Model", 1 } },
          4, 1, 0, 0, 1 },
        { "!*: every string off", { "!*" },
          { { "Windows 2009", 0 }, { "Module Device", 0 }, { "3.0 Thermal Model", 0 }, { "Processor Device", 0 } },
          4, 1, 0, 0, 0 },
        { "!* then one back", { "!*", "Windows 2009" },
          { { "Windows 2009", 1 }, { "Windows 2012", 0 }, { "Module Device", 0 } }, 5, 1, 0, 0, 0 },
        { "empty: method off, later values ignored", { "", "S1", "!Windows 2009" }, {}, 4, 0, 0, 0, 0 },
        { "the 17th string is dropped",
          { "S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9", "S10", "S11", "S12", "S13" },
          { { "S12", 1 }, { "S13", 0 }, { "S1", 1 } }, 16, 1, 0, 0, 0 },
    };
    osi_fixture fix;
    for (const auto &c : cases) {
        fix.reset();
        for (const char *o : c.options) {
            if (!o)
                break;
            osi_setup((char *)o);
        }
        acpi_osi_setup_late();
        KEXPECT_EQ(used_entries(), c.entries, "%s", c.name);
        KEXPECT_EQ(acpi_gbl_create_osi_method, c.create, "%s", c.name);
        KEXPECT_EQ(osi_tovra.enable, c.tovra, "%s", c.name);
        KEXPECT_EQ(osi_tovra.cmdline, c.cmdline, "%s", c.name);
        KEXPECT_EQ(osi_tovra.default_disabling, c.default_disabling, "%s", c.name);
        for (const auto &e : c.expect) {
            if (!e.s)
                break;
            KEXPECT_EQ(osi_answer(e.s), e.answer, "%s: _OSI(%s)", c.name, e.s);
        }
    }
}

// The machine quirks: a listed machine gets its strings switched off or
// "Tovra" on (marked as chosen by DMI); others are left alone.
KTEST(acpi_osl, osi_machine_quirks)
{
    static const struct {
        const char *vendor, *product, *version;
        const char *off;            // a string the quirk switches off, or null
        unsigned int tovra;
    } cases[] = {
        { "Sony Corporation", "VGN-SR290J", "", "Windows 2006 SP1", 0 },
        { "TOSHIBA", "", "Satellite L355", "Windows 2006", 0 },
        { "ASUSTeK Computer Inc.", "K50IJ", "", "Windows 2009", 0 },
        { "LENOVO", "", "3259CTO", "Windows 2012", 0 },
        { "Dell Inc.", "Inspiron 7737", "", "Windows 2012", 0 },
        { "LENOVO", "", "ThinkPad T61", nullptr, 1 },
        { "ASUSTeK Computer INC.", "1015PX", "", nullptr, 1 },
        { "LENOVO", "", "ThinkPad T60", nullptr, 0 },
    };
    const char *saved[3] = { dmi_ident[DMI_SYS_VENDOR], dmi_ident[DMI_PRODUCT_NAME],
                             dmi_ident[DMI_PRODUCT_VERSION] };
    osi_fixture fix;
    for (const auto &c : cases) {
        fix.reset();
        dmi_ident[DMI_SYS_VENDOR] = c.vendor;
        dmi_ident[DMI_PRODUCT_NAME] = c.product;
        dmi_ident[DMI_PRODUCT_VERSION] = c.version;
        dmi_check_system(acpi_osi_dmi_table);
        KEXPECT_EQ(osi_tovra.enable, c.tovra, "%s %s%s", c.vendor, c.product, c.version);
        KEXPECT_EQ(osi_tovra.dmi, c.tovra, "%s %s%s", c.vendor, c.product, c.version);
        // The command line comes later and wins.
        if (c.tovra) {
            osi_setup((char *)"!Tovra");
            KEXPECT(!osi_tovra.enable && !osi_tovra.dmi && osi_tovra.cmdline);
            osi_setup((char *)"Tovra");
        }
        acpi_osi_setup_late();
        KEXPECT_EQ(osi_answer("Tovra"), (int)c.tovra, "%s %s%s", c.vendor, c.product, c.version);
        if (c.off)
            KEXPECT_EQ(osi_answer(c.off), 0, "%s %s%s: _OSI(%s)", c.vendor, c.product, c.version, c.off);
        KEXPECT_EQ(osi_answer("Windows 2001"), 1);
    }
    dmi_ident[DMI_SYS_VENDOR] = saved[0];
    dmi_ident[DMI_PRODUCT_NAME] = saved[1];
    dmi_ident[DMI_PRODUCT_VERSION] = saved[2];
}

// "acpi_os_name=": letters, digits, blanks and colons kept, quotation marks
// dropped, anything else ends the name; at most 99 characters. The
// namespace's _OS_ takes it when the interpreter makes its objects.
KTEST(acpi_osl, os_name_option)
{
    static const struct {
        const char *value, *stored;
    } cases[] = {
        { "\"Microsoft Windows\"", "Microsoft Windows" },
        { "Tovra:2 'x'", "Tovra:2 x" },
        { "abc/def", "abc" },
        { "a-b", "a" },
        { "", "" },
    };
    char saved[ACPI_MAX_OVERRIDE_LEN];
    memcpy(saved, acpi_os_name, sizeof(saved));
    static char buf[160];
    for (const auto &c : cases) {
        acpi_os_name[0] = 0;
        strlcpy(buf, c.value, sizeof(buf));
        acpi_os_name_setup(buf);
        KEXPECT(!strcmp(acpi_os_name, c.stored), "%s gave '%s'", c.value, acpi_os_name);
    }
    memset(buf, 'x', sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = 0;
    acpi_os_name_setup(buf);
    KEXPECT_EQ(strlen(acpi_os_name), (size_t)ACPI_MAX_OVERRIDE_LEN - 1);

    struct acpi_predefined_names os = { "_OS_", ACPI_TYPE_STRING, (char *)"Microsoft Windows NT" };
    struct acpi_predefined_names rev = { "_REV", ACPI_TYPE_INTEGER, nullptr };
    acpi_string val = (acpi_string)1;
    strlcpy(acpi_os_name, "Tovra", sizeof(acpi_os_name));
    KEXPECT_EQ(acpi_os_predefined_override(&os, &val), AE_OK);
    KEXPECT(val == acpi_os_name);
    KEXPECT_EQ(acpi_os_predefined_override(&rev, &val), AE_OK);
    KEXPECT(val == nullptr);
    acpi_os_name[0] = 0;
    val = (acpi_string)1;
    KEXPECT_EQ(acpi_os_predefined_override(&os, &val), AE_OK);
    KEXPECT(val == nullptr);
    KEXPECT_EQ(acpi_os_predefined_override(nullptr, &val), AE_BAD_PARAMETER);
    KEXPECT_EQ(acpi_os_predefined_override(&os, nullptr), AE_BAD_PARAMETER);
    memcpy(acpi_os_name, saved, sizeof(saved));
}

// The firmware blacklist matches the OEM ID, the OEM table ID and the
// revision as its predicate says, and the first match decides. Tried on
// entries made from this machine's own DSDT.
KTEST(acpi_osl, firmware_blacklist_matches_oem_identity)
{
    struct acpi_table_header h;
    if (acpi_disabled || ACPI_FAILURE(acpi_get_table_header(ACPI_SIG_DSDT, 0, &h)))
        return;
    static const struct {
        const char *name;
        bool other_oem, other_table, other_sig;
        int rev_delta;
        enum acpi_blacklist_predicates pred;
        u32 critical;
        bool match;
    } cases[] = {
        { "at or below, same", false, false, false, 0, less_than_or_equal, 1, true },
        { "at or below, newer firmware", false, false, false, -1, less_than_or_equal, 1, false },
        { "at or above, same", false, false, false, 0, greater_than_or_equal, 1, true },
        { "at or above, older firmware", false, false, false, 1, greater_than_or_equal, 1, false },
        { "equal", false, false, false, 0, equal, 1, true },
        { "equal, other revision", false, false, false, -1, equal, 1, false },
        { "all versions, recoverable", false, false, false, 77, all_versions, 0, true },
        { "other OEM ID", true, false, false, 0, all_versions, 1, false },
        { "other OEM table ID", false, true, false, 0, all_versions, 1, false },
        { "no such table", false, false, true, 0, all_versions, 1, false },
    };
    static struct acpi_blacklist_item list[3];
    for (const auto &c : cases) {
        memset(list, 0, sizeof(list));
        struct acpi_blacklist_item &e = list[0];
        memcpy(e.oem_id, h.oem_id, 6);
        memcpy(e.oem_table_id, h.oem_table_id, 8);
        if (c.other_oem)
            e.oem_id[0] ^= 0x20;
        if (c.other_table)
            e.oem_table_id[7] ^= 0x20;
        e.table = c.other_sig ? "XXXX" : ACPI_SIG_DSDT;
        e.oem_revision = h.oem_revision + (u32)c.rev_delta;
        e.oem_revision_predicate = c.pred;
        e.reason = "Test reason";
        e.is_critical_error = c.critical;
        ktest_console_capture cap;
        int r = acpi_blacklist_match(list);
        const char *text = cap.finish();
        KEXPECT_EQ(r, c.match ? (int)c.critical : 0, "%s", c.name);
        KEXPECT_EQ(strstr(text, "has a known ACPI BIOS problem.") != nullptr, c.match, "%s: %s", c.name, text);
        if (c.match)
            KEXPECT(strstr(text, c.critical ? "ACPI: Reason: Test reason. This is a non-recoverable error"
                                            : "ACPI: Reason: Test reason. This is a recoverable error"),
                    "%s: %s", c.name, text);
    }
    // The first matching entry decides, even when a later one is critical.
    memset(list, 0, sizeof(list));
    for (int i = 0; i < 2; i++) {
        memcpy(list[i].oem_id, h.oem_id, 6);
        memcpy(list[i].oem_table_id, h.oem_table_id, 8);
        list[i].table = ACPI_SIG_DSDT;
        list[i].oem_revision_predicate = all_versions;
        list[i].reason = "Test reason";
        list[i].is_critical_error = (u32)i;
    }
    KEXPECT_EQ(acpi_blacklist_match(list), 0);
}

namespace {

const struct resource *find_named(const struct resource *parent, const char *name)
{
    for (const struct resource *r = parent->child; r; r = r->sibling) {
        if (r->name && !strcmp(r->name, name))
            return r;
        if (const struct resource *in = find_named(r, name))
            return in;
    }
    return nullptr;
}

}  // namespace

// The FADT's fixed-hardware blocks are claimed under their names, as long
// as the FADT gives them; blocks it leaves out are not.
KTEST(acpi_osl, fadt_register_blocks_claimed)
{
    if (acpi_disabled)
        return;
    const struct acpi_table_fadt &f = acpi_gbl_FADT;
    const struct {
        const char *name;
        const struct acpi_generic_address *gas;
        unsigned int len;
    } blocks[] = {
        { "ACPI PM1a_EVT_BLK", &f.xpm1a_event_block, f.pm1_event_length },
        { "ACPI PM1b_EVT_BLK", &f.xpm1b_event_block, f.pm1_event_length },
        { "ACPI PM1a_CNT_BLK", &f.xpm1a_control_block, f.pm1_control_length },
        { "ACPI PM1b_CNT_BLK", &f.xpm1b_control_block, f.pm1_control_length },
        { "ACPI PM_TMR", &f.xpm_timer_block, f.pm_timer_length == 4 ? 4u : 0u },
        { "ACPI PM2_CNT_BLK", &f.xpm2_control_block, f.pm2_control_length },
        { "ACPI GPE0_BLK", &f.xgpe0_block, f.gpe0_block_length & 1 ? 0u : f.gpe0_block_length },
        { "ACPI GPE1_BLK", &f.xgpe1_block, f.gpe1_block_length & 1 ? 0u : f.gpe1_block_length },
    };
    int claimed = 0;
    for (const auto &b : blocks) {
        u64 addr;
        memcpy(&addr, &b.gas->address, sizeof(addr));
        const struct resource *r = find_named(&ioport_resource, b.name);
        if (!r)
            r = find_named(&iomem_resource, b.name);
        if (!addr || !b.len) {
            KEXPECT(r == nullptr, "%s claimed without a block", b.name);
            continue;
        }
        KASSERT(r, "%s at %#llx not claimed", b.name, (unsigned long long)addr);
        KEXPECT_EQ(r->start, (resource_size_t)addr, "%s", b.name);
        KEXPECT_EQ(r->end - r->start + 1, (resource_size_t)b.len, "%s", b.name);
        KEXPECT(r->flags & IORESOURCE_BUSY, "%s", b.name);
        claimed++;
    }
    // QEMU's FADT gives PM1a event and control, the timer and GPE0.
    KEXPECT(claimed >= 4, "%d blocks claimed", claimed);
}

extern "C" const struct dmi_system_id dsdt_dmi_table[];

// The machines whose DSDT is copied before use: matched by maker and a
// product name that begins so.
KTEST(acpi_osl, dsdt_copied_on_listed_machines)
{
    static const struct {
        const char *vendor, *product;
        bool copy;
    } cases[] = {
        { "TOSHIBA", "Satellite A100", true },
        { "TOSHIBA", "Tecra M5", false },
        { "Toshiba", "Satellite A100", false },
    };
    const char *saved[2] = { dmi_ident[DMI_SYS_VENDOR], dmi_ident[DMI_PRODUCT_NAME] };
    u8 copy = acpi_gbl_copy_dsdt_locally;
    for (const auto &c : cases) {
        acpi_gbl_copy_dsdt_locally = 0;
        dmi_ident[DMI_SYS_VENDOR] = c.vendor;
        dmi_ident[DMI_PRODUCT_NAME] = c.product;
        ktest_console_capture cap;
        dmi_check_system(dsdt_dmi_table);
        const char *text = cap.finish();
        KEXPECT_EQ(acpi_gbl_copy_dsdt_locally, c.copy, "%s %s", c.vendor, c.product);
        KEXPECT_EQ(strstr(text, "TOSHIBA Satellite detected - force copy of DSDT to local memory") != nullptr,
                   c.copy, "%s %s: %s", c.vendor, c.product, text);
    }
    dmi_ident[DMI_SYS_VENDOR] = saved[0];
    dmi_ident[DMI_PRODUCT_NAME] = saved[1];
    acpi_gbl_copy_dsdt_locally = copy;
}

// A range inside a cached mapping is handed out with one more reference:
// the mapping stays until every user gave it back. Ranges not cached are
// not mapped for the asker.
KTEST(acpi_osl, cached_mapping_shared_by_reference)
{
    // Neither RAM nor any of the emulated devices.
    const acpi_physical_address base = 0xd0000000;
    if (acpi_os_get_iomem(base, 4)) {
        printk(KERN_INFO "acpi_osl: %#x already cached, case not run\n", base);
        return;
    }
    char *v = (char *)acpi_os_map_iomem(base, 16);
    KASSERT(v);
    char *inner = (char *)acpi_os_get_iomem(base + 8, 4);
    KEXPECT(inner == v + 8);
    KEXPECT(acpi_os_get_iomem(base + PAGE_SIZE, 4) == nullptr, "the next page is not cached");
    acpi_os_unmap_iomem(inner, 4);
    char *again = (char *)acpi_os_get_iomem(base, 4);
    KEXPECT(again == v, "dropped with a reference left");
    if (again)
        acpi_os_unmap_iomem(again, 4);
    acpi_os_unmap_iomem(v, 16);
    KEXPECT(acpi_os_get_iomem(base, 4) == nullptr, "kept after its last user");
}

// After start-up the tables are held through the mapping cache and the
// boot-time windows are all free again. A table's range maps to the list's
// cached mapping, shared by reference; a range of its own is mapped, shared
// and dropped with its last user; an address never mapped warns.
KTEST(acpi_osl, tables_held_through_the_cache_after_start_up)
{
    if (strstr(boot_command_line, "acpi=off"))
        return;
    KASSERT(!acpi_disabled);
    KEXPECT(acpi_gbl_permanent_mmap);
    KEXPECT_EQ(acpi_early_windows_in_use(), 0u);
    const struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    KEXPECT(list.flags & ACPI_ROOT_ORIGIN_ALLOCATED);
    acpi_physical_address fadt = 0;
    u32 fadt_len = 0;
    for (u32 i = 0; i < list.current_table_count; i++) {
        const struct acpi_table_desc &d = list.tables[i];
        KEXPECT(d.pointer, "%4.4s not held", d.signature);
        if (d.flags & ACPI_TABLE_ORIGIN_ALLOCATED)
            continue;
        void *held = acpi_os_get_iomem(d.address, d.length);
        KEXPECT(held, "%4.4s at %#x not cached", d.signature, d.address);
        if (held)
            acpi_os_unmap_iomem(held, d.length);
        if (!memcmp(d.signature, ACPI_SIG_FADT, 4)) {
            fadt = d.address;
            fadt_len = d.length;
        }
    }
    KASSERT(fadt);
    auto *a = (struct acpi_table_header *)acpi_os_map_memory(fadt, fadt_len);
    auto *b = (struct acpi_table_header *)acpi_os_map_memory(fadt, fadt_len);
    KASSERT(a && b);
    KEXPECT(a == b, "%p %p", a, b);
    KEXPECT_EQ(acpi_tb_checksum((const u8 *)a, fadt_len), 0);
    acpi_os_unmap_memory(b, fadt_len);
    acpi_os_unmap_memory(a, fadt_len);
    void *still = acpi_os_get_iomem(fadt, fadt_len);
    KEXPECT(still == a, "the list's mapping went with its users");
    if (still)
        acpi_os_unmap_iomem(still, fadt_len);

    // Neither RAM nor any of the emulated devices.
    const acpi_physical_address base = 0xd0001000;
    if (!acpi_os_get_iomem(base, 4)) {
        char *v = (char *)acpi_os_map_memory(base, 8);
        char *w = (char *)acpi_os_map_memory(base + 4, 4);
        KASSERT(v);
        KEXPECT(w == v + 4);
        acpi_os_unmap_memory(v, 8);
        KEXPECT(acpi_os_get_iomem(base, 4) == v, "dropped with a user left");
        acpi_os_unmap_iomem(v, 4);
        acpi_os_unmap_memory(w, 4);
        KEXPECT(acpi_os_get_iomem(base, 4) == nullptr, "kept after its last user");
    }

    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    u32 never_mapped = 0;
    acpi_os_unmap_memory(&never_mapped, sizeof(never_mapped));
}
