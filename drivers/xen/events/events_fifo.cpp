// The FIFO event ABI: one event word per port in pages the guest hands
// over, per-vCPU queues of 16 priorities linked by the hypervisor through
// the words, and a control block per vCPU with the queues' heads.
//
// Heads and links are written by the hypervisor: a port that lies past
// the registered pages ends its queue instead of being followed.
#define pr_fmt(fmt) "xen:events: " fmt
#include "events_internal.h"
#include <tovra/bug.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/xen/xen.h>
#include <x86/irqflags.h>
#include <x86/page.h>

namespace {

// Implements the evtchn_ops table for the FIFO ABI. xen_evtchn_fifo_init registers a control block
// for the calling CPU, installs the table and adds a notifier that prepares other CPUs as they
// come up. Setup grows event_array page by page and publishes the size in event_array_pages, which
// port operations and the queue walk check before touching a word. Event handling enters at
// evtchn_fifo_handle_events, which collects ready bits and lets consume_one_event unlink and
// dispatch one port at a time. After a resume, control blocks are registered again and the array
// regrows from zero.
constexpr unsigned EVENT_WORDS_PER_PAGE = PAGE_SIZE / sizeof(event_word_t);
// 131072 ports at 1024 four-byte words per 4 KiB page make 128 pages.
constexpr unsigned MAX_EVENT_ARRAY_PAGES = EVTCHN_FIFO_NR_CHANNELS / EVENT_WORDS_PER_PAGE;
static_assert(MAX_EVENT_ARRAY_PAGES == 128);

struct evtchn_fifo_queue {
    // Next port to serve per priority; 0 means the control block's head must be read instead.
    u32 head[EVTCHN_FIFO_MAX_QUEUES];
};

} // namespace

extern "C" {

DEFINE_PER_CPU(struct evtchn_fifo_control_block *, cpu_control_block);
DEFINE_PER_CPU(struct evtchn_fifo_queue, cpu_queue);

// Filled from index 0 without gaps. Entries at or past event_array_pages can hold pages that are
// not registered, such as those kept over a resume.
event_word_t *event_array[MAX_EVENT_ARRAY_PAGES];
unsigned event_array_pages;

} // extern "C"

namespace {

constexpr u32 BM(unsigned bit) { return 1u << bit; }

unsigned xen_virt_to_gfn(const void *v)
{
    return (unsigned)(__pa(v) >> PAGE_SHIFT);
}

// Port 2050 is word 2 of page 2. There is no range check here, so port_has_word must have accepted
// the port first.
event_word_t *event_word_from_port(unsigned port)
{
    unsigned i = port / EVENT_WORDS_PER_PAGE;
    return event_array[i] + port % EVENT_WORDS_PER_PAGE;
}

bool port_has_word(unsigned port)
{
    return port < READ_ONCE(event_array_pages) * EVENT_WORDS_PER_PAGE;
}

unsigned evtchn_fifo_max_channels(void)
{
    return EVTCHN_FIFO_NR_CHANNELS;
}

unsigned evtchn_fifo_nr_channels(void)
{
    return event_array_pages * EVENT_WORDS_PER_PAGE;
}

void init_array_page(event_word_t *array_page)
{
    // Words start masked, so a new port delivers nothing until it is unmasked. On a kept page this
    // also wipes the state from before the resume.
    for (unsigned i = 0; i < EVENT_WORDS_PER_PAGE; i++)
        array_page[i] = BM(EVTCHN_FIFO_MASKED);
}

void free_unused_array_pages(void)
{
    // Pages below the count belong to the hypervisor's view and stay. The array has no gaps, so
    // the first null entry ends the search.
    for (unsigned i = event_array_pages; i < MAX_EVENT_ARRAY_PAGES; i++) {
        if (!event_array[i])
            break;
        free_page((unsigned long)event_array[i]);
        event_array[i] = nullptr;
    }
}

int evtchn_fifo_setup(struct irq_info *info)
{
    unsigned port = info->evtchn;
    // Port 1023 needs one page, port 1024 needs two.
    unsigned new_array_pages = port / EVENT_WORDS_PER_PAGE + 1;
    int ret = -ENOMEM;
    if (new_array_pages > MAX_EVENT_ARRAY_PAGES)
        return -EINVAL;
    while (event_array_pages < new_array_pages) {
        void *array_page = event_array[event_array_pages];
        // A page kept from before a resume is registered again.
        if (!array_page) {
            array_page = (void *)get_zeroed_page(GFP_KERNEL);
            if (!array_page)
                goto error;
            // Stored before registration, so that the error path finds the page and frees it if
            // the hypercall fails.
            event_array[event_array_pages] = (event_word_t *)array_page;
        }
        init_array_page((event_word_t *)array_page);
        struct evtchn_expand_array expand_array = { .array_gfn = xen_virt_to_gfn(array_page) };
        ret = HYPERVISOR_event_channel_op(EVTCHNOP_expand_array, &expand_array);
        if (ret < 0)
            goto error;
        // Raised only once the hypervisor has accepted the page; until then port_has_word turns
        // its ports away.
        WRITE_ONCE(event_array_pages, event_array_pages + 1);
    }
    return 0;
error:
    // Without a first page no port has a word, so that case is fatal. Otherwise the pages already
    // registered stay in use.
    if (event_array_pages == 0)
        panic("xen: unable to expand event array with initial page (%d)\n", ret);
    else
        pr_err("unable to expand event array (%d)\n", ret);
    free_unused_array_pages();
    return ret;
}

void evtchn_fifo_bind_to_cpu(struct irq_info *, unsigned)
{
}

// Operations on a port without a word (never registered) do nothing.
void evtchn_fifo_clear_pending(unsigned port)
{
    if (port_has_word(port))
        __atomic_fetch_and(event_word_from_port(port), ~BM(EVTCHN_FIFO_PENDING), __ATOMIC_SEQ_CST);
}

void evtchn_fifo_set_pending(unsigned port)
{
    if (port_has_word(port))
        __atomic_fetch_or(event_word_from_port(port), BM(EVTCHN_FIFO_PENDING), __ATOMIC_SEQ_CST);
}

bool evtchn_fifo_is_pending(unsigned port)
{
    return port_has_word(port) &&
           (__atomic_load_n(event_word_from_port(port), __ATOMIC_SEQ_CST) & BM(EVTCHN_FIFO_PENDING));
}

bool evtchn_fifo_test_and_set_mask(unsigned port)
{
    // A port without a word counts as already masked.
    if (!port_has_word(port))
        return true;
    return __atomic_fetch_or(event_word_from_port(port), BM(EVTCHN_FIFO_MASKED), __ATOMIC_SEQ_CST) &
           BM(EVTCHN_FIFO_MASKED);
}

void evtchn_fifo_mask(unsigned port)
{
    if (port_has_word(port))
        __atomic_fetch_or(event_word_from_port(port), BM(EVTCHN_FIFO_MASKED), __ATOMIC_SEQ_CST);
}

// Clears the mask only while the hypervisor is not busy with the word.
void clear_masked(volatile event_word_t *word)
{
    // The expected value has BUSY cleared, so the exchange fails and retries for as long as the
    // hypervisor holds that bit. PENDING|MASKED|BUSY is retried until BUSY drops, then becomes
    // PENDING.
    event_word_t old = *word & ~BM(EVTCHN_FIFO_BUSY);
    event_word_t expected = old;
    while (!__atomic_compare_exchange_n(word, &expected, old & ~BM(EVTCHN_FIFO_MASKED), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        old = expected & ~BM(EVTCHN_FIFO_BUSY);
        expected = old;
    }
}

void evtchn_fifo_unmask(unsigned port)
{
    BUG_ON(!irqs_disabled());
    if (!port_has_word(port))
        return;
    event_word_t *word = event_word_from_port(port);
    clear_masked(word);
    // An event that arrived under the mask is pending but not queued. Clearing the bit does not
    // queue it, so the hypervisor is asked to.
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) & BM(EVTCHN_FIFO_PENDING)) {
        struct evtchn_unmask unmask = { .port = port };
        (void)HYPERVISOR_event_channel_op(EVTCHNOP_unmask, &unmask);
    }
}

u32 clear_linked(volatile event_word_t *word)
{
    event_word_t w = *word, n;
    // A failed exchange reloads w, so bits the hypervisor changed meanwhile are kept in the next
    // attempt.
    do {
        n = w & ~(BM(EVTCHN_FIFO_LINKED) | EVTCHN_FIFO_LINK_MASK);
    } while (!__atomic_compare_exchange_n(word, &w, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return w & EVTCHN_FIFO_LINK_MASK;
}

void consume_one_event(unsigned cpu, struct evtchn_fifo_control_block *control_block,
                       unsigned priority, unsigned long *ready)
{
    struct evtchn_fifo_queue *q = &per_cpu(cpu_queue, cpu);
    u32 head = q->head[priority];
    if (head == 0) {
        // Keeps the read of the head after the exchange that fetched the ready bits.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        head = READ_ONCE(control_block->head[priority]);
    }
    unsigned port = head;
    if (port == 0 || !port_has_word(port)) {
        // A head past the array (or none) ends the queue.
        *ready &= ~(1UL << priority);
        q->head[priority] = 0;
        return;
    }
    event_word_t *word = event_word_from_port(port);
    // Unlinked before dispatch, so an event raised while the handler runs can queue the port
    // again.
    head = clear_linked(word);
    if (head == 0)
        *ready &= ~(1UL << priority);
    event_word_t w = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    // A masked port leaves the queue still pending; evtchn_fifo_unmask raises it again later.
    if ((w & BM(EVTCHN_FIFO_PENDING)) && !(w & BM(EVTCHN_FIFO_MASKED)))
        generic_handle_port(port);
    // With 5 linked to 9, the first call serves 5 and saves 9; the second serves 9, finds no link,
    // saves 0 and has dropped the ready bit.
    q->head[priority] = head;
}

void evtchn_fifo_handle_events(unsigned cpu)
{
    struct evtchn_fifo_control_block *control_block = per_cpu(cpu_control_block, cpu);
    if (!control_block)
        return;
    // Reading and zeroing in one step loses no bit that the hypervisor sets concurrently.
    unsigned long ready = xchg(&control_block->ready, 0u);
    // Only the 16 queues there are.
    ready &= (1UL << EVTCHN_FIFO_MAX_QUEUES) - 1;
    while (ready) {
        // The lowest bit goes first: ready 0x28 serves queue 3 before queue 5.
        unsigned q = (unsigned)__builtin_ctzl(ready);
        consume_one_event(cpu, control_block, q, &ready);
        // Merged after each event, so a newly ready lower-numbered queue overtakes the rest.
        ready |= xchg(&control_block->ready, 0u) & ((1UL << EVTCHN_FIFO_MAX_QUEUES) - 1);
    }
}

void evtchn_fifo_resume(void)
{
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        void *control_block = per_cpu(cpu_control_block, cpu);
        if (!control_block)
            continue;
        // An offline CPU gets a fresh block when it comes up.
        if (!cpu_online(cpu)) {
            free_page((unsigned long)control_block);
            // The null pointer is what makes the CPU notifier allocate a new block.
            per_cpu(cpu_control_block, cpu) = nullptr;
            continue;
        }
        struct evtchn_init_control init_control = {};
        init_control.control_gfn = xen_virt_to_gfn(control_block);
        init_control.offset = 0;
        init_control.vcpu = cpu;
        if (HYPERVISOR_event_channel_op(EVTCHNOP_init_control, &init_control) < 0)
            BUG();
    }
    // The array grows again as ports are bound, reusing the kept pages.
    event_array_pages = 0;
}

} // namespace

extern "C" {

extern const struct evtchn_ops evtchn_ops_fifo = {
    .max_channels = evtchn_fifo_max_channels,
    .nr_channels = evtchn_fifo_nr_channels,
    .setup = evtchn_fifo_setup,
    .bind_to_cpu = evtchn_fifo_bind_to_cpu,
    .clear_pending = evtchn_fifo_clear_pending,
    .set_pending = evtchn_fifo_set_pending,
    .is_pending = evtchn_fifo_is_pending,
    .test_and_set_mask = evtchn_fifo_test_and_set_mask,
    .mask = evtchn_fifo_mask,
    .unmask = evtchn_fifo_unmask,
    .handle_events = evtchn_fifo_handle_events,
    .resume = evtchn_fifo_resume,
};

static int evtchn_fifo_init_control_block(unsigned cpu, gfp_t gfp)
{
    void *control_block = (void *)get_zeroed_page(gfp);
    if (!control_block)
        return -ENOMEM;
    struct evtchn_init_control init_control = {};
    init_control.control_gfn = xen_virt_to_gfn(control_block);
    init_control.offset = 0;
    init_control.vcpu = cpu;
    int ret = HYPERVISOR_event_channel_op(EVTCHNOP_init_control, &init_control);
    if (ret < 0) {
        free_page((unsigned long)control_block);
        return ret;
    }
    // Published only after registration succeeds; evtchn_fifo_handle_events returns at once while
    // this is null.
    per_cpu(cpu_control_block, cpu) = (struct evtchn_fifo_control_block *)control_block;
    return 0;
}

} // extern "C"

namespace {

int evtchn_fifo_cpu_notification(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned cpu = (unsigned)(long)hcpu;
    int ret = 0;
    // Masking CPU_TASKS_FROZEN treats a CPU brought up during suspend or resume like any other. A
    // CPU that still has its block keeps it.
    if ((action & ~CPU_TASKS_FROZEN) == CPU_UP_PREPARE && !per_cpu(cpu_control_block, cpu))
        ret = evtchn_fifo_init_control_block(cpu, GFP_KERNEL);
    return notifier_from_errno(ret);
}

struct notifier_block evtchn_fifo_cpu_notifier = {
    .notifier_call = evtchn_fifo_cpu_notification,
    .next = nullptr,
    .priority = 0,
};

} // namespace

extern "C" int xen_evtchn_fifo_init(void)
{
    unsigned cpu = get_cpu();
    // Preemption is off here: the boot CPU's block cannot wait for memory.
    int ret = evtchn_fifo_init_control_block(cpu, GFP_ATOMIC);
    if (ret < 0)
        goto out;
    pr_info("Using FIFO-based ABI\n");
    // Switched only on success, so after a failure the previous table is still in place.
    evtchn_ops = &evtchn_ops_fifo;
    __register_cpu_notifier(&evtchn_fifo_cpu_notifier);
out:
    put_cpu();
    return ret;
}
