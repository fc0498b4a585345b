// The memory balloon: a target from the store or sysfs drives a worker that
// hands pages back to the hypervisor or reclaims them, backing off when
// either side cannot oblige.
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/highmem.h>
#include <tovra/list.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/workqueue.h>
#include <tovra/device.h>
#include <tovra/sysfs.h>
#include <tovra/capability.h>
#include <tovra/kstrtox.h>
#include <tovra/notifier.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/balloon.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/interface/memory.h>
#include <x86/tlbflush.h>
#include <tovra/cpu.h>
#include <tovra/memblock.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/xen/features.h>
#include <tovra/pause_point.h>
#include <x86/xen/page.h>
#include <x86/xen/setup.h>

extern "C" {
// Stands in for ballooned-out low-memory pages in a paravirtual guest's
// direct map, one per CPU.
DEFINE_PER_CPU(struct page *, balloon_scratch_page);
}

namespace {

// One page of frame numbers is the most a single hypercall carries: 1024 frames, or 4 MiB of
// memory per step.
constexpr unsigned long FRAME_LIST_LEN = PAGE_SIZE / sizeof(xen_pfn_t);
static_assert(FRAME_LIST_LEN == 1024);

} // namespace

extern "C" {

// Pages whose frames are with the hypervisor, linked through page->lru. Low-memory pages go to the
// head and highmem pages to the tail, so either kind is found at its own end without a search.
// After start-up, balloon_mutex guards the list.
LIST_HEAD(ballooned_pages);
// The one buffer for both directions. balloon_mutex must be held from filling it until its last
// entry is used, because a populate call writes its results over the input and a second step would
// overwrite both.
xen_pfn_t frame_list[FRAME_LIST_LEN];

static void balloon_process(struct work_struct *work);
DECLARE_DELAYED_WORK(balloon_worker, balloon_process);

} // extern "C"

namespace {

// Set once in balloon_init; the floor in minimum_target is computed from it.
unsigned long start_pages;

// A paravirtual guest keeps the machine frames itself.
bool pv_balloon() { return xen_pv_domain() && !xen_feature(XENFEAT_auto_translated_physmap); }

// Leaves the managed page count alone, which is why balloon_add_extra_memory calls it directly
// while pages given up at run time go through balloon_append.
void __balloon_append(struct page *page)
{
    if (PageHighMem(page)) {
        list_add_tail(&page->lru, &ballooned_pages);
        balloon_stats.balloon_high++;
    } else {
        list_add(&page->lru, &ballooned_pages);
        balloon_stats.balloon_low++;
    }
}

void balloon_append(struct page *page)
{
    __balloon_append(page);
    adjust_managed_page_count(page, -1);
}

// Takes from the end where the wanted kind gathers but returns whatever is there, so the caller
// must check the kind if it matters. Null means the list is empty. The page still has no memory
// behind it; only a populate call brings that back.
struct page *balloon_retrieve(bool prefer_highmem)
{
    if (list_empty(&ballooned_pages))
        return nullptr;
    struct page *page = prefer_highmem ? list_last_entry(&ballooned_pages, struct page, lru)
                                       : list_first_entry(&ballooned_pages, struct page, lru);
    list_del(&page->lru);
    if (PageHighMem(page))
        balloon_stats.balloon_high--;
    else
        balloon_stats.balloon_low--;
    adjust_managed_page_count(page, 1);
    return page;
}

// *target_seen is the target the credit was computed from.
long current_credit(unsigned long *target_seen)
{
    *target_seen = READ_ONCE(balloon_stats.target_pages);
    // The cap keeps the credit within what the balloon can give back: with 1000 pages current, 50
    // ballooned and a target of 5000, the credit is 50.
    unsigned long target = min(*target_seen,
                               balloon_stats.current_pages + balloon_stats.balloon_low +
                                   balloon_stats.balloon_high);
    // A target below the current size wraps in unsigned arithmetic and the cast turns it negative:
    // 900 against 1000 gives -100.
    return (long)(target - balloon_stats.current_pages);
}

// Turns the outcome of a step into the wait before the next. Success resets both counters to 1;
// each refusal doubles the delay, so with the default cap of 32 the waits run 2, 4, 8, 16, 32 and
// stay there.
void update_schedule(enum bp_state *state)
{
    if (*state == BP_DONE) {
        balloon_stats.schedule_delay = 1;
        balloon_stats.retry_count = 1;
        return;
    }
    ++balloon_stats.retry_count;
    // Written through sysfs without balloon_mutex: one value decides, or a
    // limit going to 0 (retry for ever) could abandon the work.
    const unsigned long max_retries = READ_ONCE(balloon_stats.max_retry_count);
    // Sits between the read and the comparison so that a test can change the limit in exactly that
    // window.
    xen_balloon::retry_limit_read_pause.reached();
    // Giving up: BP_ECANCELED ends the worker's loop and schedules no retry, so the work rests
    // until something queues the worker again. With a limit of 3 the count goes from 1 to 4 and
    // the third refusal cancels.
    if (max_retries != 0 && balloon_stats.retry_count > max_retries) {
        balloon_stats.schedule_delay = 1;
        balloon_stats.retry_count = 1;
        *state = BP_ECANCELED;
        return;
    }
    // A second at least: a cap of 0 would have the worker retry at once,
    // for ever, while the hypervisor or the allocator keeps refusing.
    // The cap comes from sysfs and may be near ULONG_MAX: doubling must not
    // wrap to a short delay.
    const unsigned long delay = balloon_stats.schedule_delay;
    const unsigned long doubled = delay > ULONG_MAX / 2 ? ULONG_MAX : delay * 2;
    balloon_stats.schedule_delay =
        max(1ul, min(doubled, READ_ONCE(balloon_stats.max_schedule_delay)));
}

} // namespace

pause_point_of<> xen_balloon::retry_limit_read_pause;

namespace {

// Applies one command to the first nr entries of frame_list, each a single page (order 0). The
// hypervisor's answer comes back unfiltered: an error, or a count that the callers must cap
// themselves.
long reservation_op(unsigned int cmd, unsigned long nr)
{
    struct xen_memory_reservation reservation = {
        .extent_start = frame_list,
        .nr_extents = nr,
        .extent_order = 0,
        .address_bits = 0,
        .domid = DOMID_SELF,
    };
    return HYPERVISOR_memory_op(cmd, &reservation);
}

// Asks for at most one batch and expects balloon_mutex to be held. The pages stay on the list
// during the hypercall and come off only for the frames granted, so a refusal has nothing to undo.
enum bp_state increase_reservation(unsigned long nr_pages)
{
    nr_pages = min(nr_pages, FRAME_LIST_LEN);
    unsigned long n = 0;
    struct page *page;
    list_for_each_entry(page, &ballooned_pages, lru) {
        if (n == nr_pages)
            break;
        frame_list[n++] = page_to_pfn(page);
    }
    if (!n)
        return BP_EAGAIN;
    long rc = reservation_op(XENMEM_populate_physmap, n);
    if (rc <= 0)
        return BP_EAGAIN;
    // A hypervisor claiming more frames than it was asked for gets the
    // count it was asked for: only those frames are ours.
    unsigned long got = min((unsigned long)rc, n);
    for (unsigned long i = 0; i < got; i++) {
        // Retrieving from the head repeats the order of the walk above, so page i is the one whose
        // number was in frame_list[i]. Taking from the tail would pair pages with the wrong
        // frames.
        page = balloon_retrieve(false);
        BUG_ON(!page);
        // The hypervisor wrote the new machine frames over the list.
        if (pv_balloon())
            xen_balloon_page_in(page, frame_list[i]);
        // Undoes the reserved mark from decrease_reservation and sets the count to one, so that
        // __free_page drops the last reference and the allocator gets the page.
        ClearPageReserved(page);
        init_page_count(page);
        __free_page(page);
    }
    balloon_stats.current_pages += got;
    // A partial grant, say 40 of 100, is booked as 40 and reported as BP_EAGAIN, so the worker
    // backs off before asking for the other 60.
    return got == n ? BP_DONE : BP_EAGAIN;
}

} // namespace

extern "C" {

// Gives up at most one batch, with balloon_mutex held by the caller. BP_DONE means that this batch
// went through, not that nr_pages did; both callers loop for the rest.
static enum bp_state decrease_reservation(unsigned long nr_pages, gfp_t gfp)
{
    nr_pages = min(nr_pages, FRAME_LIST_LEN);
    enum bp_state state = BP_DONE;
    LIST_HEAD(pages);
    unsigned long n = 0;
    for (; n < nr_pages; n++) {
        struct page *page = alloc_page(gfp);
        if (!page) {
            // The pages already allocated still go out; BP_EAGAIN only makes the caller wait or
            // give up afterwards.
            state = BP_EAGAIN;
            break;
        }
        // The frame may go to another domain next, so its old contents must not travel with it.
        clear_highpage(page);
        list_add_tail(&page->lru, &pages);
    }
    if (!n)
        return state;
    // Highmem mappings can stay cached after their last use; they have to be gone before the
    // frames are.
    kmap_flush_unused();
    bool pv = pv_balloon();
    unsigned long i = 0;
    struct page *page, *tmp;
    // Fills frame_list in list order. The settling loop after the hypercall relies on entry i
    // belonging to the i-th page.
    list_for_each_entry(page, &pages, lru) {
        if (pv) {
            // The scratch page takes the ballooned page's place in the direct map. Get and put
            // enclose the swap, so the task stays on the CPU that owns the scratch page.
            frame_list[i++] = xen_balloon_page_out(page, get_balloon_scratch_page());
            put_balloon_scratch_page();
        } else {
            frame_list[i++] = page_to_pfn(page);
        }
    }
    // No CPU may keep a translation to these frames once the hypervisor can hand them to someone
    // else.
    flush_tlb_all();

    long rc = reservation_op(XENMEM_decrease_reservation, n);
    // Frames the hypervisor did not take are still ours: they go back to
    // the allocator instead of being counted as returned.
    unsigned long taken = rc > 0 ? min((unsigned long)rc, n) : 0;
    if (taken != n) {
        pr_warn("xen:balloon: the hypervisor took %ld of %lu frames\n", rc, n);
        state = BP_EAGAIN;
    }
    // The count taken is read as the first entries of the list: with 100 sent and 50 taken,
    // positions 0 to 49 join the balloon and 50 to 99 return to the allocator.
    i = 0;
    list_for_each_entry_safe(page, tmp, &pages, lru) {
        list_del(&page->lru);
        if (i < taken) {
            SetPageReserved(page);
            balloon_append(page);
        } else {
            // Still ours: its frame and mapping come back first.
            if (pv)
                xen_balloon_page_in(page, frame_list[i]);
            __free_page(page);
        }
        i++;
    }
    // balloon_append raised the balloon counters by the same number, so current_pages plus both
    // counters is unchanged by a step.
    balloon_stats.current_pages -= taken;
    return state;
}

// Works off the credit in batches, holding balloon_mutex throughout and rereading the target
// before each one. A credit of -1500 becomes steps of 1024 and 476, then a round with credit 0
// that ends the loop.
static void balloon_process(struct work_struct *)
{
    enum bp_state state = BP_DONE;
    mutex_guard g(&balloon_mutex);
    long credit;
    do {
        unsigned long target;
        credit = current_credit(&target);
        if (credit > 0) {
            if (balloon_stats.balloon_low + balloon_stats.balloon_high)
                state = increase_reservation((unsigned long)credit);
            else {
                // Targets are set without balloon_mutex: one set since the
                // credit was read is newer and stays.
                cmpxchg(&balloon_stats.target_pages, target, balloon_stats.current_pages);
                state = BP_DONE;
            }
        }
        if (credit < 0)
            state = decrease_reservation((unsigned long)-credit,
                                         GFP_HIGHUSER | __GFP_NOWARN | __GFP_NORETRY |
                                             __GFP_NOMEMALLOC);
        // Must come before the loop test and the rescheduling: it can turn BP_EAGAIN into
        // BP_ECANCELED, and it sets the delay used below.
        update_schedule(&state);
        cond_resched();
    } while (credit && state == BP_DONE);

    // Seconds to jiffies without wrapping: a long cap must not come out as
    // an immediate retry.
    if (state == BP_EAGAIN)
        schedule_delayed_work(&balloon_worker,
                              min(balloon_stats.schedule_delay, MAX_JIFFY_OFFSET / HZ) * HZ);
}

} // extern "C"

// With 262144 pages (1 GiB) at start-up the floor is 65536 + 4096 = 69632 pages. With 4096 pages
// the sum would be 5120, so the start size itself is the floor.
unsigned long xen_balloon::minimum_target()
{
    // A quarter of the memory found at start-up plus 16 MiB, never above it.
    return min(start_pages, start_pages / 4 + (16ul << 20) / PAGE_SIZE);
}

extern "C" {

// Guards the list, frame_list and the page counts. The target and the two tunables are written
// without it, through WRITE_ONCE or cmpxchg.
DEFINE_MUTEX(balloon_mutex);
struct balloon_stats balloon_stats;

// Takes pages. Only the floor is applied here; a target that is too high is stored as given and
// bounded later by current_credit.
void balloon_set_new_target(unsigned long target)
{
    WRITE_ONCE(balloon_stats.target_pages, max(target, xen_balloon::minimum_target()));
    // mod_delayed_work pulls a waiting retry forward to now, where schedule_delayed_work would
    // leave it to sit out its back-off.
    mod_delayed_work(system_wq, &balloon_worker, 0);
}

// Hands out pages without memory behind them, first from the balloon and then by giving up guest
// memory to refill it. It is all or nothing: on failure the pages collected so far go back.
int alloc_xenballooned_pages(int nr_pages, struct page **pages, bool highmem)
{
    if (nr_pages < 0)
        return -EINVAL;
    mutex_guard g(&balloon_mutex);
    int pgno = 0;
    while (pgno < nr_pages) {
        struct page *page = balloon_retrieve(highmem);
        // A highmem request accepts either kind, a low-memory request only low pages. A highmem
        // page at the head means that no low page is left, so it goes back and fresh low pages are
        // ballooned.
        if (page && (highmem || !PageHighMem(page))) {
            pages[pgno++] = page;
            continue;
        }
        if (page)
            balloon_append(page);
        gfp_t gfp = highmem ? GFP_HIGHUSER : GFP_USER;
        // New pages land on the list, and the next rounds of the loop collect them from there.
        if (decrease_reservation((unsigned long)(nr_pages - pgno), gfp) != BP_DONE) {
            while (pgno > 0)
                balloon_append(pages[--pgno]);
            // Batches that succeeded before the failure may have left the guest below its target;
            // the worker makes up the difference.
            schedule_delayed_work(&balloon_worker, 0);
            return -ENOMEM;
        }
    }
    return 0;
}

void free_xenballooned_pages(int nr_pages, struct page **pages)
{
    mutex_guard g(&balloon_mutex);
    for (int i = 0; i < nr_pages; i++)
        if (pages[i])
            balloon_append(pages[i]);
    unsigned long target;
    // Returned pages raise the cap in current_credit, so an unchanged target that was out of reach
    // can now yield a positive credit.
    if (current_credit(&target))
        schedule_delayed_work(&balloon_worker, 0);
}

// Returns with preemption disabled, so the task cannot leave this CPU while using its page. The
// caller must not sleep before put_balloon_scratch_page.
struct page *get_balloon_scratch_page(void)
{
    preempt_disable();
    struct page *page = this_cpu_read(balloon_scratch_page);
    BUG_ON(!page);
    return page;
}

void put_balloon_scratch_page(void) { preempt_enable(); }

} // extern "C"

namespace {

int alloc_balloon_scratch_page(int cpu)
{
    // A CPU that comes up again, or that both the notifier and the start-up loop reach, keeps the
    // page it has.
    if (per_cpu(balloon_scratch_page, cpu))
        return 0;
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page) {
        pr_warn("xen:balloon: Failed to allocate balloon_scratch_page for cpu %d\n", cpu);
        return -ENOMEM;
    }
    per_cpu(balloon_scratch_page, cpu) = page;
    return 0;
}

int balloon_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    // The mask makes a bring-up during resume count like an ordinary one. NOTIFY_BAD then stops a
    // CPU from coming online without a scratch page.
    if ((action & ~CPU_TASKS_FROZEN) == CPU_UP_PREPARE &&
        alloc_balloon_scratch_page((int)(long)hcpu))
        return NOTIFY_BAD;
    return NOTIFY_OK;
}

struct notifier_block balloon_cpu_notifier = { .notifier_call = balloon_cpu_notify };

int __init balloon_clear(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        per_cpu(balloon_scratch_page, cpu) = nullptr;
    return 0;
}
early_initcall(balloon_clear);

int __init balloon_scratch_pages(void)
{
    // Registered before the walk so that no CPU falls between the two: get_online_cpus holds the
    // online set still, and later arrivals go through the notifier.
    register_cpu_notifier(&balloon_cpu_notifier);
    get_online_cpus();
    int cpu;
    for_each_online_cpu(cpu) {
        if (alloc_balloon_scratch_page(cpu)) {
            put_online_cpus();
            unregister_cpu_notifier(&balloon_cpu_notifier);
            // The driver stops: the pages of the CPUs served go back.
            for_each_possible_cpu(cpu) {
                if (struct page *page = per_cpu(balloon_scratch_page, cpu))
                    __free_page(page);
                per_cpu(balloon_scratch_page, cpu) = nullptr;
            }
            return -ENOMEM;
        }
    }
    put_online_cpus();
    return 0;
}

// The domain builder's extra memory, capped at the highest frame.
void __init balloon_add_extra_memory(void)
{
    for (unsigned i = 0; i < XEN_EXTRA_MEM_MAX_REGIONS; i++) {
        u64 start = xen_extra_mem[i].start, size = xen_extra_mem[i].size;
        if (!size)
            continue;
        // Rounding inwards leaves out pages the region covers only in part: 0x1800 to 0x4800
        // yields frames 2 and 3.
        unsigned long first = (unsigned long)PFN_UP(start);
        unsigned long end = (unsigned long)PFN_DOWN(start + size);
        if (end > max_pfn)
            end = max_pfn;
        for (unsigned long pfn = first; pfn < end; pfn++)
            __balloon_append(pfn_to_page(pfn));
    }
}

} // namespace

extern "C" {

static int __init balloon_init(void)
{
    if (!xen_domain())
        return -ENODEV;
    if (pv_balloon()) {
        if (int r = balloon_scratch_pages(); r)
            return r;
    }
    pr_info("xen:balloon: Initialising balloon driver\n");
    unsigned long pages = totalram_pages;
    if (xen_pv_domain()) {
        // Clamped at 0 because the unsigned difference would otherwise wrap to a huge size.
        pages = xen_start_info->nr_pages > xen_released_pages
                    ? xen_start_info->nr_pages - xen_released_pages
                    : 0;
        if (pages > max_pfn)
            pages = max_pfn;
    }
    start_pages = pages;
    balloon_stats.current_pages = pages;
    // Equal to the current size, so the credit is 0 until someone sets a target.
    balloon_stats.target_pages = balloon_stats.current_pages;
    balloon_stats.balloon_low = 0;
    balloon_stats.balloon_high = 0;
    balloon_stats.schedule_delay = 1;
    balloon_stats.max_schedule_delay = 32;
    balloon_stats.retry_count = 1;
    balloon_stats.max_retry_count = 0;
    // Must follow the zeroing of the balloon counters, which it increments for each page added.
    balloon_add_extra_memory();
    return 0;
}
subsys_initcall(balloon_init);

} // extern "C"

namespace {

// ---- the "xen_memory" subsystem ----

struct bus_type balloon_subsys = {
    .name = "xen_memory",
    .dev_name = "xen_memory",
};

struct device balloon_dev = {
    .bus = &balloon_subsys,
    .id = 0,
};

ssize_t show_ulong(char *buf, unsigned long v)
{
    return sprintf(buf, "%lu\n", v);
}

ssize_t store_ulong(const char *buf, size_t count, unsigned long *v)
{
    // Checked on top of the file mode, so a file owner without CAP_SYS_ADMIN is refused too.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long val;
    if (int r = kstrtoul(buf, 10, &val); r)
        return r;
    WRITE_ONCE(*v, val);
    return (ssize_t)count;
}

// factor converts pages to KiB (4 per page) or is 1 for plain seconds and counts. Without a store
// function these attributes are read-only.
#define BALLOON_STAT(name, field, factor) \
    ssize_t name##_show(struct device *, struct device_attribute *, char *buf) \
    { return show_ulong(buf, balloon_stats.field * (factor)); } \
    DEVICE_ATTR(name, 0444, name##_show, nullptr)

BALLOON_STAT(current_kb, current_pages, PAGE_SIZE / 1024);
BALLOON_STAT(low_kb, balloon_low, PAGE_SIZE / 1024);
BALLOON_STAT(high_kb, balloon_high, PAGE_SIZE / 1024);
BALLOON_STAT(schedule_delay, schedule_delay, 1);
BALLOON_STAT(retry_count, retry_count, 1);

// The value is stored without a range check; update_schedule copes with the extremes, 0 and
// ULONG_MAX.
#define BALLOON_TUNABLE(name) \
    ssize_t name##_show(struct device *, struct device_attribute *, char *buf) \
    { return show_ulong(buf, balloon_stats.name); } \
    ssize_t name##_store(struct device *, struct device_attribute *, const char *buf, \
                         size_t count) \
    { return store_ulong(buf, count, &balloon_stats.name); } \
    DEVICE_ATTR(name, 0644, name##_show, name##_store)

BALLOON_TUNABLE(max_schedule_delay);
BALLOON_TUNABLE(max_retry_count);

ssize_t target_kb_show(struct device *, struct device_attribute *, char *buf)
{
    // A target from user space may exceed what kibibytes fit in a long.
    return sprintf(buf, "%llu\n",
                   (unsigned long long)READ_ONCE(balloon_stats.target_pages) * (PAGE_SIZE / 1024));
}
ssize_t target_kb_store(struct device *, struct device_attribute *, const char *buf,
                        size_t count)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long kb;
    // Base 0 accepts hexadecimal too: "0x80000" KiB becomes 131072 pages.
    if (int r = kstrtoul(buf, 0, &kb); r)
        return r;
    balloon_set_new_target(kb / (PAGE_SIZE / 1024));
    return (ssize_t)count;
}
DEVICE_ATTR(target_kb, 0644, target_kb_show, target_kb_store);

ssize_t target_show(struct device *, struct device_attribute *, char *buf)
{
    // Widened before the shift, as 4 GiB in bytes no longer fits a 32-bit long.
    return sprintf(buf, "%llu\n", (unsigned long long)balloon_stats.target_pages << PAGE_SHIFT);
}
ssize_t target_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    char *end;
    unsigned long long bytes = memparse(buf, &end);
    if (end == buf)
        return -EINVAL;
    // Clamped before the cast, which would otherwise keep only the low bits and turn a huge
    // request into a small target.
    balloon_set_new_target((unsigned long)min(bytes >> PAGE_SHIFT, (unsigned long long)ULONG_MAX));
    return (ssize_t)count;
}
DEVICE_ATTR(target, 0644, target_show, target_store);

struct device_attribute *balloon_attrs[] = {
    &dev_attr_target_kb, &dev_attr_max_schedule_delay, &dev_attr_max_retry_count,
    &dev_attr_target, &dev_attr_schedule_delay, &dev_attr_retry_count,
};

// sysfs walks this array to its null entry, while balloon_attrs is walked by its size and has
// none.
struct attribute *balloon_info_attrs[] = {
    &dev_attr_current_kb.attr, &dev_attr_low_kb.attr, &dev_attr_high_kb.attr, nullptr,
};

const struct attribute_group balloon_info_group = {
    .name = "info",
    .attrs = balloon_info_attrs,
};

int register_balloon(struct device *dev)
{
    int error = subsys_system_register(&balloon_subsys, nullptr);
    if (error)
        return error;
    error = device_register(dev);
    if (error) {
        bus_unregister(&balloon_subsys);
        return error;
    }
    size_t i = 0;
    for (; i < ARRAY_SIZE(balloon_attrs); i++)
        if ((error = device_create_file(dev, balloon_attrs[i])))
            break;
    if (!error)
        error = sysfs_create_group(&dev->kobj, &balloon_info_group);
    if (error) {
        // i is the number of files created: a failure at index 3 removes 2, 1 and 0, and a failed
        // group removes all six.
        while (i-- > 0)
            device_remove_file(dev, balloon_attrs[i]);
        device_unregister(dev);
        bus_unregister(&balloon_subsys);
    }
    return error;
}

// ---- the target from the store ----

void watch_target(struct xenbus_watch *, const char **, unsigned int)
{
    unsigned long long kb;
    if (xenbus_scanf(XBT_NIL, "memory", "target", "%llu", &kb) != 1)
        return;     // no target yet, or not a number
    unsigned long long pages = kb / (PAGE_SIZE / 1024);
    balloon_set_new_target((unsigned long)min(pages, (unsigned long long)ULONG_MAX));
}

struct xenbus_watch target_watch = {
    .list = LIST_HEAD_INIT(target_watch.list),
    .node = "memory/target",
    .callback = watch_target,
};

int balloon_init_watcher(struct notifier_block *, unsigned long, void *)
{
    if (register_xenbus_watch(&target_watch))
        pr_err("xen_balloon: Failed to set balloon watcher\n");
    return NOTIFY_DONE;
}

struct notifier_block xenstore_notifier = { .notifier_call = balloon_init_watcher };

int __init balloon_sysfs_init(void)
{
    if (!xen_domain())
        return -ENODEV;
    pr_info("xen_balloon: Initialising balloon driver\n");
    register_balloon(&balloon_dev);
    // The watch needs a working store, so it is set from this callback rather than here.
    register_xenstore_notifier(&xenstore_notifier);
    return 0;
}
subsys_initcall(balloon_sysfs_init);

} // namespace
