// The simulator's Xen mode ("hvsim=xen"): the CPUID leaves, the hypercall
// page MSR, and a dispatcher behind a trap vector of its own that plays the
// hypervisor: the shared-info page, event channels in both ABIs delivered
// through the HVM callback vector, single-shot vCPU timers over hrtimers,
// IPIs, grant tables v1 and v2, and the ends of other domains that
// stand-ins in the test image own. The guest code under test is the real
// one; the simulator only writes what a hypervisor would.
#include "hvsim_ktest.h"
#include "hvsim_xen_ktest.h"
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/hardirq.h>
#include <tovra/hrtimer.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/math64.h>
#include <tovra/memblock.h>
#include <tovra/percpu.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/threads.h>
#include <tovra/timekeeping.h>
#include <tovra/xen/events.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/features.h>
#include <tovra/xen/interface/hvm/params.h>
#include <tovra/xen/interface/physdev.h>
#include <tovra/xen/interface/sched.h>
#include <x86/alternative.h>
#include <x86/apic.h>
#include <x86/desc.h>
#include <x86/hw_irq.h>
#include <x86/irq_vectors.h>
#include <x86/irqflags.h>
#include <x86/page.h>
#include <x86/paravirt_types.h>
#include <x86/ptrace.h>
#include <x86/pvclock.h>
#include <x86/tsc.h>

extern "C" {
void hvsim_xen_trap_entry(void);
void hvsim_xen_trap(struct pt_regs *regs, unsigned long error_code);
void hvsim_xen_callback_entry(void);
void hvsim_xen_callback(struct pt_regs *regs, unsigned long error_code);
}

// Both entries hand the saved registers to a C handler, the first as a
// hypercall, the second as the event upcall (which this host raises with a
// real APIC interrupt, so it ends it before the guest's handler runs).
asm(".text\n"
    ".globl hvsim_xen_trap_entry\n"
    "hvsim_xen_trap_entry:\n"
    "    pushl $0\n"
    "    pushl $hvsim_xen_trap\n"
    "    jmp error_code\n"
    ".globl hvsim_xen_callback_entry\n"
    "hvsim_xen_callback_entry:\n"
    "    pushl $-1\n"
    "    pushl $hvsim_xen_callback\n"
    "    jmp error_code\n");

namespace hvsim::xen {
namespace {

// sim_cpuid reports this number in the third leaf and sim_write_msr intercepts writes to it, so
// both have to use the same constant. It stays put when the boot option moves sim_base.
constexpr u32 XEN_MSR_HYPERCALL = 0x40000000;
// Packed as major << 16 | minor in two places, the XENVER_version answer and the second CPUID
// leaf, which therefore agree: 4 and 17 give 0x40011.
constexpr u32 VERSION_MAJOR = 4, VERSION_MINOR = 17;
// Port 0 is never handed out, so 1023 are usable. With 32 ports to a pending word, 1024 ports fill
// 32 words, just what one 32-bit selector can index; a larger value would overrun it in
// twol_deliver.
constexpr unsigned SIM_PORTS = 1024;        // ports the simulator hands out
constexpr unsigned SIM_REMOTES = 64;        // ends of other domains
constexpr unsigned MAX_GRANT_FRAMES = 4;
constexpr unsigned FOREIGN_GRANTS = 64;
// An event word takes 4 bytes, so one 4096-byte page holds 1024 of them; word_of divides by the
// same 1024.
constexpr unsigned MAX_ARRAY_PAGES = EVTCHN_FIFO_NR_CHANNELS / 1024;

u32 sim_base = 0x40000000;
// Answered for submap 0 only. The boot option replaces the whole word, so a value without the
// vector bit takes that feature away from the guest.
u32 sim_features = 1u << XENFEAT_hvm_callback_vector;
bool installed;
knobs sim_knobs;

decltype(pv_cpu_ops.cpuid) prev_cpuid;
decltype(pv_cpu_ops.write_msr) prev_write_msr;

// The hypervisor's state, under one raw lock: it is changed inside the
// trap (interrupts off) and by timer expiry.
DEFINE_RAW_SPINLOCK(sim_lock);

// free has to stay the first value: the zero-filled ports array and a value-initialised port_rec
// both count as free because of it.
enum class pstate : u8 { free, unbound, interdomain, virq, ipi, pirq };

struct port_rec {
    pstate state;
    u16 vcpu;
    u8 priority;
    // For a pirq port this holds the PIRQ number instead; the status answer and
    // pirq_port_closed_locked read it back from here.
    u32 virq;
    domid_t remote_dom;
    evtchn_port_t peer;     // interdomain with the guest itself
    int remote;             // interdomain with a stand-in's end (-1 none)
};
port_rec ports[SIM_PORTS];

struct remote_end {
    bool used;
    domid_t dom;
    evtchn_port_t peer;     // the guest port (0: unbound)
    // May be null; a send towards such an end succeeds and calls nothing.
    notify_hook hook;
    void *arg;
};
remote_end remotes[SIM_REMOTES];

// Event ABI the guest registered: FIFO once a control block exists.
struct evtchn_fifo_control_block *control_blocks[NR_CPUS];
// The port last linked on each queue, 0 for an empty queue, which works because port 0 is never
// allocated.
evtchn_port_t fifo_tail[NR_CPUS][EVTCHN_FIFO_MAX_QUEUES];

// The queue each port was last linked on. Kept across close and reuse: a
// port that moved (rebound, or closed and bound again elsewhere) may still
// be the recorded tail of its old queue, and a later event there must not
// be chained behind it into another vCPU's queue.
struct last_queue {
    u16 cpu;
    u8 q;
    bool valid;
};
last_queue last_queues[SIM_PORTS];
// Filled in the order the guest hands pages over: page i covers ports i * 1024 up to i * 1024 +
// 1023, so entries can only be appended.
event_word_t *array_pages[MAX_ARRAY_PAGES];
unsigned nr_array_pages;

// Null until the guest maps the page with XENMEM_add_to_physmap, and null again after a restore as
// a new domain, so users check it first.
struct shared_info *shared;
u64 params[HVM_NR_PARAMS];
// 0 means that no vector is registered: raise_upcall then sets the pending byte and sends no
// interrupt.
u8 callback_vector;

struct timer_state {
    struct hrtimer timer;
    // Lets timer_fired get from the bare hrtimer to the vCPU whose VIRQ_TIMER port it has to
    // raise.
    int cpu;
};
timer_state timers[NR_CPUS];

// Raised before sim_lock is taken, hence with atomic adds; the event channel counts below change
// under the lock and use plain increments.
unsigned long hcall_counts[NR_HYPERCALLS];
unsigned long evtchn_counts[16];
unsigned long upcall_counts[NR_CPUS];
hcall_hook hooks[NR_HYPERCALLS];

// Grant tables: the guest's own (frames the simulator hands over) and the
// entries stand-ins grant to the guest.
void *gnt_frames[MAX_GRANT_FRAMES];
void *gnt_status;
unsigned gnt_version = 1;
// The largest table the guest has set up so far. While it is 0, read_guest_entry refuses every
// reference.
unsigned gnt_nr_frames;

struct foreign {
    bool used;
    bool readonly;
    domid_t dom;
    void *page;
    // Live handles on this grant. It goes up on map and down on unmap, and revoke_foreign_grant
    // answers -EBUSY until it is back at 0.
    unsigned maps;
};
foreign foreigns[FOREIGN_GRANTS];

// The index in this table is the handle the guest gets. Handles are kept apart from the grants
// because one grant may be mapped several times, each mapping with a handle of its own.
struct handle_rec {
    bool used;
    int foreign;
};
handle_rec handles[FOREIGN_GRANTS];

// ---- delivery ----

void raise_upcall(unsigned cpu)
{
    if (!shared || cpu >= NR_CPUS || !cpu_online(cpu))
        return;
    // Set before the interrupt is sent, so that the upcall already finds the byte when it runs.
    WRITE_ONCE(shared->vcpu_info[cpu].evtchn_upcall_pending, 1);
    if (callback_vector)
        apic->send_IPI_mask(cpumask_of(cpu), callback_vector);
}

// Null when the guest has not yet supplied the page that holds the port. Port 1500, for instance,
// is word 476 of page 1 and needs two pages.
event_word_t *word_of(evtchn_port_t port)
{
    unsigned page = port / 1024;
    return page < nr_array_pages ? &array_pages[page][port % 1024] : nullptr;
}

// vCPU 0's control block alone decides. Until it is registered, events take the two-level path
// even if another vCPU already has a block.
bool fifo_on()
{
    return control_blocks[0] != nullptr;
}

// Links a pending, unmasked port into its vCPU's queue.
void fifo_link(evtchn_port_t port)
{
    event_word_t *w = word_of(port);
    if (!w)
        return;
    u32 old = __atomic_load_n(w, __ATOMIC_SEQ_CST);
    // A masked port keeps its PENDING bit and is linked later, when EVTCHNOP_unmask comes back
    // here. A port that is already LINKED sits in a queue; linking it twice would corrupt the
    // chain.
    if (!(old & (1u << EVTCHN_FIFO_PENDING)) || (old & (1u << EVTCHN_FIFO_MASKED)) ||
        (old & (1u << EVTCHN_FIFO_LINKED)))
        return;
    unsigned cpu = ports[port].vcpu;
    unsigned q = ports[port].priority;
    struct evtchn_fifo_control_block *cb = control_blocks[cpu];
    if (cpu >= NR_CPUS || q >= EVTCHN_FIFO_MAX_QUEUES || !cb)
        return;
    // Set before the port can be reached from a head or a tail. Set later, it could land after the
    // guest had consumed the event, leaving LINKED on a port that is in no queue, and the test
    // above would then drop its later events.
    __atomic_fetch_or(w, 1u << EVTCHN_FIFO_LINKED, __ATOMIC_SEQ_CST);
    // Not linked, so consumed: as the tail of the queue it was last on, it
    // leaves that queue empty.
    last_queue &lq = last_queues[port];
    if (lq.valid && fifo_tail[lq.cpu][lq.q] == port)
        fifo_tail[lq.cpu][lq.q] = 0;
    lq = last_queue{ (u16)cpu, (u8)q, true };
    evtchn_port_t tail = fifo_tail[cpu][q];
    event_word_t *tw = tail ? word_of(tail) : nullptr;
    bool linked = false;
    if (tw) {
        u32 t = __atomic_load_n(tw, __ATOMIC_SEQ_CST);
        // The guest clears LINKED when it consumes the tail, so the link may only be written while
        // that bit is set. With tail 7 and new port 9, the low bits of word 7 become 9 and its
        // flags stay. If the guest consumes 7 first, the exchange fails, t is reloaded without
        // LINKED, and the loop ends unlinked.
        while (t & (1u << EVTCHN_FIFO_LINKED)) {
            u32 n = (t & ~EVTCHN_FIFO_LINK_MASK) | port;
            if (__atomic_compare_exchange_n(tw, &t, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                linked = true;
                break;
            }
        }
    }
    // Only a queue whose tail is gone gets a new head. Writing the head after a successful
    // chaining would cut off the ports still waiting before this one.
    if (!linked)
        WRITE_ONCE(cb->head[q], port);
    fifo_tail[cpu][q] = port;
    // Follows the head store, so a guest that sees the ready bit also finds the port behind it.
    __atomic_fetch_or(&cb->ready, 1u << q, __ATOMIC_SEQ_CST);
    raise_upcall(cpu);
}

// Moves a two-level event on to its vCPU. Port 70 is bit 6 of pending word 2, so bit 2 of the
// selector is set. A masked port returns early with its pending bit kept, and the unmask operation
// calls this again.
void twol_deliver(evtchn_port_t port)
{
    if (!shared)
        return;
    unsigned long *pend = shared->evtchn_pending, *mask = shared->evtchn_mask;
    if (!((__atomic_load_n(&pend[port / 32], __ATOMIC_SEQ_CST) >> (port % 32)) & 1) ||
        ((__atomic_load_n(&mask[port / 32], __ATOMIC_SEQ_CST) >> (port % 32)) & 1))
        return;
    unsigned cpu = ports[port].vcpu;
    struct vcpu_info *v = &shared->vcpu_info[cpu];
    // Raised even when the selector bit was set already: the guest may
    // have taken the selector word and be past this port.
    __atomic_fetch_or(&v->evtchn_pending_sel, 1UL << (port / 32), __ATOMIC_SEQ_CST);
    raise_upcall(cpu);
}

// Marks the port pending and delivers it as the registered ABI says.
void set_pending_locked(evtchn_port_t port)
{
    if (port == 0 || port >= SIM_PORTS || ports[port].state == pstate::free)
        return;
    // FIFO is tested first because the shared-info page stays mapped after the guest switches ABI;
    // testing shared first would keep using the two-level bitmaps.
    if (fifo_on()) {
        event_word_t *w = word_of(port);
        if (!w)
            return;
        __atomic_fetch_or(w, 1u << EVTCHN_FIFO_PENDING, __ATOMIC_SEQ_CST);
        fifo_link(port);
    } else if (shared) {
        __atomic_fetch_or(&shared->evtchn_pending[port / 32], 1UL << (port % 32), __ATOMIC_SEQ_CST);
        twol_deliver(port);
    }
}

// Takes the lowest free port, so a port just closed is often the next one handed out. Returns 0
// when all are taken. The caller fills in what its kind needs, such as the virq or the peer.
evtchn_port_t alloc_port_locked(pstate st, u16 vcpu)
{
    for (evtchn_port_t p = 1; p < SIM_PORTS; p++) {
        if (ports[p].state == pstate::free) {
            ports[p] = port_rec{ st, vcpu, EVTCHN_FIFO_PRIORITY_DEFAULT, 0, DOMID_SELF, 0, -1 };
            return p;
        }
    }
    return 0;
}

// The guest may name itself by DOMID_SELF or by its own id. Stored remote domains are normalised
// to GUEST_DOMID where later binds compare them.
bool guest_dom(domid_t d)
{
    return d == DOMID_SELF || d == GUEST_DOMID;
}

// The common validity check: null for port 0, for a number past the table and for a free port, so
// callers can test the pointer alone.
port_rec *port_at(evtchn_port_t port)
{
    return port && port < SIM_PORTS && ports[port].state != pstate::free ? &ports[port] : nullptr;
}

void pirq_port_closed_locked(evtchn_port_t port);

// Frees a port and detaches whatever is at its other end. The caller holds sim_lock and passes a
// valid port. The last_queues entry is left alone on purpose, since the port may be bound again
// while it is still an old queue's tail.
void close_locked(evtchn_port_t port)
{
    port_rec &p = ports[port];
    // Has to come before the record is wiped below, because the PIRQ number is read from it.
    if (p.state == pstate::pirq)
        pirq_port_closed_locked(port);
    if (p.state == pstate::interdomain) {
        if (p.remote >= 0)
            remotes[p.remote].peer = 0;
        else if (port_rec *q = port_at(p.peer); q && q->state == pstate::interdomain) {
            q->state = pstate::unbound;
            q->remote_dom = GUEST_DOMID;
            q->peer = 0;
        }
    }
    p = port_rec{};
    p.remote = -1;
}

// A bind's answer replaced by the knob's port, once.
void bogus(evtchn_port_t &answer)
{
    if (!sim_knobs.bogus_port)
        return;
    // The port really allocated is given back first, otherwise it would leak. For a loopback bind
    // this close also returns the other end to unbound.
    close_locked(answer);
    answer = sim_knobs.bogus_port;
    sim_knobs.bogus_port = 0;
}

// A stand-in's notify hook to call after the hypercall; under sim_lock.
struct {
    notify_hook hook;
    // One slot is enough: a hypercall sends at most one event, and hypercall() copies and clears
    // the slot before it drops the lock.
    int remote;
    void *arg;
} deferred_notify;

long bind_pirq_locked(struct evtchn_bind_pirq *a);

long evtchn_op(unsigned cmd, void *arg)
{
    // Counts failed operations as well, since it runs before any check; commands from 16 up are
    // not counted.
    if (cmd < ARRAY_SIZE(evtchn_counts))
        evtchn_counts[cmd]++;
    switch (cmd) {
    case EVTCHNOP_alloc_unbound: {
        auto *a = (struct evtchn_alloc_unbound *)arg;
        if (!guest_dom(a->dom))
            return -EPERM;
        evtchn_port_t p = alloc_port_locked(pstate::unbound, 0);
        if (!p)
            return -ENOSPC;
        // Only this domain may bind the port later: bind_interdomain and remote_bind both compare
        // against it.
        ports[p].remote_dom = guest_dom(a->remote_dom) ? GUEST_DOMID : a->remote_dom;
        a->port = p;
        return 0;
    }
    case EVTCHNOP_bind_interdomain: {
        auto *a = (struct evtchn_bind_interdomain *)arg;
        if (guest_dom(a->remote_dom)) {
            port_rec *r = port_at(a->remote_port);
            // Refuses a port that is already connected or that was opened for another domain.
            if (!r || r->state != pstate::unbound || r->remote_dom != GUEST_DOMID)
                return -EINVAL;
            evtchn_port_t p = alloc_port_locked(pstate::interdomain, 0);
            if (!p)
                return -ENOSPC;
            // The two records point at each other. If port 5 is unbound and the bind allocates 6,
            // then peer of 6 is 5 and peer of 5 is 6, and a send on either one pends the other.
            ports[p].peer = a->remote_port;
            ports[p].remote_dom = GUEST_DOMID;
            r->state = pstate::interdomain;
            r->peer = p;
            a->local_port = p;
            bogus(a->local_port);
            return 0;
        }
        unsigned id = a->remote_port;
        if (id >= SIM_REMOTES || !remotes[id].used || remotes[id].dom != a->remote_dom ||
            remotes[id].peer)
            return -EINVAL;
        evtchn_port_t p = alloc_port_locked(pstate::interdomain, 0);
        if (!p)
            return -ENOSPC;
        ports[p].remote = (int)id;
        ports[p].remote_dom = a->remote_dom;
        remotes[id].peer = p;
        a->local_port = p;
        return 0;
    }
    case EVTCHNOP_bind_virq: {
        auto *a = (struct evtchn_bind_virq *)arg;
        if (a->virq >= NR_VIRQS || a->vcpu >= NR_CPUS)
            return -EINVAL;
        // A virq has at most one port per vCPU. timer_fired depends on this, as it stops at the
        // first match.
        for (evtchn_port_t p = 1; p < SIM_PORTS; p++)
            if (ports[p].state == pstate::virq && ports[p].virq == a->virq &&
                ports[p].vcpu == a->vcpu)
                return -EEXIST;
        evtchn_port_t p = alloc_port_locked(pstate::virq, (u16)a->vcpu);
        if (!p)
            return -ENOSPC;
        ports[p].virq = a->virq;
        a->port = p;
        bogus(a->port);
        return 0;
    }
    case EVTCHNOP_bind_ipi: {
        auto *a = (struct evtchn_bind_ipi *)arg;
        if (a->vcpu >= NR_CPUS)
            return -EINVAL;
        evtchn_port_t p = alloc_port_locked(pstate::ipi, (u16)a->vcpu);
        if (!p)
            return -ENOSPC;
        a->port = p;
        return 0;
    }
    case EVTCHNOP_close: {
        auto *a = (struct evtchn_close *)arg;
        if (!port_at(a->port))
            return -EINVAL;
        close_locked(a->port);
        return 0;
    }
    case EVTCHNOP_send: {
        auto *a = (struct evtchn_send *)arg;
        port_rec *p = port_at(a->port);
        if (!p)
            return -EINVAL;
        // An IPI port is its own destination: the event goes to the vCPU given at bind time,
        // whichever CPU sends it.
        if (p->state == pstate::ipi) {
            set_pending_locked(a->port);
        } else if (p->state == pstate::interdomain) {
            if (p->remote >= 0) {
                remote_end &r = remotes[p->remote];
                // Called once sim_lock is dropped: a hook that wakes a task
                // would otherwise meet a CPU that holds a run-queue lock
                // and waits for sim_lock to send a reschedule.
                if (r.hook)
                    deferred_notify = { r.hook, p->remote, r.arg };
            } else {
                set_pending_locked(p->peer);
            }
        }
        // Sends on an unbound, virq or pirq port also end here: they succeed without raising
        // anything.
        return 0;
    }
    case EVTCHNOP_status: {
        auto *a = (struct evtchn_status *)arg;
        if (!guest_dom(a->dom))
            return -EPERM;
        // Unlike the other operations this one accepts port 0 and free ports, and reports them as
        // closed.
        if (a->port >= SIM_PORTS)
            return -EINVAL;
        port_rec &p = ports[a->port];
        a->vcpu = p.vcpu;
        memset(&a->u, 0, sizeof(a->u));
        switch (p.state) {
        case pstate::free: a->status = EVTCHNSTAT_closed; break;
        case pstate::unbound:
            a->status = EVTCHNSTAT_unbound;
            a->u.unbound.dom = p.remote_dom;
            break;
        case pstate::interdomain:
            a->status = EVTCHNSTAT_interdomain;
            a->u.interdomain.dom = p.remote_dom;
            a->u.interdomain.port = p.remote >= 0 ? (evtchn_port_t)p.remote : p.peer;
            break;
        case pstate::virq:
            a->status = EVTCHNSTAT_virq;
            a->u.virq = p.virq;
            break;
        case pstate::ipi: a->status = EVTCHNSTAT_ipi; break;
        case pstate::pirq:
            a->status = EVTCHNSTAT_pirq;
            a->u.pirq = p.virq;
            break;
        }
        return 0;
    }
    case EVTCHNOP_bind_vcpu: {
        auto *a = (struct evtchn_bind_vcpu *)arg;
        port_rec *p = port_at(a->port);
        if (!p || a->vcpu >= NR_CPUS || !cpu_online(a->vcpu))
            return -EINVAL;
        // These two kinds belong to the vCPU named when they were bound, so they cannot be moved.
        if (p->state == pstate::virq || p->state == pstate::ipi)
            return -EINVAL;
        // An event already queued stays where it is. The next fifo_link uses the new vCPU and,
        // through last_queues, clears the old queue's tail if this port still is that tail.
        p->vcpu = (u16)a->vcpu;
        return 0;
    }
    case EVTCHNOP_unmask: {
        auto *a = (struct evtchn_unmask *)arg;
        if (!port_at(a->port))
            return -EINVAL;
        if (fifo_on()) {
            // This branch leaves the MASKED bit alone: the guest has to have cleared it in its
            // event word, or fifo_link returns without linking.
            fifo_link(a->port);
        } else if (shared) {
            // The mask bit is cleared before the delivery check, so an event that arrived while
            // the port was masked is raised now.
            __atomic_fetch_and(&shared->evtchn_mask[a->port / 32], ~(1UL << (a->port % 32)),
                               __ATOMIC_SEQ_CST);
            twol_deliver(a->port);
        }
        return 0;
    }
    case EVTCHNOP_init_control: {
        auto *a = (struct evtchn_init_control *)arg;
        // Refused before anything is recorded, so fifo_on() stays false and the two-level path
        // remains in use.
        if (sim_knobs.refuse_fifo)
            return -ENOSYS;
        // The block must lie wholly within its page on an 8-byte boundary. It is 72 bytes long, so
        // the last offset accepted is 4096 - 72 = 4024.
        if (a->vcpu >= NR_CPUS || a->offset > PAGE_SIZE - sizeof(struct evtchn_fifo_control_block) ||
            (a->offset & 7))
            return -EINVAL;
        control_blocks[a->vcpu] =
            (struct evtchn_fifo_control_block *)((char *)__va(a->control_gfn << PAGE_SHIFT) +
                                                 a->offset);
        // The new block starts with empty queues. A tail left from before would make fifo_link
        // chain behind a port that the new heads do not lead to.
        memset(fifo_tail[a->vcpu], 0, sizeof(fifo_tail[a->vcpu]));
        a->link_bits = EVTCHN_FIFO_LINK_BITS;
        return 0;
    }
    case EVTCHNOP_expand_array: {
        auto *a = (struct evtchn_expand_array *)arg;
        if (!fifo_on())
            return -EINVAL;
        if (nr_array_pages >= MAX_ARRAY_PAGES)
            return -ENOSPC;
        // The page takes the next slot, so the guest has to add pages in port order.
        array_pages[nr_array_pages++] = (event_word_t *)__va(a->array_gfn << PAGE_SHIFT);
        return 0;
    }
    case EVTCHNOP_set_priority: {
        auto *a = (struct evtchn_set_priority *)arg;
        port_rec *p = port_at(a->port);
        if (!fifo_on())
            return -ENOSYS;
        if (!p || a->priority > EVTCHN_FIFO_PRIORITY_MIN)
            return -EINVAL;
        // Takes effect the next time the port is linked; an event already queued stays on its old
        // queue.
        p->priority = (u8)a->priority;
        return 0;
    }
    case EVTCHNOP_bind_pirq:
        return bind_pirq_locked((struct evtchn_bind_pirq *)arg);
    default:
        return -ENOSYS;
    }
}

// ---- time ----

u64 now_ns()
{
    return (u64)ktime_to_ns(ktime_get());
}

// Turns an expiry into VIRQ_TIMER on the port bound for that vCPU; with no such port the expiry is
// lost. It takes sim_lock itself and start_timer may call it directly, so neither may be entered
// with the lock held.
enum hrtimer_restart timer_fired(struct hrtimer *t)
{
    auto &ts = *container_of(t, timer_state, timer);
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    for (evtchn_port_t p = 1; p < SIM_PORTS; p++) {
        if (ports[p].state == pstate::virq && ports[p].virq == VIRQ_TIMER &&
            ports[p].vcpu == ts.cpu) {
            set_pending_locked(p);
            break;
        }
    }
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    return HRTIMER_NORESTART;
}

// The pvclock record of every vCPU, against the kernel's monotonic clock.
void write_time_records()
{
    if (!shared || !tsc_khz)
        return;
    // Read right next to the clock below: the pair is the anchor from which the guest
    // extrapolates, so any gap between the two reads becomes a constant offset of its clock.
    u64 tsc = rdtsc();
    u64 ns = now_ns();
    // ns = ((delta << shift) * mul) >> 32, mul = 10^6 * 2^32 / khz >> shift.
    s8 shift = 0;
    u64 k = tsc_khz;
    // Doubles the frequency until the multiplier fits 32 bits. At 2000000 kHz the quotient is 2^31
    // and shift stays 0. At 500000 kHz it is 2^33, then 2^32, then 2^31, giving shift 2; one
    // second is 5 * 10^8 ticks, times 4, times 2^31, over 2^32, or 10^9 ns.
    while (div_u64(1000000ULL << 32, (u32)k) > 0xffffffffULL) {
        k <<= 1;
        shift++;
    }
    u32 mul = (u32)div_u64(1000000ULL << 32, (u32)k);
    for (auto &v : shared->vcpu_info) {
        // An odd version tells a reader that the record is being changed, and the second increment
        // makes it even again. The barriers keep the compiler from moving the field stores outside
        // the pair.
        v.time.version++;
        asm volatile("" ::: "memory");
        v.time.tsc_timestamp = tsc;
        v.time.system_time = ns;
        v.time.tsc_to_system_mul = mul;
        v.time.tsc_shift = shift;
        asm volatile("" ::: "memory");
        v.time.version++;
    }
}

// Runs with the lock dropped: an expired timer may run at once. The
// timeout is in the guest's own clock (the records above), so the delay is
// taken against that clock, not against the kernel's.
long start_timer(int cpu, u64 abs_ns, bool future)
{
    u64 now = shared ? pvclock_clocksource_read(&shared->vcpu_info[cpu].time) : now_ns();
    // Only a caller that set the "future" flag hears about a timeout already past; for others the
    // delay below becomes 0 and the timer expires as soon as it can.
    if (future && abs_ns < now)
        return -ETIME;
    s64 delta = abs_ns > now ? (s64)(abs_ns - now) : 0;
    // An irq-safe timer whose expiry passed before the device could be
    // programmed is not queued: a slow host turns a short delay into that.
    if (hrtimer_start(&timers[cpu].timer, ns_to_ktime(delta), HRTIMER_MODE_REL_PINNED) == -ETIME)
        timer_fired(&timers[cpu].timer);
    return 0;
}

// ---- grant tables ----

unsigned grefs_per_frame()
{
    // Entries take 8 bytes in version 1 and 16 in version 2, so a 4096-byte frame holds 512 or
    // 256. The result changes with gnt_version and must not be cached across a version change.
    return gnt_version == 2 ? PAGE_SIZE / sizeof(union grant_entry_v2)
                            : PAGE_SIZE / sizeof(struct grant_entry_v1);
}

bool grant_busy_locked(grant_ref_t ref);

// Handles element i of the guest's array. Failures of one element go into its status field and the
// function still returns 0; a nonzero return means an unknown command and ends the whole batch.
long gnttab_one(unsigned cmd, void *uop, unsigned i)
{
    switch (cmd) {
    case GNTTABOP_setup_table: {
        auto *a = (struct gnttab_setup_table *)uop + i;
        if (!guest_dom(a->dom) || a->nr_frames > MAX_GRANT_FRAMES) {
            a->status = GNTST_general_error;
            return 0;
        }
        for (unsigned f = 0; f < a->nr_frames; f++) {
            // A frame is null if its allocation in sim_late failed, or if the guest asks before
            // that initcall has run.
            if (!gnt_frames[f]) {
                a->status = GNTST_general_error;
                return 0;
            }
            a->frame_list[f] = (xen_pfn_t)(__pa(gnt_frames[f]) >> PAGE_SHIFT);
        }
        // Only ever grows here: a later request for fewer frames does not shrink the table.
        if (a->nr_frames > gnt_nr_frames)
            gnt_nr_frames = a->nr_frames;
        a->status = GNTST_okay;
        return 0;
    }
    case GNTTABOP_query_size: {
        auto *a = (struct gnttab_query_size *)uop + i;
        a->nr_frames = gnt_nr_frames;
        a->max_nr_frames = MAX_GRANT_FRAMES;
        a->status = guest_dom(a->dom) ? GNTST_okay : GNTST_bad_domain;
        return 0;
    }
    case GNTTABOP_set_version: {
        auto *a = (struct gnttab_set_version *)uop + i;
        // A host that insists on version 2 answers it to any request.
        gnt_version = sim_knobs.gnttab_v2 ? 2 : (a->version == 2 ? 2 : 1);
        a->version = gnt_version;
        return 0;
    }
    case GNTTABOP_get_status_frames: {
        auto *a = (struct gnttab_get_status_frames *)uop + i;
        // One status page always suffices: 4 frames of 256 entries need 1024 status words of 2
        // bytes, which is 2048 bytes.
        if (gnt_version != 2 || a->nr_frames != 1 || !gnt_status) {
            a->status = GNTST_general_error;
            return 0;
        }
        a->frame_list[0] = __pa(gnt_status) >> PAGE_SHIFT;
        a->status = GNTST_okay;
        return 0;
    }
    case GNTTABOP_map_grant_ref: {
        auto *a = (struct gnttab_map_grant_ref *)uop + i;
        if (a->ref >= FOREIGN_GRANTS || !foreigns[a->ref].used) {
            a->status = GNTST_bad_gntref;
            return 0;
        }
        foreign &f = foreigns[a->ref];
        if (f.dom != a->dom) {
            a->status = GNTST_bad_domain;
            return 0;
        }
        // Each call uses up one of the "try again" answers, so it is made once per operation, and
        // before a handle is taken, so that a busy answer leaves nothing to undo.
        if (grant_busy_locked(a->ref)) {
            a->status = GNTST_eagain;
            return 0;
        }
        if (f.readonly && !(a->flags & GNTMAP_readonly)) {
            a->status = GNTST_permission_denied;
            return 0;
        }
        if (!(a->flags & (GNTMAP_device_map | GNTMAP_host_map))) {
            a->status = GNTST_general_error;
            return 0;
        }
        unsigned h = 0;
        while (h < FOREIGN_GRANTS && handles[h].used)
            h++;
        // All handles are in use; nothing has been changed yet, so the grant's map count stays
        // right.
        if (h == FOREIGN_GRANTS) {
            a->status = GNTST_no_device_space;
            return 0;
        }
        handles[h] = handle_rec{ true, (int)a->ref };
        f.maps++;
        a->handle = h;
        a->dev_bus_addr = __pa(f.page);
        a->status = GNTST_okay;
        return 0;
    }
    case GNTTABOP_unmap_grant_ref: {
        auto *a = (struct gnttab_unmap_grant_ref *)uop + i;
        if (a->handle >= FOREIGN_GRANTS || !handles[a->handle].used) {
            a->status = GNTST_bad_handle;
            return 0;
        }
        // Read through the handle before the handle is released, as it is the only record of which
        // grant was mapped.
        foreigns[handles[a->handle].foreign].maps--;
        handles[a->handle].used = false;
        a->status = GNTST_okay;
        return 0;
    }
    case GNTTABOP_copy: {
        auto *a = (struct gnttab_copy *)uop + i;
        auto side = [&](struct gnttab_copy_ptr &p, bool gref, bool write) -> char * {
            if (!gref)
                return guest_dom(p.domid) ? (char *)__va((phys_addr_t)p.u.gmfn << PAGE_SHIFT)
                                          : nullptr;
            if (p.u.ref >= FOREIGN_GRANTS || !foreigns[p.u.ref].used ||
                foreigns[p.u.ref].dom != p.domid || (write && foreigns[p.u.ref].readonly))
                return nullptr;
            return (char *)foreigns[p.u.ref].page;
        };
        // A copy may end at the page boundary but not cross it: offset 4000 with length 96 passes,
        // length 97 does not.
        if ((u32)a->source.offset + a->len > PAGE_SIZE || (u32)a->dest.offset + a->len > PAGE_SIZE) {
            a->status = GNTST_bad_copy_arg;
            return 0;
        }
        char *src = side(a->source, a->flags & GNTCOPY_source_gref, false);
        char *dst = side(a->dest, a->flags & GNTCOPY_dest_gref, true);
        if (!src || !dst) {
            a->status = GNTST_bad_gntref;
            return 0;
        }
        if ((a->flags & GNTCOPY_source_gref) && grant_busy_locked(a->source.u.ref)) {
            a->status = GNTST_eagain;
            return 0;
        }
        // Source and destination may be the same page with overlapping ranges, which memcpy does
        // not allow.
        memmove(dst + a->dest.offset, src + a->source.offset, a->len);
        a->status = GNTST_okay;
        return 0;
    }
    default:
        return -ENOSYS;
    }
}

long gnttab_op(unsigned cmd, void *uop, unsigned count)
{
    // Bounds the time spent with sim_lock held and interrupts off.
    if (count > 512)
        return -EINVAL;
    for (unsigned i = 0; i < count; i++)
        if (long r = gnttab_one(cmd, uop, i); r)
            return r;
    return 0;
}

// The guest's entry for ref as the other domain sees it; flags, domid and
// frame are read once.
struct guest_entry {
    // Points into the guest's own frame, since the "in use" marks have to be set where the guest
    // will look for them.
    u16 *flags;
    // Version 2 keeps the reading and writing marks in a separate status array; null means version
    // 1, where they share the flags word.
    u16 *status;   // v2
    domid_t domid;
    u64 frame;
};

bool read_guest_entry(grant_ref_t ref, guest_entry &e)
{
    // With version 1 and two frames set up, references 0 to 1023 are valid, and reference 600 is
    // entry 88 of frame 1.
    if (ref >= gnt_nr_frames * grefs_per_frame())
        return false;
    unsigned per = grefs_per_frame();
    void *frame = gnt_frames[ref / per];
    if (!frame)
        return false;
    if (gnt_version == 1) {
        auto *g = (struct grant_entry_v1 *)frame + ref % per;
        e.flags = &g->flags;
        e.status = nullptr;
        e.domid = READ_ONCE(g->domid);
        e.frame = READ_ONCE(g->frame);
    } else {
        auto *g = (union grant_entry_v2 *)frame + ref % per;
        e.flags = &g->hdr.flags;
        e.status = gnt_status ? (u16 *)gnt_status + ref : nullptr;
        e.domid = READ_ONCE(g->hdr.domid);
        e.frame = READ_ONCE(g->full_page.frame);
        if (!e.status)
            return false;
    }
    return true;
}


// ---- physical interrupts ----

// The PIRQs this host routes to the guest: mapped from a GSI or handed out
// for MSI, then bound to a port. Under sim_lock.
constexpr unsigned SIM_PIRQS = 64;
struct pirq_rec {
    bool mapped;
    bool msi;
    bool shared;            // bound with BIND_PIRQ__WILL_SHARE
    u16 gsi;
    evtchn_port_t port;     // 0: not bound
    // Mapping or unmapping the PIRQ rewrites the whole record, so the count starts again from 0.
    unsigned long eois;
};
pirq_rec pirqs[SIM_PIRQS];
bool pirq_needs_eoi_knob;

void pirq_port_closed_locked(evtchn_port_t port)
{
    unsigned pirq = ports[port].virq;
    // The port is compared so that only the PIRQ still bound to it is released.
    if (pirq < SIM_PIRQS && pirqs[pirq].port == port)
        pirqs[pirq].port = 0;
}

long bind_pirq_locked(struct evtchn_bind_pirq *a)
{
    if (a->pirq >= SIM_PIRQS || !pirqs[a->pirq].mapped)
        return -EINVAL;
    // A PIRQ has one port at a time; closing that port makes it bindable again.
    if (pirqs[a->pirq].port)
        return -EEXIST;
    evtchn_port_t p = alloc_port_locked(pstate::pirq, 0);
    if (!p)
        return -ENOSPC;
    ports[p].virq = a->pirq;
    pirqs[a->pirq].port = p;
    pirqs[a->pirq].shared = a->flags & BIND_PIRQ__WILL_SHARE;
    a->port = p;
    return 0;
}

// A guest that names a pirq of its own gets it; -1 asks for any free one.
long map_pirq_locked(struct physdev_map_pirq *m)
{
    if (!guest_dom(m->domid))
        return -EPERM;
    // Checked before the request type, and PHYSDEVOP_get_free_pirq also comes through here, so the
    // knob refuses both ways of getting a PIRQ.
    if (sim_knobs.refuse_pirq_map)
        return -ENOSPC;
    if (m->type != MAP_PIRQ_TYPE_GSI && m->type != MAP_PIRQ_TYPE_MSI)
        return -EINVAL;
    // The upper limit is what the 16-bit gsi field can hold.
    if (m->type == MAP_PIRQ_TYPE_GSI && (m->index <= 0 || m->index > 0xffff))
        return -EINVAL;
    int pirq = m->pirq;
    if (pirq < 0) {
        // Starts at 1 because PIRQ 0 is never handed out; the branch below refuses a request for
        // it too.
        for (pirq = 1; pirq < (int)SIM_PIRQS && pirqs[pirq].mapped; pirq++) {
        }
        if (pirq == (int)SIM_PIRQS)
            return -ENOSPC;
    } else if (pirq == 0 || pirq >= (int)SIM_PIRQS) {
        return -EINVAL;
    } else if (pirqs[pirq].mapped) {
        return -EEXIST;
    }
    bool msi = m->type == MAP_PIRQ_TYPE_MSI;
    pirqs[pirq] = pirq_rec{ true, msi, false, msi ? (u16)0 : (u16)m->index, 0, 0 };
    m->pirq = pirq;
    return 0;
}

long physdev_op(unsigned cmd, void *arg)
{
    switch (cmd) {
    case PHYSDEVOP_map_pirq:
        return map_pirq_locked((struct physdev_map_pirq *)arg);
    case PHYSDEVOP_unmap_pirq: {
        auto *u = (struct physdev_unmap_pirq *)arg;
        if (!guest_dom(u->domid))
            return -ESRCH;
        if (u->pirq <= 0 || u->pirq >= (int)SIM_PIRQS || !pirqs[u->pirq].mapped)
            return -EINVAL;
        // Closed while the record still names the port. Wiping the record first would lose the
        // number and leave the port open.
        if (pirqs[u->pirq].port)
            close_locked(pirqs[u->pirq].port);
        pirqs[u->pirq] = pirq_rec{};
        return 0;
    }
    case PHYSDEVOP_get_free_pirq: {
        auto *g = (struct physdev_get_free_pirq *)arg;
        struct physdev_map_pirq m = {};
        m.domid = DOMID_SELF;
        m.type = g->type;
        m.pirq = -1;
        // The index stays 0 in the request built here, which map_pirq_locked refuses for a GSI, so
        // only the MSI type succeeds.
        if (long rc = map_pirq_locked(&m); rc)
            return rc;
        g->pirq = (u32)m.pirq;
        return 0;
    }
    case PHYSDEVOP_irq_status_query: {
        auto *q = (struct physdev_irq_status_query *)arg;
        if (q->irq >= SIM_PIRQS || !pirqs[q->irq].mapped)
            return -EINVAL;
        // The EOI flag comes from one switch shared by all PIRQs, the sharing flag from how this
        // one was bound.
        q->flags = (pirq_needs_eoi_knob ? XENIRQSTAT_needs_eoi : 0) |
                   (pirqs[q->irq].shared ? XENIRQSTAT_shared : 0);
        return 0;
    }
    case PHYSDEVOP_eoi: {
        auto *e = (struct physdev_eoi *)arg;
        if (e->irq >= SIM_PIRQS || !pirqs[e->irq].mapped)
            return -EINVAL;
        pirqs[e->irq].eois++;
        return 0;
    }
    default:
        return -ENOSYS;
    }
}

// ---- busy grants ----

// A foreign grant whose maps and copies the host answers "try again" the
// next `left` times (as while the frame is paged out).
struct busy_grant {
    grant_ref_t ref;
    unsigned left;
    unsigned long answered;
};
// With left at 0 no reference matches, so nothing is busy until a test calls set_grant_busy.
busy_grant busy = { ~0u, 0, 0 };

bool grant_busy_locked(grant_ref_t ref)
{
    if (ref != busy.ref || !busy.left)
        return false;
    busy.left--;
    busy.answered++;
    return true;
}

// ---- save and restore ----

bool suspend_as_new_domain;
unsigned long suspend_count;
// Four slots that are filled in order and never emptied. The hooks run inside new_domain_locked
// with sim_lock held, so they must not call functions that take it, such as remote_notify or
// foreign_grant.
restore_hook restore_hooks[4];

// The domain goes on as a new one: the tool stack recreates the store and
// console channels on their old ports; every other port, the PIRQ routes,
// the event ABI's registrations, the shared-info page, the callback and the
// grant table's set-up are gone until the guest makes them again.
void new_domain_locked()
{
    const u64 keep[] = { params[HVM_PARAM_STORE_EVTCHN], params[HVM_PARAM_CONSOLE_EVTCHN] };
    // Starting at 1 also means that a parameter still 0 matches no port.
    for (evtchn_port_t p = 1; p < SIM_PORTS; p++) {
        if (ports[p].state == pstate::free)
            continue;
        if ((p == keep[0] || p == keep[1]) && ports[p].state == pstate::interdomain) {
            ports[p].vcpu = 0;
            ports[p].priority = EVTCHN_FIFO_PRIORITY_DEFAULT;
            continue;
        }
        close_locked(p);
    }
    for (auto &q : pirqs)
        q = pirq_rec{};
    for (auto &cb : control_blocks)
        cb = nullptr;
    memset(fifo_tail, 0, sizeof(fifo_tail));
    // May be cleared only together with the tails: with every queue empty, no port can still be an
    // old queue's tail.
    memset(last_queues, 0, sizeof(last_queues));
    // The page pointers are left as they are; word_of goes by this count and does not reach them.
    nr_array_pages = 0;
    shared = nullptr;
    callback_vector = 0;
    params[HVM_PARAM_CALLBACK_IRQ] = 0;
    gnt_version = 1;
    gnt_nr_frames = 0;
    for (restore_hook h : restore_hooks)
        if (h)
            h();
}

// SCHEDOP_shutdown: only a suspend is answered (1: cancelled, 0: resumed).
long sched_shutdown_locked(const struct sched_shutdown *s)
{
    if (s->reason != SHUTDOWN_suspend)
        return -ENOSYS;
    suspend_count++;
    if (!suspend_as_new_domain)
        return 1;
    new_domain_locked();
    return 0;
}

// ---- the dispatcher ----

long dispatch(const hcall_regs &r)
{
    void *arg2 = (void *)r.a2;
    switch (r.nr) {
    case __HYPERVISOR_xen_version:
        if (r.a1 == XENVER_version)
            return (long)((VERSION_MAJOR << 16) | VERSION_MINOR);
        if (r.a1 == XENVER_get_features) {
            auto *fi = (struct xen_feature_info *)arg2;
            // The index is read before the answer is written; submaps other than 0 report no
            // features rather than an error.
            fi->submap = fi->submap_idx == 0 ? sim_features : 0;
            return 0;
        }
        return -ENOSYS;
    case __HYPERVISOR_memory_op:
        if (r.a1 == XENMEM_add_to_physmap) {
            auto *x = (struct xen_add_to_physmap *)arg2;
            if (!guest_dom(x->domid))
                return -EPERM;
            if (x->space == XENMAPSPACE_shared_info && x->idx == 0) {
                // Only the address is kept. The page belongs to the guest, and whatever it already
                // holds is left unchanged.
                shared = (struct shared_info *)__va((phys_addr_t)x->gpfn << PAGE_SHIFT);
                return 0;
            }
            return -EINVAL;
        }
        return -ENOSYS;
    case __HYPERVISOR_hvm_op: {
        auto *p = (struct xen_hvm_param *)arg2;
        // The operation is tested first, so the argument is read as a parameter structure only for
        // get and set.
        if ((r.a1 != HVMOP_set_param && r.a1 != HVMOP_get_param) || !guest_dom(p->domid) ||
            p->index >= HVM_NR_PARAMS)
            return r.a1 <= HVMOP_get_param ? -EINVAL : -ENOSYS;
        if (r.a1 == HVMOP_get_param) {
            p->value = params[p->index];
            return 0;
        }
        if (p->index == HVM_PARAM_CALLBACK_IRQ) {
            // The type sits in the top byte and the vector in the lowest: type 2 with vector 0xf3
            // is 0x02000000000000f3. Vectors below FIRST_EXTERNAL_VECTOR are refused because they
            // belong to CPU exceptions.
            u64 type = p->value >> HVM_CALLBACK_VIA_TYPE_SHIFT;
            if (sim_knobs.refuse_vector_cb || type != HVM_CALLBACK_VIA_TYPE_VECTOR ||
                (p->value & 0xff) < FIRST_EXTERNAL_VECTOR)
                return -EINVAL;
            callback_vector = (u8)(p->value & 0xff);
            // The host's gate ends the APIC interrupt it raises, then enters
            // the guest's upcall; marking the vector used keeps it.
            set_intr_gate(callback_vector, (const void *)hvsim_xen_callback_entry);
            set_bit(callback_vector, used_vectors);
        }
        // Reached only when the value was accepted, so a refused callback leaves the old parameter
        // in place.
        params[p->index] = p->value;
        return 0;
    }
    case __HYPERVISOR_event_channel_op:
        return evtchn_op((unsigned)r.a1, arg2);
    case __HYPERVISOR_event_channel_op_compat: {
        // The older calling form has a single argument: the command is the first part of the
        // structure and its operands follow in a union.
        auto *op = (struct evtchn_op *)r.a1;
        return evtchn_op(op->cmd, &op->u);
    }
    case __HYPERVISOR_grant_table_op:
        return gnttab_op((unsigned)r.a1, arg2, (unsigned)r.a3);
    case __HYPERVISOR_sched_op:
        if (r.a1 == SCHEDOP_yield)
            return 0;
        // Returns at once instead of waiting, since waiting here would hold sim_lock. To the guest
        // it looks like an early wake-up, after which it has to look at its ports again.
        if (r.a1 == SCHEDOP_poll)
            return 0;
        if (r.a1 == SCHEDOP_shutdown)
            return sched_shutdown_locked((const struct sched_shutdown *)arg2);
        return -ENOSYS;
    case __HYPERVISOR_console_io:
        // Reports the full length as written, so the guest does not retry; the text itself is
        // dropped.
        return r.a1 == CONSOLEIO_write ? (long)r.a2 : -ENOSYS;
    case __HYPERVISOR_physdev_op:
        return physdev_op((unsigned)r.a1, arg2);
    default:
        return -ENOSYS;
    }
}

PV_ABI void sim_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
    // Saved first because eax is both the requested leaf and an output that the calls below
    // overwrite.
    u32 leaf = *eax;
    if (leaf < sim_base || leaf > sim_base + 2) {
        prev_cpuid(eax, ebx, ecx, edx);
        // Bit 31 of leaf 1's ecx is the "running under a hypervisor" bit, which guests test before
        // looking at the hypervisor leaves.
        if (leaf == 1)
            *ecx |= 1u << 31;
        return;
    }
    *eax = *ebx = *ecx = *edx = 0;
    if (leaf == sim_base) {
        *eax = sim_base + 2;
        // Read in the order ebx, ecx, edx, the three registers spell the signature XenVMMXenVMM,
        // while eax carries the highest leaf.
        memcpy(ebx, "XenV", 4);
        memcpy(ecx, "MMXe", 4);
        memcpy(edx, "nVMM", 4);
    } else if (leaf == sim_base + 1) {
        *eax = (VERSION_MAJOR << 16) | VERSION_MINOR;
    } else {
        *eax = 1;
        *ebx = XEN_MSR_HYPERCALL;
    }
}

// Each slot: mov $n, %eax; int $HCALL_VECTOR; ret.
void fill_hypercall_page(void *page)
{
    u8 slot[XEN_HYPERCALL_SLOT];
    // Hypercall n is entered at n times the slot size, so the guest calls into the page at a
    // computed offset.
    for (unsigned n = 0; n < 4096 / XEN_HYPERCALL_SLOT; n++) {
        // The unused tail of a slot is filled with breakpoint instructions, so running past the
        // return traps instead of sliding into the next slot.
        memset(slot, 0xcc, sizeof(slot));
        slot[0] = 0xb8;
        // Copies the number in the machine's little-endian order: hypercall 32 gives b8 20 00 00
        // 00, then the int and the ret, 8 bytes in all.
        memcpy(&slot[1], &n, 4);
        slot[5] = 0xcd;
        slot[6] = HCALL_VECTOR;
        slot[7] = 0xc3;
        text_poke_early((char *)page + n * XEN_HYPERCALL_SLOT, slot, sizeof(slot));
    }
}

PV_ABI int sim_write_msr(unsigned int msr, unsigned int low, unsigned int high)
{
    if (msr != XEN_MSR_HYPERCALL)
        return prev_write_msr(msr, low, high);
    u64 pa = ((u64)high << 32) | low;
    if (pa & (PAGE_SIZE - 1))
        return -EINVAL;
    // Installed before the page is filled, so the first call through a slot already finds its
    // handler.
    set_intr_gate(HCALL_VECTOR, (const void *)hvsim_xen_trap_entry);
    set_bit(HCALL_VECTOR, used_vectors);
    fill_hypercall_page(__va(pa));
    return 0;
}

int parse_base(char *arg)
{
    unsigned int v;
    // Accepts only multiples of 0x100 in the hypervisor range, the steps at which guests look for
    // the signature: 0x40000100 passes, 0x40000180 does not. A refused value leaves the default
    // base.
    if (!arg || kstrtouint(arg, 0, &v) || v < 0x40000000 || v >= 0x40010000 || (v & 0xff))
        return -EINVAL;
    sim_base = v;
    return 0;
}
early_param("hvsim_xen_base", parse_base);

int parse_features(char *arg)
{
    unsigned int v;
    if (!arg || kstrtouint(arg, 0, &v))
        return -EINVAL;
    sim_features = v;
    return 0;
}
early_param("hvsim_xen_features", parse_features);

int __init sim_late(void)
{
    if (!installed)
        return 0;
    // Set up for every possible CPU, so a vCPU that comes online later finds its timer ready.
    for (int i = 0; i < NR_CPUS; i++) {
        hrtimer_init(&timers[i].timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        timers[i].timer.function = timer_fired;
        timers[i].timer.irqsafe = 1;
        timers[i].cpu = i;
    }
    for (auto &f : gnt_frames)
        f = (void *)get_zeroed_page(GFP_KERNEL);
    gnt_status = (void *)get_zeroed_page(GFP_KERNEL);
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    // Does nothing unless the guest has already mapped its shared-info page.
    write_time_records();
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    return 0;
}
core_initcall(sim_late);

} // namespace

void install()
{
    // A second call would save sim_cpuid and sim_write_msr as the previous operations, and each
    // would then call itself without end.
    if (installed)
        return;
    installed = true;
    for (auto &p : ports)
        p.remote = -1;
    prev_cpuid = pv_cpu_ops.cpuid;
    prev_write_msr = pv_cpu_ops.write_msr;
    pv_cpu_ops.cpuid = sim_cpuid;
    pv_cpu_ops.write_msr = sim_write_msr;
}

// Opens both ends in one step. The end is reserved first, with no peer, so no one else can take it
// between the two locked sections. Returns the guest's port and sets *remote only on success; when
// no port is free the end is released again.
int connect_remote(domid_t dom, notify_hook hook, void *arg, int *remote)
{
    int id = remote_alloc_unbound(dom, hook, arg);
    if (id < 0)
        return id;
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    evtchn_port_t p = alloc_port_locked(pstate::interdomain, 0);
    if (p) {
        ports[p].remote = id;
        ports[p].remote_dom = dom;
        remotes[id].peer = p;
    }
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    if (!p) {
        remote_close(id);
        return -ENOSPC;
    }
    *remote = id;
    return (int)p;
}

int remote_alloc_unbound(domid_t dom, notify_hook hook, void *arg)
{
    if (guest_dom(dom))
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    int id = -ENOSPC;
    // Id 0 stays unused: a remote port 0 is never valid.
    for (unsigned i = 1; i < SIM_REMOTES; i++) {
        if (!remotes[i].used) {
            remotes[i] = remote_end{ true, dom, 0, hook, arg };
            id = (int)i;
            break;
        }
    }
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    return id;
}

int remote_bind(domid_t dom, evtchn_port_t guest_port, notify_hook hook, void *arg)
{
    int id = remote_alloc_unbound(dom, hook, arg);
    if (id < 0)
        return id;
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    port_rec *p = port_at(guest_port);
    bool ok = p && p->state == pstate::unbound && p->remote_dom == dom;
    if (ok) {
        p->state = pstate::interdomain;
        p->remote = id;
        remotes[id].peer = guest_port;
    }
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    if (!ok) {
        remote_close(id);
        return -EINVAL;
    }
    return id;
}

int remote_notify(int remote)
{
    if (remote <= 0 || remote >= (int)SIM_REMOTES)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    int rc = -ENOTCONN;
    // An end stays in use after the guest closes its port, but its peer is 0 by then, which gives
    // -ENOTCONN.
    if (remotes[remote].used && remotes[remote].peer) {
        set_pending_locked(remotes[remote].peer);
        rc = 0;
    }
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    return rc;
}

void remote_close(int remote)
{
    if (remote <= 0 || remote >= (int)SIM_REMOTES)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    remote_end &r = remotes[remote];
    if (port_rec *p = port_at(r.peer); p && p->remote == remote) {
        p->state = pstate::unbound;
        p->remote = -1;
    }
    r = remote_end{};
    raw_spin_unlock_irqrestore(&sim_lock, flags);
}

evtchn_port_t remote_peer(int remote)
{
    return remote > 0 && remote < (int)SIM_REMOTES ? READ_ONCE(remotes[remote].peer) : 0;
}

void *map_guest_grant(domid_t dom, grant_ref_t ref, bool write)
{
    unsigned long flags;
    void *page = nullptr;
    raw_spin_lock_irqsave(&sim_lock, flags);
    guest_entry e;
    if (read_guest_entry(ref, e)) {
        u16 f = READ_ONCE(*e.flags);
        // The entry must permit access, name this domain and, for a write, not be read-only.
        if ((f & GTF_type_mask) == GTF_permit_access && e.domid == dom &&
            !(write && (f & GTF_readonly))) {
            u16 *busy = e.status ? e.status : e.flags;
            // The mark goes in before the flags are read a second time. A guest that revokes
            // clears the flags and then looks for marks, so at least one side notices the other.
            __atomic_fetch_or(busy, (u16)(write ? GTF_writing : GTF_reading), __ATOMIC_SEQ_CST);
            // Revoked between the read and the mark: refused.
            if ((READ_ONCE(*e.flags) & GTF_type_mask) != GTF_permit_access) {
                __atomic_fetch_and(busy, (u16) ~(GTF_writing | GTF_reading), __ATOMIC_SEQ_CST);
            } else if (e.frame < max_low_pfn) {
                page = __va((phys_addr_t)e.frame << PAGE_SHIFT);
            }
        }
    }
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    return page;
}

void release_guest_grant(domid_t, grant_ref_t ref, bool write)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    guest_entry e;
    if (read_guest_entry(ref, e)) {
        // Has to be the word that map_guest_grant marked, and only the bit for this kind of access
        // is cleared, so callers pass the same write value as when mapping.
        u16 *busy = e.status ? e.status : e.flags;
        __atomic_fetch_and(busy, (u16) ~(write ? GTF_writing : GTF_reading), __ATOMIC_SEQ_CST);
    }
    raw_spin_unlock_irqrestore(&sim_lock, flags);
}

int foreign_grant(domid_t dom, void *page, bool readonly)
{
    unsigned long flags;
    int ref = -ENOSPC;
    raw_spin_lock_irqsave(&sim_lock, flags);
    // Reference 0 is never given out, so a positive result is a reference and a negative one an
    // error.
    for (unsigned i = 1; i < FOREIGN_GRANTS; i++) {
        if (!foreigns[i].used) {
            foreigns[i] = foreign{ true, readonly, dom, page, 0 };
            ref = (int)i;
            break;
        }
    }
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    return ref;
}

int revoke_foreign_grant(domid_t dom, grant_ref_t ref)
{
    unsigned long flags;
    int rc = -EINVAL;
    raw_spin_lock_irqsave(&sim_lock, flags);
    if (ref < FOREIGN_GRANTS && foreigns[ref].used && foreigns[ref].dom == dom) {
        rc = foreigns[ref].maps ? -EBUSY : 0;
        if (!rc)
            foreigns[ref] = foreign{};
    }
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    return rc;
}

void set_hvm_param(unsigned int index, u64 value)
{
    if (index < HVM_NR_PARAMS)
        WRITE_ONCE(params[index], value);
}

u64 hvm_param(unsigned int index)
{
    return index < HVM_NR_PARAMS ? READ_ONCE(params[index]) : 0;
}

hcall_hook set_hypercall_hook(unsigned int nr, hcall_hook hook)
{
    if (nr >= NR_HYPERCALLS)
        return nullptr;
    // The previous hook is returned so that a test can put it back. The swap is atomic because
    // hypercall() reads the slot without a lock.
    return __atomic_exchange_n(&hooks[nr], hook, __ATOMIC_SEQ_CST);
}

knobs &config()
{
    // Hands out the live settings: a change applies from the next hypercall that looks at them.
    return sim_knobs;
}

unsigned long hypercalls(unsigned int nr)
{
    return nr < NR_HYPERCALLS ? READ_ONCE(hcall_counts[nr]) : 0;
}

unsigned long evtchn_ops(unsigned int cmd)
{
    return cmd < ARRAY_SIZE(evtchn_counts) ? READ_ONCE(evtchn_counts[cmd]) : 0;
}

unsigned long upcalls(int cpu)
{
    return cpu >= 0 && cpu < NR_CPUS ? READ_ONCE(upcall_counts[cpu]) : 0;
}

struct evtchn_fifo_control_block *control_block(int cpu)
{
    return cpu >= 0 && cpu < NR_CPUS ? control_blocks[cpu] : nullptr;
}

u32 *event_word(evtchn_port_t port)
{
    return word_of(port);
}

// ---- run state ----

// Each vCPU's run-state area in the guest (null: none registered).
struct vcpu_runstate_info *runstate_area[NR_CPUS];

long register_runstate(unsigned long vcpu, const struct vcpu_register_runstate_memory_area *a)
{
    if (vcpu >= NR_CPUS)
        return -ENOENT;
    auto *rs = (struct vcpu_runstate_info *)(unsigned long)a->addr.p;
    // A null address cancels the registration. Otherwise the record is filled before the pointer
    // is published, so steal_time never adds to an area that is not set up.
    if (rs) {
        memset(rs, 0, sizeof(*rs));
        rs->state = RUNSTATE_running;
        rs->state_entry_time = now_ns();
    }
    WRITE_ONCE(runstate_area[vcpu], rs);
    return 0;
}

void steal_time(int vcpu, u64 runnable_ns, u64 offline_ns)
{
    struct vcpu_runstate_info *rs = READ_ONCE(runstate_area[vcpu]);
    if (!rs)
        return;
    // The entry time changes with the record, so a reader sees the change.
    rs->time[RUNSTATE_runnable] += runnable_ns;
    rs->time[RUNSTATE_offline] += offline_ns;
    rs->state_entry_time = now_ns();
}

// ---- physical interrupts, save and restore ----

int raise_pirq(unsigned int pirq)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    int rc = -ENOTCONN;
    // Port 0 marks a PIRQ without a port, whether or not it is mapped, and the caller gets
    // -ENOTCONN.
    if (pirq < SIM_PIRQS && pirqs[pirq].port) {
        set_pending_locked(pirqs[pirq].port);
        rc = 0;
    }
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    return rc;
}

unsigned long pirq_eois(unsigned int pirq)
{
    return pirq < SIM_PIRQS ? READ_ONCE(pirqs[pirq].eois) : 0;
}

evtchn_port_t pirq_port(unsigned int pirq)
{
    return pirq < SIM_PIRQS ? READ_ONCE(pirqs[pirq].port) : 0;
}

bool pirq_mapped(unsigned int pirq)
{
    return pirq < SIM_PIRQS && READ_ONCE(pirqs[pirq].mapped);
}

void set_pirq_needs_eoi(bool on)
{
    WRITE_ONCE(pirq_needs_eoi_knob, on);
}

void set_suspend_answer(suspend_answer a)
{
    WRITE_ONCE(suspend_as_new_domain, a == suspend_answer::new_domain);
}

unsigned long suspends()
{
    return READ_ONCE(suspend_count);
}

int add_restore_hook(restore_hook h)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    int rc = -ENOSPC;
    for (auto &slot : restore_hooks)
        if (!slot) {
            slot = h;
            rc = 0;
            break;
        }
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    return rc;
}

void set_grant_busy(grant_ref_t ref, unsigned int times)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    // Replaces any earlier setting and restarts the count of busy answers at 0.
    busy = busy_grant{ ref, times, 0 };
    raw_spin_unlock_irqrestore(&sim_lock, flags);
}

unsigned long grant_busy_answers()
{
    return READ_ONCE(busy.answered);
}

bool shared_info_mapped()
{
    return READ_ONCE(shared) != nullptr;
}

u8 installed_callback_vector()
{
    return READ_ONCE(callback_vector);
}

bool port_open(evtchn_port_t port)
{
    return port && port < SIM_PORTS && READ_ONCE(ports[port].state) != pstate::free;
}

// The hypercall from the trap, with interrupts off.
long hypercall(const hcall_regs &r)
{
    if (r.nr >= NR_HYPERCALLS)
        return -ENOSYS;
    __atomic_fetch_add(&hcall_counts[r.nr], 1, __ATOMIC_RELAXED);
    // Runs without sim_lock, so a hook may use the functions that take it. Any value other than
    // PASS becomes the guest's result and skips the simulator.
    if (hcall_hook h = READ_ONCE(hooks[r.nr]); h) {
        long v = h(r);
        if (v != PASS)
            return v;
    }
    // Timers are started outside the lock.
    if (r.nr == __HYPERVISOR_vcpu_op || r.nr == __HYPERVISOR_set_timer_op) {
        int cpu = (int)smp_processor_id();
        if (r.nr == __HYPERVISOR_set_timer_op) {
            // The 64-bit time arrives in two registers, low half first: 5000000000 ns is a1 =
            // 0x2a05f200 and a2 = 1. Zero asks for the timer to be stopped.
            u64 t = ((u64)r.a2 << 32) | r.a1;
            if (!t) {
                hrtimer_try_to_cancel(&timers[cpu].timer);
                return 0;
            }
            return start_timer(cpu, t, false);
        }
        // Timers are pinned to the calling CPU, so a vCPU can set or stop only its own.
        if ((int)r.a2 != cpu && r.a1 != VCPUOP_is_up && r.a1 != VCPUOP_send_nmi &&
            r.a1 != VCPUOP_register_runstate_memory_area)
            return -EINVAL;
        switch (r.a1) {
        case VCPUOP_register_runstate_memory_area:
            return register_runstate(r.a2, (const struct vcpu_register_runstate_memory_area *)r.a3);
        case VCPUOP_set_singleshot_timer: {
            auto *s = (struct vcpu_set_singleshot_timer *)r.a3;
            return start_timer(cpu, s->timeout_abs_ns, s->flags & VCPU_SSHOTTMR_future);
        }
        case VCPUOP_stop_singleshot_timer:
            hrtimer_try_to_cancel(&timers[cpu].timer);
            return 0;
        case VCPUOP_stop_periodic_timer:
            // Succeeds because the simulator has no periodic timer that would need stopping.
            return 0;
        case VCPUOP_is_up:
            return r.a2 < NR_CPUS && cpu_online(r.a2);
        default:
            return -ENOSYS;
        }
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&sim_lock, flags);
    long v = dispatch(r);
    // Copied and cleared while the lock is held; after the unlock another CPU's send may already
    // be using the slot.
    auto n = deferred_notify;
    deferred_notify.hook = nullptr;
    raw_spin_unlock_irqrestore(&sim_lock, flags);
    if (n.hook)
        n.hook(n.remote, n.arg);
    return v;
}

} // namespace hvsim::xen

extern "C" void hvsim_xen_trap(struct pt_regs *regs, unsigned long)
{
    hvsim::xen::hcall_regs r = { regs->ax, regs->bx, regs->cx, regs->dx, regs->si, regs->di };
    // Written into the saved frame, so the result appears in eax when the trap returns to the
    // hypercall slot.
    regs->ax = (unsigned long)hvsim::xen::hypercall(r);
}

extern "C" void hvsim_xen_callback(struct pt_regs *regs, unsigned long)
{
    ack_APIC_irq();
    int cpu = (int)smp_processor_id();
    __atomic_fetch_add(&hvsim::xen::upcall_counts[cpu], 1, __ATOMIC_RELAXED);
    xen_evtchn_do_upcall(regs);
}
