// The vector allocator, moves and their clean-up, the map of a CPU coming
// online, and dynamic interrupts. Interrupts that are not real descriptors
// use numbers far above any allocated one; the fixtures put back every
// vector map entry and the allocator's cursor.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/cpumask.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/irqnr.h>
#include <x86/apic.h>
#include <x86/hw_irq.h>
#include <x86/irqflags.h>
#include <x86/irq_regs.h>
#include "vector_internal.h"
#include "vector_test_irq.h"

using vector_ktest::arrivals;
using vector_ktest::test_irq;
using vector_ktest::wait_arrivals;

namespace {

constexpr int kFakeIrq = 9000;

// Free for an interrupt that asks for CPU 0: on every online CPU of the
// driver's allocation domain for it.
bool vector_free_on_cpu0(int v)
{
    if (test_bit(v, used_vectors))
        return false;
    struct cpumask dom;
    apic->vector_allocation_domain(0, &dom, cpumask_of(0));
    unsigned int cpu;
    for_each_cpu_and(cpu, &dom, cpu_online_mask) {
        if (per_cpu(vector_irq, cpu)[v] > VECTOR_UNDEFINED)
            return false;
    }
    return true;
}

// Saves the vector maps of every possible CPU and the cursor; restores them.
// Static: the maps of 32 CPUs do not fit a stack, and cases run one at a time.
vector_irq_t vector_state_saved[NR_CPUS];

class vector_state {
public:
    vector_state()
    {
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            memcpy(vector_state_saved[cpu], per_cpu_ptr(&vector_irq, cpu), sizeof(vector_irq_t));
        cursor_[0] = current_vector;
        cursor_[1] = current_offset;
    }
    ~vector_state()
    {
        irq_guard g;
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            memcpy(per_cpu_ptr(&vector_irq, cpu), vector_state_saved[cpu], sizeof(vector_irq_t));
        current_vector = cursor_[0];
        current_offset = cursor_[1];
    }

private:
    int cursor_[2];
};

// The allocator with the domains of one driver kind whatever driver is
// current: the CPU alone (physical destinations) or CPUs 0-7 (flat).
typedef void (*domain_fn)(int cpu, struct cpumask *retmask, const struct cpumask *mask);
class allocation_domains {
public:
    explicit allocation_domains(domain_fn fn) : saved_(apic)
    {
        drv_ = *apic;
        drv_.vector_allocation_domain = fn;
        apic = &drv_;
    }
    ~allocation_domains() { apic = saved_; }

private:
    struct apic *saved_;
    struct apic drv_;
};

// A vector the allocator would hand out next and that is free again; 0 if
// none could be had.
int free_vector(void)
{
    test_irq spare;
    return spare.irq() ? spare.vector() : 0;
}

struct irq_cfg make_cfg(unsigned long domain_bits, u8 vector)
{
    struct irq_cfg cfg = {};
    cpumask_bits(cfg.domain)[0] = domain_bits;
    cfg.vector = vector;
    return cfg;
}

} // namespace

// From a fresh cursor the search steps by 16 through the priority classes,
// then moves one vector up, passing over vectors that are taken.
KTEST(vector, allocation_order_from_fresh_cursor)
{
    static const int order[] = {
        0x31, 0x41, 0x51, 0x61, 0x71, 0x81, 0x91, 0xa1, 0xb1, 0xc1, 0xd1, 0xe1,
        0x22, 0x32, 0x42, 0x52, 0x62, 0x72, 0x82, 0x92, 0xa2, 0xb2, 0xc2, 0xd2, 0xe2,
        0x23, 0x33, 0x43,
    };
    vector_state st;
    current_vector = FIRST_EXTERNAL_VECTOR + 1;
    current_offset = 1;

    int expected[ARRAY_SIZE(order)];
    int n = 0;
    for (int v : order) {
        if (vector_free_on_cpu0(v))
            expected[n++] = v;
    }
    KASSERT(n > 10, "only %d free vectors in the first classes", n);

    static struct irq_cfg cfgs[ARRAY_SIZE(order)];
    for (int i = 0; i < n; i++) {
        cfgs[i] = make_cfg(0, 0);
        KEXPECT_EQ(assign_irq_vector(kFakeIrq + i, &cfgs[i], cpumask_of(0)), 0, "i=%d", i);
        KEXPECT_EQ(cfgs[i].vector, expected[i], "allocation %d", i);
        KEXPECT_EQ(per_cpu(vector_irq, 0)[cfgs[i].vector], kFakeIrq + i);
        KEXPECT(cpumask_test_cpu(0, cfgs[i].domain));
    }
}

// Until no vector is left: every free vector below first_system_vector is
// handed out once, reserved ones never; then -ENOSPC leaves the interrupt's
// old vector and domain alone.
KTEST(vector, exhaustion_hands_out_every_free_vector_once)
{
    vector_state st;
    int free_before = 0;
    for (int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++)
        free_before += v < first_system_vector && vector_free_on_cpu0(v);

    static struct irq_cfg cfgs[NR_VECTORS];
    static bool seen[NR_VECTORS];
    memset(seen, 0, sizeof(seen));
    int got = 0;
    for (int i = 0; i < NR_VECTORS; i++) {
        cfgs[i] = make_cfg(0, 0);
        int err = assign_irq_vector(kFakeIrq + i, &cfgs[i], cpumask_of(0));
        if (err) {
            KEXPECT_EQ(err, -ENOSPC);
            KEXPECT_EQ(cfgs[i].vector, 0);
            break;
        }
        int v = cfgs[i].vector;
        KEXPECT(v >= FIRST_EXTERNAL_VECTOR && v < first_system_vector, "vector %#x", v);
        KEXPECT(!test_bit(v, used_vectors), "reserved vector %#x", v);
        KEXPECT(!seen[v], "vector %#x twice", v);
        seen[v] = true;
        got++;
    }
    KEXPECT_EQ(got, free_before);
    KEXPECT(!seen[IA32_SYSCALL_VECTOR]);

    // An interrupt whose vector lives on CPUs outside the mask cannot move.
    struct irq_cfg cfg = make_cfg(1u << 5, 0x99);
    KEXPECT_EQ(assign_irq_vector(kFakeIrq + NR_VECTORS, &cfg, cpumask_of(0)), -ENOSPC);
    KEXPECT_EQ(cfg.vector, 0x99);
    KEXPECT_EQ(cpumask_bits(cfg.domain)[0], 1ul << 5);
    KEXPECT_EQ(cfg.move_in_progress, 0);
}

KTEST(vector, busy_while_a_move_is_in_progress)
{
    vector_state st;
    struct irq_cfg cfg = make_cfg(1u << 0, 0x41);
    cfg.move_in_progress = 1;
    cpumask_bits(cfg.old_domain)[0] = 1u << 1;
    KEXPECT_EQ(assign_irq_vector(kFakeIrq, &cfg, cpumask_of(0)), -EBUSY);
    KEXPECT_EQ(cfg.vector, 0x41);
    KEXPECT_EQ(cpumask_bits(cfg.old_domain)[0], 1ul << 1);
    KEXPECT_EQ(cfg.move_in_progress, 1);
}

// Shrinking the domain keeps the vector; a clean-up is pending only when a
// CPU that left is online.
KTEST(vector, shrinking_domain_keeps_vector)
{
    static const struct {
        bool cpu1_online;
        int move_in_progress;
    } cases[] = { { false, 0 }, { true, 1 } };

    vector_state st;
    allocation_domains phys(default_vector_allocation_domain);
    for (const auto &c : cases) {
        struct irq_cfg cfg = make_cfg(0x3, 0x55);
        int err;
        {
            // Marking a CPU online also marks it active; both go back, or
            // the scheduler would push tasks to a CPU that never runs.
            irq_guard g;
            bool was_online = cpu_online(1), was_active = cpu_active(1);
            set_cpu_online(1, c.cpu1_online);
            err = assign_irq_vector(kFakeIrq, &cfg, cpumask_of(0));
            set_cpu_online(1, was_online);
            set_cpu_active(1, was_active);
        }
        KEXPECT_EQ(err, 0, "cpu1 online=%d", c.cpu1_online);
        KEXPECT_EQ(cfg.vector, 0x55);
        KEXPECT_EQ(cpumask_bits(cfg.domain)[0], 1ul << 0);
        KEXPECT_EQ(cpumask_bits(cfg.old_domain)[0], 1ul << 1);
        KEXPECT_EQ(cfg.move_in_progress, c.move_in_progress, "cpu1 online=%d", c.cpu1_online);
    }
}

// Freeing clears the entry on the domain's CPUs and, during a move, the
// old vector's entry on the old CPUs.
KTEST(vector, clear_frees_current_and_old_vectors)
{
    vector_state st;
    struct irq_cfg cfg = make_cfg(0, 0);
    KASSERT(assign_irq_vector(kFakeIrq, &cfg, cpumask_of(0)) == 0);
    int old_vector = cfg.vector;
    struct irq_cfg other = make_cfg(0, 0);
    KASSERT(assign_irq_vector(kFakeIrq + 1, &other, cpumask_of(0)) == 0);
    int new_vector = other.vector;
    {
        // The same interrupt half-way through a move to new_vector.
        raw_spin_guard_irqsave g(&vector_lock);
        per_cpu(vector_irq, 0)[new_vector] = kFakeIrq;
        cfg.vector = (u8)new_vector;
        cpumask_copy(cfg.old_domain, cpumask_of(0));
        cfg.move_in_progress = 1;
        __clear_irq_vector(kFakeIrq, &cfg);
    }
    KEXPECT_EQ(per_cpu(vector_irq, 0)[new_vector], VECTOR_UNDEFINED);
    KEXPECT_EQ(per_cpu(vector_irq, 0)[old_vector], VECTOR_UNDEFINED);
    KEXPECT_EQ(cfg.vector, 0);
    KEXPECT(cpumask_empty(cfg.domain));
    KEXPECT_EQ(cfg.move_in_progress, 0);
}

// A CPU coming online gets the vectors of the interrupts whose domain holds
// it and loses stale entries of interrupts whose domain does not.
KTEST(vector, cpu_online_map_rebuilt_from_domains)
{
    vector_state st;
    allocation_domains flat_domains(flat_vector_allocation_domain);
    test_irq flat;                  // domain CPUs 0-7
    KASSERT(flat.irq());
    int stale_vector;
    unsigned int narrow_irq;
    {
        allocation_domains phys(default_vector_allocation_domain);
        test_irq narrow;            // domain CPU 0 alone
        KASSERT(narrow.irq());
        KEXPECT_EQ(cpumask_bits(narrow.cfg()->domain)[0], 1ul << 0);
        narrow_irq = narrow.irq();
        stale_vector = narrow.vector();

        // A CPU that is not running, so that no interrupt of its own meets
        // the map while the case rewrites it.
        int off = ktest_offline_cpu();
        KASSERT(off > 0 && off < 8, "an offline CPU in the flat domain: %d", off);
        irq_guard g;
        for (int v = 0; v < NR_VECTORS; v++)
            per_cpu(vector_irq, off)[v] = VECTOR_UNDEFINED;
        per_cpu(vector_irq, off)[stale_vector] = (int)narrow_irq;
        lock_vector_lock();
        __setup_vector_irq(off);
        unlock_vector_lock();

        KEXPECT_EQ(per_cpu(vector_irq, off)[flat.vector()], (int)flat.irq());
        KEXPECT_EQ(per_cpu(vector_irq, off)[stale_vector], VECTOR_UNDEFINED);
        KEXPECT_EQ(per_cpu(vector_irq, 0)[stale_vector], (int)narrow_irq);
    }
}

KTEST(vector, create_and_destroy_dynamic_irq)
{
    static const unsigned int froms[] = { 0, 5, 300 };
    for (unsigned int from : froms) {
        unsigned int irq = create_irq_nr(from, 0);
        KASSERT(irq != 0, "from=%u", from);
        KEXPECT(irq >= from && irq >= (unsigned int)nr_irqs_gsi, "from=%u irq=%u", from, irq);
        auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(irq));
        KASSERT(cfg);
        int v = cfg->vector;
        KEXPECT(v >= FIRST_EXTERNAL_VECTOR && v < first_system_vector, "vector %#x", v);
        KEXPECT_EQ(per_cpu(vector_irq, 0)[v], (int)irq);
        KEXPECT(!(irq_to_desc(irq)->status_use_accessors & IRQ_NOREQUEST), "irq %u", irq);
        destroy_irq(irq);
        KEXPECT_EQ(per_cpu(vector_irq, 0)[v], VECTOR_UNDEFINED);
        KEXPECT(irq_to_desc(irq) == nullptr, "irq %u kept its descriptor", irq);
    }
}

namespace {

int onlining_cpu;

// What the CPU-online path does for a CPU that comes up now.
void rebuild_onlining_map(unsigned int)
{
    irq_guard g;
    for (int v = 0; v < NR_VECTORS; v++)
        per_cpu(vector_irq, onlining_cpu)[v] = VECTOR_UNDEFINED;
    lock_vector_lock();
    __setup_vector_irq(onlining_cpu);
    unlock_vector_lock();
}

} // namespace

// A CPU of the interrupt's domain that comes online just after the dynamic
// interrupt took its vector gets that vector too.
KTEST(vector, cpu_online_during_create_gets_the_new_vector)
{
    vector_state st;
    allocation_domains flat_domains(flat_vector_allocation_domain);
    onlining_cpu = ktest_offline_cpu();
    KASSERT(onlining_cpu > 0 && onlining_cpu < 8, "an offline CPU in the flat domain: %d",
            onlining_cpu);
    unsigned int irq;
    bool reached;
    {
        pause_point_arm arm(create_irqs_assigned_pause, rebuild_onlining_map, current);
        irq = create_irq_nr(0, 0);
        reached = arm.reached();
    }
    KASSERT(irq, "no dynamic interrupt");
    auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(irq));
    KEXPECT(reached);
    KEXPECT(cpumask_test_cpu(onlining_cpu, cfg->domain));
    KEXPECT_EQ(per_cpu(vector_irq, onlining_cpu)[cfg->vector], (int)irq, "cpu %d", onlining_cpu);
    destroy_irq(irq);
}

// With every vector taken, creation fails and leaves no descriptor behind.
// Taken on every online CPU: a driver whose domain is one CPU would
// otherwise find room on the next. The allocator keeps no record of a
// fake interrupt, only the maps the fixture puts back.
KTEST(vector, create_without_free_vector_leaves_nothing)
{
    vector_state st;
    int n = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        for (;;) {
            struct irq_cfg cfg = make_cfg(0, 0);
            if (assign_irq_vector(kFakeIrq + n, &cfg, cpumask_of(cpu)))
                break;
            n++;
        }
    }
    unsigned int probe = irq_get_next_irq((unsigned int)nr_irqs_gsi);
    KEXPECT_EQ(create_irq(), -1);
    KEXPECT_EQ(irq_get_next_irq((unsigned int)nr_irqs_gsi), probe);
}

// A move completes at the first arrival of the new vector on the new
// domain: the old CPUs get the clean-up IPI and free the old vector. An
// arrival on the old vector leaves the move pending.
KTEST(vector, move_completes_on_new_vector_and_frees_old)
{
    test_irq moving;
    KASSERT(moving.irq());
    int new_vector = free_vector();
    KASSERT(new_vector);
    int old_vector = moving.vector();
    struct irq_cfg *cfg = moving.cfg();
    {
        raw_spin_guard_irqsave g(&vector_lock);
        per_cpu(vector_irq, 0)[new_vector] = (int)moving.irq();
        cfg->vector = (u8)new_vector;
        cpumask_copy(cfg->old_domain, cpumask_of(0));
        cfg->move_in_progress = 1;
    }

    apic->send_IPI_self(old_vector);
    KEXPECT(wait_arrivals(1));
    KEXPECT_EQ(cfg->move_in_progress, 1);
    KEXPECT_EQ(per_cpu(vector_irq, 0)[old_vector], (int)moving.irq());

    apic->send_IPI_self(new_vector);
    KEXPECT(wait_arrivals(2));
    spin_until([&] { return per_cpu(vector_irq, 0)[old_vector] == VECTOR_UNDEFINED; }, 10);
    KEXPECT_EQ(cfg->move_in_progress, 0);
    KEXPECT_EQ(per_cpu(vector_irq, 0)[old_vector], VECTOR_UNDEFINED);
    KEXPECT_EQ(per_cpu(vector_irq, 0)[new_vector], (int)moving.irq());
}

// Retriggering sends the interrupt's vector to its domain.
KTEST(vector, retrigger_resends_vector)
{
    test_irq t;
    KASSERT(t.irq());
    KEXPECT_EQ(ioapic_retrigger_irq(irq_get_irq_data(t.irq())), 1);
    KEXPECT(wait_arrivals(1));
    KEXPECT_EQ(arrivals, 1u);
}

// Setting an affinity without an online CPU is refused; with one it takes
// the mask and gives the driver's destination: the flat bitmap, or the
// physical id.
KTEST(vector, set_affinity_needs_online_cpu)
{
    test_irq t;
    KASSERT(t.irq());
    struct irq_data *d = irq_get_irq_data(t.irq());
    unsigned int dest = 0xdead;
    // A CPU that is not online (none may be left on a full machine: the
    // empty mask then has no online CPU either).
    struct cpumask offline = {};
    int off = ktest_offline_cpu();
    KASSERT(off > 0);
    cpumask_set_cpu(off, &offline);
    KEXPECT_EQ(__ioapic_set_affinity(d, &offline, &dest), -EINVAL);
    KEXPECT_EQ(dest, 0xdeadu);
    KEXPECT_EQ(__ioapic_set_affinity(d, cpumask_of(0), &dest), 0);
    KEXPECT_EQ(dest, apic == &apic_default ? 1u : (unsigned int)early_per_cpu(x86_cpu_to_apicid, 0));
    KEXPECT(cpumask_equal(d->affinity, cpumask_of(0)));
}

namespace {

struct pending_cleanup {
    int old_vector;
    int entry_during;       // the old entry right after the clean-up ran
    bool irr_seen;
};
pending_cleanup pc;

// Runs the clean-up while the old vector waits in IRR: interrupts are off in
// here, so the self-IPI stays pending. The clean-up's EOI ends this
// interrupt.
void cleanup_while_pending_flow(unsigned int irq, struct irq_desc *desc)
{
    apic->send_IPI_self(pc.old_vector);
    u32 reg = APIC_IRR + (pc.old_vector / 32) * 0x10;
    pc.irr_seen = spin_until([=] { return (apic_read(reg) & (1u << (pc.old_vector % 32))) != 0; }, 10);
    smp_irq_move_cleanup_interrupt(get_irq_regs());
    pc.entry_during = per_cpu(vector_irq, 0)[pc.old_vector];
}

} // namespace

// The clean-up keeps an old vector that is still pending in IRR and sends
// itself again; the pending interrupt still finds its entry, and the next
// clean-up frees it.
KTEST(vector, cleanup_keeps_vector_pending_in_irr)
{
    test_irq moved;
    KASSERT(moved.irq());
    int old_vector = free_vector();
    KASSERT(old_vector);
    {
        // The move itself is done; only the old CPU's entry is left.
        raw_spin_guard_irqsave g(&vector_lock);
        per_cpu(vector_irq, 0)[old_vector] = (int)moved.irq();
    }
    test_irq trigger(cleanup_while_pending_flow);
    KASSERT(trigger.irq());
    pc = { old_vector, 0, false };

    apic->send_IPI_self(trigger.vector());
    spin_until([&] { return per_cpu(vector_irq, 0)[old_vector] == VECTOR_UNDEFINED; }, 10);
    KEXPECT(pc.irr_seen);
    KEXPECT_EQ(pc.entry_during, (int)moved.irq());
    KEXPECT_EQ(arrivals, 1u);       // the pending old vector reached its interrupt
    KEXPECT_EQ(per_cpu(vector_irq, 0)[old_vector], VECTOR_UNDEFINED);
    KEXPECT_EQ(per_cpu(vector_irq, 0)[moved.vector()], (int)moved.irq());
}

namespace {

// Whether a CPU waits for the raw lock: a ticket handed out past the
// holder's.
bool lock_has_waiter(raw_spinlock_t *lock)
{
    arch_spinlock_t v;
    v.head_tail = READ_ONCE(lock->raw_lock.head_tail);
    return (u8)(v.tickets.tail - v.tickets.head) > 1;
}

bool free_on_online_cpus(int v)
{
    if (test_bit(v, used_vectors) || v >= first_system_vector)
        return false;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (per_cpu(vector_irq, cpu)[v] > VECTOR_UNDEFINED)
            return false;
    }
    return true;
}

void call_nothing(void *) {}

} // namespace

// Another CPU's clean-up that reads an entry while it changes hands (freed
// with its interrupt, then given to another one) leaves the new owner's
// entry alone. Here the clean-up finds the old owner's descriptor locked by
// this CPU, which hands the entry over under vector_lock before letting go.
KTEST(vector, cleanup_leaves_an_entry_that_changed_hands)
{
    if (num_online_cpus() < 2)
        return;
    vector_state state;
    test_irq old_owner, new_owner;
    KASSERT(old_owner.irq() && new_owner.irq());
    const unsigned int other = cpumask_any_but(cpu_online_mask, smp_processor_id());
    // Below both interrupts' own vectors: the clean-up meets it first.
    int v = 0;
    for (int i = FIRST_EXTERNAL_VECTOR + 1; i < old_owner.vector() && i < new_owner.vector(); i++) {
        if (free_on_online_cpus(i)) {
            v = i;
            break;
        }
    }
    KASSERT(v, "no free vector below %#x", old_owner.vector());
    struct irq_desc *desc = irq_to_desc(old_owner.irq());
    struct irq_cfg *ncfg = new_owner.cfg();
    const u8 new_vector = ncfg->vector;
    struct cpumask new_domain;
    cpumask_copy(&new_domain, ncfg->domain);
    {
        // What a finished move of the old owner left on the other CPU.
        raw_spin_guard_irqsave g(&vector_lock);
        per_cpu(vector_irq, other)[v] = (int)old_owner.irq();
    }

    bool waited;
    {
        irq_guard off;
        raw_spin_lock(&desc->lock);
        raw_spin_lock(&vector_lock);
        apic->send_IPI_mask(cpumask_of(other), IRQ_MOVE_CLEANUP_VECTOR);
        waited = spin_until([&] {
            return lock_has_waiter(&vector_lock) || lock_has_waiter(&desc->lock);
        }, 10);
        // The leftover freed and the vector taken by the new owner.
        per_cpu(vector_irq, other)[v] = (int)new_owner.irq();
        ncfg->vector = (u8)v;
        cpumask_set_cpu(other, ncfg->domain);
        raw_spin_unlock(&vector_lock);
        raw_spin_unlock(&desc->lock);
    }
    // The other CPU ends its clean-up before it takes this call.
    smp_call_function_single((int)other, call_nothing, nullptr, 1);
    KEXPECT(waited, "the clean-up never waited for a lock");
    KEXPECT_EQ(per_cpu(vector_irq, other)[v], (int)new_owner.irq());
    {
        raw_spin_guard_irqsave g(&vector_lock);
        per_cpu(vector_irq, other)[v] = VECTOR_UNDEFINED;
        ncfg->vector = new_vector;
        cpumask_copy(ncfg->domain, &new_domain);
    }
}

namespace {

struct destroyer {
    unsigned int irq;
    atomic_t done;
};

int destroy_fn(void *p)
{
    auto *d = static_cast<destroyer *>(p);
    destroy_irq(d->irq);
    atomic_set(&d->done, 1);
    return 0;
}

// Whether any CPU's map still names irq.
bool irq_has_entry(unsigned int irq)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        for (int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++) {
            if (per_cpu(vector_irq, cpu)[v] == (int)irq)
                return true;
        }
    }
    return false;
}

} // namespace

// An affinity write holds the descriptor's lock and, inside it, takes
// vector_lock to give the interrupt a vector. Here destroy_irq on another
// CPU waits for vector_lock held by this CPU, which then plays such a
// write: whichever of the two comes first, no vector is left behind naming
// the destroyed interrupt, and a write after the destruction is refused.
KTEST(vector, destroy_and_an_affinity_write_leave_no_vector)
{
    if (num_online_cpus() < 2)
        return;
    vector_state state;
    migrate_disable();
    const unsigned int other = cpumask_any_but(cpu_online_mask, smp_processor_id());
    static destroyer d;
    d.irq = create_irq_nr(0, 0);
    atomic_set(&d.done, 0);
    KASSERT(d.irq, "no dynamic interrupt");
    struct irq_desc *desc = irq_to_desc(d.irq);
    struct task_struct *t = kthread_create(destroy_fn, &d, "destroy-irq");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, other);

    bool waited;
    int ret;
    rcu_read_lock();        // the descriptor stays while the write looks at it
    {
        irq_guard off;
        raw_spin_lock(&vector_lock);
        wake_up_process(t);
        waited = spin_until([&] { return lock_has_waiter(&vector_lock); }, 10);
        // The write takes the descriptor's lock first, as every writer does.
        bool got = raw_spin_trylock(&desc->lock);
        raw_spin_unlock(&vector_lock);
        if (!got)
            raw_spin_lock(&desc->lock);
        unsigned int dest;
        ret = __ioapic_set_affinity(&desc->irq_data, cpumask_of(other), &dest);
        raw_spin_unlock(&desc->lock);
    }
    rcu_read_unlock();
    migrate_enable();
    KEXPECT(sleep_until([&] { return atomic_read(&d.done) == 1; }, 60));
    KEXPECT(waited, "destroy_irq never waited for vector_lock");
    KEXPECT_EQ(ret, -EINVAL);
    KEXPECT(!irq_has_entry(d.irq), "a vector still names irq %u", d.irq);
    KEXPECT(irq_to_desc(d.irq) == nullptr);
}

// A finished move leaves the old vector on the old CPU until that CPU takes
// its clean-up IPI. An interrupt destroyed in between (and an affinity
// write to the same CPUs, which empties old_domain, before that) must not
// leave the entry behind: the clean-up finds no descriptor and keeps it.
KTEST(vector, destroy_frees_leftover_of_a_finished_move)
{
    if (num_online_cpus() < 2)
        return;
    vector_state state;
    // Which CPU holds the leftover does not matter, only that it is online.
    const unsigned int other = cpumask_last(cpu_online_mask);
    unsigned int irq = create_irq_nr(0, 0);
    KASSERT(irq, "no dynamic interrupt");
    struct irq_cfg *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(irq));
    int v = 0;
    for (int i = FIRST_EXTERNAL_VECTOR + 1; i < first_system_vector && !v; i++) {
        if (free_on_online_cpus(i))
            v = i;
    }
    if (!v)
        destroy_irq(irq);
    KASSERT(v, "no free vector");
    {
        irq_guard off;
        raw_spin_guard g(&vector_lock);
        per_cpu(vector_irq, other)[v] = (int)irq;
        cfg->move_in_progress = 0;
        cpumask_clear(cfg->old_domain);
    }
    destroy_irq(irq);
    // The clean-up the move sent, taken now.
    apic->send_IPI_mask(cpumask_of(other), IRQ_MOVE_CLEANUP_VECTOR);
    smp_call_function_single((int)other, call_nothing, nullptr, 1);
    KEXPECT_EQ(per_cpu(vector_irq, other)[v], VECTOR_UNDEFINED, "vector %#x on cpu %u", v, other);
    KEXPECT(!irq_has_entry(irq), "a vector still names irq %u", irq);
}

// The LINT0 chip masks and unmasks with the mask bit of LVT0 alone.
KTEST(vector, lapic_chip_masks_lvt0)
{
    irq_guard g;
    u32 saved = apic_read(APIC_LVT0);
    struct irq_data *d = irq_get_irq_data(0);
    KASSERT(d);
    lapic_chip.irq_unmask(d);
    u32 unmasked = apic_read(APIC_LVT0);
    lapic_chip.irq_mask(d);
    u32 masked = apic_read(APIC_LVT0);
    apic_write(APIC_LVT0, saved);
    KEXPECT_EQ(unmasked & APIC_LVT_MASKED, 0u);
    KEXPECT_EQ(masked & APIC_LVT_MASKED, (u32)APIC_LVT_MASKED);
    KEXPECT_EQ(masked & ~APIC_LVT_MASKED, saved & ~APIC_LVT_MASKED);
    KEXPECT_EQ(unmasked & ~APIC_LVT_MASKED, saved & ~APIC_LVT_MASKED);
}
