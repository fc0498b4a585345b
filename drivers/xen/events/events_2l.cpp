// The 2-level event ABI: pending and mask bits in the shared-info page, a
// per-vCPU selector of the words that may hold pending ports, and a scan
// that starts after the last port it served so that none starves.
#define pr_fmt(fmt) "xen:events: " fmt
#include "events_internal.h"
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/irq.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/xen/xen.h>
#include <x86/irq_regs.h>
#include <x86/irqflags.h>
#include <x86/processor-flags.h>
#include <x86/ptrace.h>

namespace {

constexpr unsigned EVTCHN_2L_NR_CHANNELS = 32 * EVTCHN_2L_NR_WORDS;
// The scan splits a port by this width while the bit operations index arrays of unsigned long, so
// the two widths must agree. Port 70 is word 2, bit 6.
constexpr unsigned BITS_PER_EVTCHN_WORD = 32;

} // namespace

extern "C" {

// The ports each vCPU serves. A port that is pending but clear in this vCPU's mask is skipped by
// its scan and left to the vCPU it is bound to.
DEFINE_PER_CPU(unsigned long[EVTCHN_2L_NR_WORDS], cpu_evtchn_mask);
// Where the next scan starts, kept with current_bit_idx: the position just after the last port
// served on this CPU.
DEFINE_PER_CPU(unsigned int, current_word_idx);
DEFINE_PER_CPU(unsigned int, current_bit_idx);

} // extern "C"

namespace {

unsigned evtchn_2l_max_channels(void)
{
    return EVTCHN_2L_NR_CHANNELS;
}

// info->cpu must still name the old vCPU here; bind_evtchn_to_cpu updates it afterwards. Clearing
// before setting leaves the bit set when old and new are the same.
void evtchn_2l_bind_to_cpu(struct irq_info *info, unsigned cpu)
{
    clear_bit(info->evtchn, per_cpu(cpu_evtchn_mask, info->cpu));
    set_bit(info->evtchn, per_cpu(cpu_evtchn_mask, cpu));
}

void evtchn_2l_clear_pending(unsigned port)
{
    // The sync_ operations are atomic against the hypervisor too, which changes the same page from
    // other physical CPUs.
    sync_clear_bit(port, HYPERVISOR_shared_info->evtchn_pending);
}

void evtchn_2l_set_pending(unsigned port)
{
    sync_set_bit(port, HYPERVISOR_shared_info->evtchn_pending);
}

bool evtchn_2l_is_pending(unsigned port)
{
    return sync_test_bit(port, HYPERVISOR_shared_info->evtchn_pending);
}

// Hands back the earlier mask state, so that a caller can mask for a while and unmask only what it
// masked itself.
bool evtchn_2l_test_and_set_mask(unsigned port)
{
    return sync_test_and_set_bit(port, HYPERVISOR_shared_info->evtchn_mask);
}

void evtchn_2l_mask(unsigned port)
{
    sync_set_bit(port, HYPERVISOR_shared_info->evtchn_mask);
}

// Needs interrupts off, since it works on this vCPU's own selector and upcall flag. A port bound
// to another vCPU goes through the hypercall, because that vCPU's flags are out of reach here.
void evtchn_2l_unmask(unsigned port)
{
    struct shared_info *s = HYPERVISOR_shared_info;
    unsigned int cpu = get_cpu();
    bool do_hypercall = false;
    BUG_ON(!irqs_disabled());
    if (unlikely(cpu != cpu_from_evtchn(port))) {
        do_hypercall = true;
    } else {
        // Clear first, then look: an event that arrives between the two is
        // seen here instead of lost.
        sync_clear_bit(port, s->evtchn_mask);
        bool evtchn_pending = sync_test_bit(port, s->evtchn_pending);
        // An HVM guest needs the hypervisor to inject the upcall. The port is masked again first
        // because the unmask hypercall raises an event only for a port it finds masked.
        if (unlikely(evtchn_pending && xen_hvm_domain())) {
            sync_set_bit(port, s->evtchn_mask);
            do_hypercall = true;
        }
        if (evtchn_pending && !do_hypercall) {
            struct vcpu_info *vcpu_info = __this_cpu_read(xen_vcpu);
            // Does by hand what the hypervisor does on delivery: mark the word in the selector,
            // then raise the upcall flag. A selector bit already set means the word is already due
            // for a scan.
            if (!sync_test_and_set_bit(port / BITS_PER_EVTCHN_WORD,
                                       &vcpu_info->evtchn_pending_sel))
                vcpu_info->evtchn_upcall_pending = 1;
        }
    }
    put_cpu();
    if (do_hypercall) {
        struct evtchn_unmask unmask = { .port = port };
        (void)HYPERVISOR_event_channel_op(EVTCHNOP_unmask, &unmask);
    }
}

// A port counts as active when it is pending, bound to this vCPU and not globally masked.
unsigned long active_evtchns(unsigned int cpu, struct shared_info *sh, unsigned int idx)
{
    return sh->evtchn_pending[idx] & per_cpu(cpu_evtchn_mask, cpu)[idx] & ~sh->evtchn_mask[idx];
}

// The lowest set bit at or above `from`, or 32 when none.
unsigned first_bit_from(unsigned long word, unsigned from)
{
    if (from >= BITS_PER_EVTCHN_WORD)
        return BITS_PER_EVTCHN_WORD;
    // Drops the bits below `from`; the check above keeps the shift under 32. With bits 1 and 4 set
    // and `from` 2, the result is 4.
    word &= ~0UL << from;
    return word ? (unsigned)__builtin_ctzl(word) : BITS_PER_EVTCHN_WORD;
}

// Serves the timer, then each word named in the selector, starting after the last port served and
// wrapping round. A busy low port therefore cannot keep higher ones waiting.
void evtchn_2l_handle_events(unsigned cpu)
{
    struct shared_info *s = HYPERVISOR_shared_info;
    struct vcpu_info *vcpu_info = __this_cpu_read(xen_vcpu);

    // The timer first, wherever the scan would start.
    int irq = irq_from_virq(cpu, VIRQ_TIMER);
    if (irq != -1) {
        unsigned port = evtchn_from_irq((unsigned)irq);
        // Port 0 means that the timer VIRQ has no port on this CPU.
        if (port && port < EVTCHN_2L_NR_CHANNELS &&
            (active_evtchns(cpu, s, port / BITS_PER_EVTCHN_WORD) &
             (1UL << (port % BITS_PER_EVTCHN_WORD))))
            generic_handle_port(port);
    }

    // The selector is taken and cleared before the pending bits are read. An event arriving later
    // sets its selector bit again and is found by the next scan, not lost.
    unsigned long pending_words = xchg(&vcpu_info->evtchn_pending_sel, 0UL);
    unsigned start_word_idx = __this_cpu_read(current_word_idx);
    unsigned start_bit_idx = __this_cpu_read(current_bit_idx);
    unsigned word_idx = start_word_idx;
    // The counter tells the first visit to the start word from a later one; only the first visit
    // begins in the middle of the word.
    for (unsigned i = 0; pending_words != 0; i++) {
        // Looks at the words from word_idx upwards; when none is left there, the search wraps to
        // word 0.
        unsigned long words = pending_words & (~0UL << word_idx);
        if (words == 0) {
            word_idx = 0;
            continue;
        }
        word_idx = (unsigned)__builtin_ctzl(words);
        unsigned long pending_bits = active_evtchns(cpu, s, word_idx);
        unsigned bit_idx = 0;
        // After port 70 was served the stored position is word 2, bit 7. Word 2 is then scanned
        // from bit 7, and once more from bit 0 after the other words, which covers bits 0 to 6.
        if (word_idx == start_word_idx && i == 0)
            bit_idx = start_bit_idx;
        do {
            bit_idx = first_bit_from(pending_bits, bit_idx);
            if (bit_idx == BITS_PER_EVTCHN_WORD)
                break;
            unsigned port = word_idx * BITS_PER_EVTCHN_WORD + bit_idx;
            generic_handle_port(port);
            // Bit 31 wraps to 0, which ends the loop and moves the stored position to the next
            // word.
            bit_idx = (bit_idx + 1) % BITS_PER_EVTCHN_WORD;
            __this_cpu_write(current_bit_idx, bit_idx);
            __this_cpu_write(current_word_idx,
                             bit_idx ? word_idx : (word_idx + 1) % EVTCHN_2L_NR_WORDS);
        } while (bit_idx != 0);
        // The start word's lower part is served on a later round.
        if (word_idx != start_word_idx || i != 0)
            pending_words &= ~(1UL << word_idx);
        word_idx = (word_idx + 1) % EVTCHN_2L_NR_WORDS;
    }
}

} // namespace

extern "C" {

// The null setup and resume are allowed: the common code tests both before calling them.
extern const struct evtchn_ops evtchn_ops_2l = {
    .max_channels = evtchn_2l_max_channels,
    .nr_channels = evtchn_2l_max_channels,
    .setup = nullptr,
    .bind_to_cpu = evtchn_2l_bind_to_cpu,
    .clear_pending = evtchn_2l_clear_pending,
    .set_pending = evtchn_2l_set_pending,
    .is_pending = evtchn_2l_is_pending,
    .test_and_set_mask = evtchn_2l_test_and_set_mask,
    .mask = evtchn_2l_mask,
    .unmask = evtchn_2l_unmask,
    .handle_events = evtchn_2l_handle_events,
    .resume = nullptr,
};

} // extern "C"

namespace {

// Keeps the dumps of several CPUs from mixing in the log.
DEFINE_RAW_SPINLOCK(debug_lock);

// Prints from the highest word down, so the highest ports come first, and breaks the line after
// each word whose index is a multiple of 8. Either filter may be null.
void dump_words(const char *title, const unsigned long *w, const unsigned long *and1,
                const unsigned long *andnot)
{
    printk("%s", title);
    for (int i = EVTCHN_2L_NR_WORDS - 1; i >= 0; i--) {
        unsigned long v = w[i];
        if (and1)
            v &= and1[i];
        if (andnot)
            v &= ~andnot[i];
        printk("%0*lx%s", (int)(sizeof(unsigned long) * 2), v, i % 8 == 0 ? "\n   " : " ");
    }
}

} // namespace

extern "C" {

bool evtchn_2l_port_active(unsigned int port, unsigned int cpu)
{
    // Checked before the port is turned into a word index, which would otherwise run past the
    // arrays.
    if (port >= EVTCHN_2L_NR_CHANNELS)
        return false;
    return active_evtchns(cpu, HYPERVISOR_shared_info, port / BITS_PER_EVTCHN_WORD) &
           (1UL << (port % BITS_PER_EVTCHN_WORD));
}

const struct evtchn_ops *xen_evtchn_ops_2l(void)
{
    return &evtchn_ops_2l;
}

void xen_evtchn_2l_init(void)
{
    pr_info("Using 2-level ABI\n");
    evtchn_ops = &evtchn_ops_2l;
}

irqreturn_t xen_debug_interrupt(int, void *)
{
    struct shared_info *sh = HYPERVISOR_shared_info;
    int cpu = smp_processor_id();
    unsigned long *cpu_evtchn = per_cpu(cpu_evtchn_mask, cpu);
    struct pt_regs *regs = get_irq_regs();
    unsigned long flags;
    raw_spin_lock_irqsave(&debug_lock, flags);
    printk("\nvcpu %d\n  ", cpu);
    int i;
    for_each_online_cpu(i) {
        struct vcpu_info *v = per_cpu(xen_vcpu, i);
        if (!v)
            continue;
        int masked = v->evtchn_upcall_mask;
        // For this CPU the state of the interrupted code is wanted, so it is read from the saved
        // flags: a clear interrupt flag prints as masked=1.
        if (i == cpu && regs)
            masked = !(regs->flags & X86_EFLAGS_IF);
        printk("%d: masked=%d pending=%d event_sel %0*lx\n  ", i, masked,
               v->evtchn_upcall_pending, (int)(sizeof(v->evtchn_pending_sel) * 2),
               v->evtchn_pending_sel);
    }
    dump_words("\npending:\n   ", sh->evtchn_pending, nullptr, nullptr);
    dump_words("\nglobal mask:\n   ", sh->evtchn_mask, nullptr, nullptr);
    dump_words("\nglobally unmasked:\n   ", sh->evtchn_pending, nullptr, sh->evtchn_mask);
    printk("\nlocal cpu%d mask:\n   ", cpu);
    dump_words("", cpu_evtchn, nullptr, nullptr);
    // The same three-way test as active_evtchns, for all words at once.
    dump_words("\nlocally unmasked:\n   ", cpu_evtchn, sh->evtchn_pending, sh->evtchn_mask);
    printk("\npending list:\n");
    struct vcpu_info *v = per_cpu(xen_vcpu, cpu);
    for (unsigned port = 0; port < EVTCHN_2L_NR_CHANNELS; port++) {
        if (!sync_test_bit(port, sh->evtchn_pending))
            continue;
        int word_idx = (int)(port / BITS_PER_EVTCHN_WORD);
        // "l2-clear" marks a pending port whose word is not in this vCPU's selector, so a scan
        // would not look at it.
        printk("  %d: event %d -> irq %d%s%s%s\n", cpu_from_evtchn(port), port,
               get_evtchn_to_irq(port),
               v && !(v->evtchn_pending_sel & (1UL << word_idx)) ? " l2-clear" : "",
               sync_test_bit(port, sh->evtchn_mask) ? " globally-masked" : "",
               sync_test_bit(port, cpu_evtchn) ? "" : " locally-masked");
    }
    raw_spin_unlock_irqrestore(&debug_lock, flags);
    return IRQ_HANDLED;
}

} // extern "C"
