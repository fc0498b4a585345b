#pragma once
// The simulator's Xen mode ("hvsim=xen", test image only): what the tests
// and the in-kernel stand-ins for other domains (a xenstore server, device
// back ends) ask of it as the hypervisor.
//
// Hypercalls: writing the hypercall page's address to the MSR that CPUID
// base+2 names fills each 32-byte slot n with "mov $n, %eax; int $0x82;
// ret". Vector 0x82 is the simulator's own interrupt gate: its dispatcher
// runs with interrupts off, reads the arguments from the saved EBX..EDI and
// puts the result in the saved EAX.
//
// Other domains: the guest is domain GUEST_DOMID (it calls itself
// DOMID_SELF); a stand-in of another domain (for example the store in
// domain 0) owns "remote" event-channel ends and grant entries kept by
// the simulator. Hooks run inside the dispatcher or the event delivery,
// with interrupts off: they may only take raw spinlocks, set flags, queue
// work or raise events.
#include <tovra/types.h>
#include <tovra/xen/interface/event_channel.h>
#include <tovra/xen/interface/xen.h>

namespace hvsim::xen {

constexpr domid_t GUEST_DOMID = 1;
constexpr unsigned int HCALL_VECTOR = 0x82;

// ---- event channels towards stand-ins of other domains ----

// Called when the guest sends on the guest port connected to remote end
// `remote`; `arg` is what the stand-in gave when it created the end.
using notify_hook = void (*)(int remote, void *arg);

// A guest port already connected to a new remote end of domain `dom` (as
// the store's and the console's ports of an HVM domain are); the guest
// binds it with bind_evtchn_to_irqhandler. Returns the guest port (> 0)
// and the remote end's id in *remote, or a negative error.
int connect_remote(domid_t dom, notify_hook hook, void *arg, int *remote);
// A remote end of domain `dom` left unbound towards the guest; the guest
// connects to it with EVTCHNOP_bind_interdomain(dom, remote port). Returns
// the remote port number (the id), or a negative error.
int remote_alloc_unbound(domid_t dom, notify_hook hook, void *arg);
// The stand-in binds to a guest port the guest allocated unbound for
// `dom` (EVTCHNOP_alloc_unbound). Returns the remote end's id or -EINVAL
// when that port is not unbound for `dom`.
int remote_bind(domid_t dom, evtchn_port_t guest_port, notify_hook hook, void *arg);
// Raises the event on the guest port connected to `remote` (0, or -ENOTCONN
// while nothing is connected).
int remote_notify(int remote);
// Closes a remote end; its guest port then reads as unbound.
void remote_close(int remote);
// The guest port a remote end is connected to (0: none).
evtchn_port_t remote_peer(int remote);

// ---- grants ----

// The kernel address of the guest frame that grant `ref` of the guest's
// table gives to domain `dom`, checked as the hypervisor would (type,
// domain, read-only against `write`, reference within the table); marks it
// mapped until release_guest_grant. Null when refused.
void *map_guest_grant(domid_t dom, grant_ref_t ref, bool write);
void release_guest_grant(domid_t dom, grant_ref_t ref, bool write);
// A grant of a page of the stand-in of domain `dom` to the guest, which
// maps it with GNTTABOP_map_grant_ref(dom, ref). Returns the reference or
// a negative error; revoke_foreign_grant fails with -EBUSY while mapped.
int foreign_grant(domid_t dom, void *page, bool readonly);
int revoke_foreign_grant(domid_t dom, grant_ref_t ref);

// ---- HVM parameters and extensions ----

// Parameters the guest reads with HVMOP_get_param.
void set_hvm_param(unsigned int index, u64 value);
u64 hvm_param(unsigned int index);

// The saved registers of one hypercall.
struct hcall_regs {
    unsigned long nr, a1, a2, a3, a4, a5;
};
// A hook for hypercall nr runs before the built-in handling; it returns
// PASS to let the built-in run, anything else is the result.
constexpr long PASS = (long)0x80000000L;
using hcall_hook = long (*)(const hcall_regs &r);
// Installs (or with nullptr removes) the hook of nr; returns the old one.
hcall_hook set_hypercall_hook(unsigned int nr, hcall_hook hook);

// ---- run state ----

// Plays the host keeping vCPU `vcpu` from running: adds to the runnable and
// offline times of the run-state area the guest registered (nothing when
// none is). On that vCPU with interrupts off, as the host would write it
// while the vCPU does not run.
void steal_time(int vcpu, u64 runnable_ns, u64 offline_ns);

// ---- what the tests set and read ----

struct knobs {
    bool refuse_fifo;        // EVTCHNOP_init_control answers -ENOSYS
    bool refuse_vector_cb;   // the callback parameter cannot be set
    bool gnttab_v2;          // set_version answers version 2
    // When non-zero, the next bind answers this port instead of the one
    // it allocated (a hypervisor handing out a port the ABI cannot hold).
    evtchn_port_t bogus_port;
    bool refuse_pirq_map;    // PHYSDEVOP_map_pirq answers -ENOSPC
};
knobs &config();
// "hvsim=xen" calls this early in start-up.
void install();
// Hypercalls issued, by number (all CPUs).
unsigned long hypercalls(unsigned int nr);
// Event-channel commands issued, by command.
unsigned long evtchn_ops(unsigned int cmd);
// Upcalls delivered through the callback vector, per CPU.
unsigned long upcalls(int cpu);
// What the guest registered: a CPU's FIFO control block, a port's event
// word (null when its page is not registered).
struct evtchn_fifo_control_block *control_block(int cpu);
u32 *event_word(evtchn_port_t port);

// ---- physical interrupts ----
// PHYSDEVOP_map_pirq (GSI or MSI), unmap_pirq, get_free_pirq,
// irq_status_query and eoi, and EVTCHNOP_bind_pirq, for PIRQs 1..63.

// Raises the PIRQ on the port it is bound to (-ENOTCONN when unbound).
int raise_pirq(unsigned int pirq);
// PHYSDEVOP_eoi calls for the PIRQ since it was mapped.
unsigned long pirq_eois(unsigned int pirq);
// The port the PIRQ is bound to (0: none); whether it is mapped.
evtchn_port_t pirq_port(unsigned int pirq);
bool pirq_mapped(unsigned int pirq);
// Whether irq_status_query says a PIRQ needs an explicit EOI.
void set_pirq_needs_eoi(bool on);

// ---- busy grants ----
// Maps of the foreign grant `ref` and copies from it answer GNTST_eagain
// the next `times` times; grant_busy_answers counts those answers.
void set_grant_busy(grant_ref_t ref, unsigned int times);
unsigned long grant_busy_answers();

// ---- save and restore ----
// SCHEDOP_shutdown with reason suspend: "cancel" answers 1 and changes
// nothing; "new_domain" answers 0 after the domain became a new one
// (ports other than the store's and the console's closed, PIRQ routes,
// FIFO registrations, the shared-info page, the callback parameter and the
// grant table's set-up gone). The default is cancel.
enum class suspend_answer : u8 { cancel, new_domain };
void set_suspend_answer(suspend_answer a);
unsigned long suspends();
// Runs inside the hypercall at a new-domain answer, with interrupts off and
// the simulator's lock held: it may only set flags. At most four.
using restore_hook = void (*)();
int add_restore_hook(restore_hook h);
bool shared_info_mapped();
u8 installed_callback_vector();
bool port_open(evtchn_port_t port);

} // namespace hvsim::xen
