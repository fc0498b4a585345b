// The balloon against the simulator's memory_op (test image only): the
// hook plays the hypervisor's reservation commands, honest or hostile.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/workqueue.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/balloon.h>
#include <tovra/xen/interface/memory.h>
#include "xenstore_sim_ktest.h"
#include "../../arch/x86/kernel/hvsim_xen_ktest.h"

namespace {

// Doubles as a marker in the answer fields. The hook translates it into the requested count, so it
// is never returned as such for a reservation command.
constexpr long HONEST = hvsim::xen::PASS;

// What the hypervisor answers; HONEST takes or gives every frame asked.
struct {
    // Apart from HONEST, these are returned to the driver as they stand: a negative error, or a
    // count that may exceed the request.
    long populate_answer;
    long decrease_answer;
    unsigned long populated, decreased;     // frames moved
    unsigned long bad_requests;             // wrong domain, order or size
} hv;

// Plays both reservation commands and passes everything else on. A request the driver should not
// make is counted in bad_requests and refused.
long memory_op_hook(const hvsim::xen::hcall_regs &r)
{
    if (r.a1 != XENMEM_populate_physmap && r.a1 != XENMEM_decrease_reservation)
        return hvsim::xen::PASS;
    auto *res = (struct xen_memory_reservation *)r.a2;
    if (res->domid != DOMID_SELF || res->extent_order || res->nr_extents > 1024) {
        hv.bad_requests++;
        return -EINVAL;
    }
    bool populate = r.a1 == XENMEM_populate_physmap;
    long answer = populate ? hv.populate_answer : hv.decrease_answer;
    long n = answer == HONEST ? (long)res->nr_extents : answer;
    if (n > 0) {
        // Only the tally is capped. An answer of 100000 to a request for 50 counts as 50 frames
        // moved, while the driver still sees the full claim.
        unsigned long moved = min((unsigned long)n, (unsigned long)res->nr_extents);
        (populate ? hv.populated : hv.decreased) += moved;
    }
    return n;
}

// Installs the hook for the length of one case and records the size to return to. It moves real
// guest pages, so a case that left the balloon filled would shrink the guest for the next one.
struct sim_hypervisor {
    hvsim::xen::hcall_hook old;
    unsigned long start;
    sim_hypervisor()
    {
        // The answers are in place before the hook is, since the worker may issue a command at any
        // time.
        memset(&hv, 0, sizeof(hv));
        hv.populate_answer = hv.decrease_answer = HONEST;
        old = hvsim::xen::set_hypercall_hook(__HYPERVISOR_memory_op, memory_op_hook);
        start = READ_ONCE(balloon_stats.current_pages);
    }
    // Back to the size the case found, with an honest hypervisor.
    ~sim_hypervisor()
    {
        hv.populate_answer = hv.decrease_answer = HONEST;
        // The old hook returns only after the wait; otherwise the remaining steps back to the
        // start size would bypass this one.
        balloon_set_new_target(start);
        (void)sleep_until([&] { return settled(start); }, 60);
        hvsim::xen::set_hypercall_hook(__HYPERVISOR_memory_op, old);
    }
    static unsigned long ballooned()
    {
        // Read without the mutex, so the sum is exact only while no step is running.
        return READ_ONCE(balloon_stats.balloon_low) + READ_ONCE(balloon_stats.balloon_high);
    }
    static bool settled(unsigned long pages)
    {
        // The worker holds balloon_mutex for its whole run, so this sees the size between runs and
        // not between two batches.
        mutex_guard g(&balloon_mutex);
        return balloon_stats.current_pages == pages;
    }
};

constexpr const char *SYSDIR = "/ktest_balloon_sys";
constexpr const char *DEVPATH = "/ktest_balloon_sys/devices/system/xen_memory/xen_memory0/";

ssize_t sys_read(const char *file, char *buf, size_t len)
{
    char path[128];
    snprintf(path, sizeof(path), "%s%s", DEVPATH, file);
    return ktest_fs::read_text(path, buf, len);
}

ssize_t sys_write(const char *file, const char *text)
{
    char path[128];
    snprintf(path, sizeof(path), "%s%s", DEVPATH, file);
    return ktest_fs::write_text(path, text);
}

} // namespace

// Defined with C linkage in balloon.cpp; declared here so that a case can cancel the worker or run
// its step directly.
extern "C" struct delayed_work balloon_worker;

KTEST(hvsim_xen_balloon, down_and_back_up_moves_exactly_the_credit)
{
    KASSERT(xen_hvm_domain(), "boot with hvsim=xen");
    sim_hypervisor sim;
    unsigned long start = sim.start, ram = totalram_pages;
    // Leaves room above the floor, or the target of start - 1500 would be raised and never be
    // reached.
    KASSERT(start > xen_balloon::minimum_target() + 2048);

    // Down by more than one batch of 1024 frames.
    balloon_set_new_target(start - 1500);
    KEXPECT(sleep_until([&] { return sim.settled(start - 1500); }, 60));
    KEXPECT_EQ(sim.ballooned(), 1500ul);
    KEXPECT_EQ(hv.decreased, 1500ul);
    KEXPECT_EQ(totalram_pages, ram - 1500);

    // Asking for more than the balloon holds brings back only its pages.
    balloon_set_new_target(start + 4000);
    // The credit is capped at the 1500 pages ballooned, so the guest stops at its start size
    // although the target stays higher.
    KEXPECT(sleep_until([&] { return sim.settled(start) && sim.ballooned() == 0; }, 60));
    KEXPECT_EQ(hv.populated, 1500ul);
    KEXPECT_EQ(totalram_pages, ram);
    KEXPECT_EQ(hv.bad_requests, 0ul);
}

KTEST(hvsim_xen_balloon, targets_from_the_store_and_sysfs_with_the_floor)
{
    KASSERT(xen_hvm_domain() && xs_sim::active(), "boot with hvsim=xen");
    sim_hypervisor sim;
    unsigned long start = sim.start;

    // The store speaks kibibytes.
    char kb[32];
    // Four KiB to a page: the store's number is divided by 4 on the way in.
    snprintf(kb, sizeof(kb), "%lu", (start - 64) * 4);
    KEXPECT_EQ(xs_sim::write("memory/target", kb), 0);
    KEXPECT(sleep_until([&] { return sim.settled(start - 64); }, 60));
    KEXPECT_EQ(sim.ballooned(), 64ul);

    // Below the floor (also nonsense from the store): the floor.
    balloon_set_new_target(0);
    KEXPECT_EQ(READ_ONCE(balloon_stats.target_pages), xen_balloon::minimum_target());
    // The valid target is set first, so settling at it after the bad string shows that the string
    // did not replace it.
    balloon_set_new_target(start - 64);
    KEXPECT_EQ(xs_sim::write("memory/target", "not-a-number"), 0);
    KEXPECT(sleep_until([&] { return sim.settled(start - 64); }, 60));

    ktest_fs::mounted_fs sysfs(SYSDIR, "sysfs");
    KASSERT(sysfs.ok());
    char buf[64];
    // 512M is 536870912 bytes, or 131072 pages of 4096; 0x80000 is 524288 KiB and gives the same.
    // The other two rows both mean 1 GiB, 262144 pages.
    struct {
        const char *file, *value;
        unsigned long target;
    } writes[] = {
        { "target", "512M", 131072 },
        { "target_kb", "0x80000", 131072 },
        { "target_kb", "1048576", 262144 },
        { "target", "1G", 262144 },
    };
    for (auto &w : writes) {
        KEXPECT_EQ(sys_write(w.file, w.value), (ssize_t)strlen(w.value), "%s", w.file);
        // The floor grows with the guest's memory and on a large guest can exceed these targets,
        // hence the max.
        KEXPECT_EQ(READ_ONCE(balloon_stats.target_pages), max(w.target, xen_balloon::minimum_target()),
                   "%s=%s", w.file, w.value);
    }
    KEXPECT(sys_write("target_kb", "nonsense") < 0);
    balloon_set_new_target(131072);
    KEXPECT(sys_read("target_kb", buf, sizeof(buf)) > 0);
    KEXPECT(!strcmp(buf, "524288\n"), "target_kb '%s'", buf);
    KEXPECT(sys_read("target", buf, sizeof(buf)) > 0);
    KEXPECT(!strcmp(buf, "536870912\n"), "target '%s'", buf);
    KEXPECT(sys_read("info/current_kb", buf, sizeof(buf)) > 0);
    KEXPECT_EQ(simple_strtoul(buf, nullptr, 10), READ_ONCE(balloon_stats.current_pages) * 4);
    // This attribute has no store function, unlike the max_ pair.
    KEXPECT(sys_write("schedule_delay", "5") < 0);
    KEXPECT_EQ(sys_write("max_retry_count", "3"), 1l);
    KEXPECT_EQ(READ_ONCE(balloon_stats.max_retry_count), 3ul);
    KEXPECT_EQ(sys_write("max_retry_count", "0"), 1l);
    KEXPECT(sys_read("max_schedule_delay", buf, sizeof(buf)) > 0);
    KEXPECT(!strcmp(buf, "32\n"), "max_schedule_delay '%s'", buf);

    // A cap of 0 still leaves a second between the retries of a refused step.
    KEXPECT_EQ(sys_write("max_schedule_delay", "0"), 1l);
    hv.decrease_answer = -ENOMEM;
    unsigned long retries = READ_ONCE(balloon_stats.retry_count);
    balloon_set_new_target(READ_ONCE(balloon_stats.current_pages) - 16);
    // Waits for two more refusals, so that at least one of them comes from a retry the worker
    // scheduled for itself.
    KEXPECT(sleep_until([&] { return READ_ONCE(balloon_stats.retry_count) > retries + 1; }, 60));
    KEXPECT_EQ(READ_ONCE(balloon_stats.schedule_delay), 1ul);
    hv.decrease_answer = HONEST;
    KEXPECT_EQ(sys_write("max_schedule_delay", "32"), 2l);
}

KTEST(hvsim_xen_balloon, hostile_reservation_answers_move_only_what_was_agreed)
{
    KASSERT(xen_hvm_domain(), "boot with hvsim=xen");
    sim_hypervisor sim;
    unsigned long start = sim.start, ram = totalram_pages;

    // The hypervisor takes half: the other half stays with the guest.
    hv.decrease_answer = 50;
    unsigned long retries = READ_ONCE(balloon_stats.retry_count);
    balloon_set_new_target(start - 100);
    // One refused step is enough. The retry is two seconds away, so the checks below see the
    // result of the first step alone: 50 of 100 frames gone and the delay doubled from 1 to 2.
    KEXPECT(sleep_until([&] { return READ_ONCE(balloon_stats.retry_count) > retries; }, 60));
    {
        mutex_guard g(&balloon_mutex);
        KEXPECT_EQ(balloon_stats.current_pages, start - 50);
        KEXPECT_EQ(balloon_stats.balloon_low + balloon_stats.balloon_high, 50ul);
        KEXPECT_EQ(balloon_stats.schedule_delay, 2ul);
        KEXPECT_EQ(totalram_pages, ram - 50);
    }

    // Refused outright, or a count beyond what was asked: nothing lost,
    // nothing invented.
    struct {
        // The rows build on each other. The first wants 30 more pages out and stays at start - 50,
        // the second brings those 50 back, and the third starts from a balloon of 40 and gets none
        // of them.
        long decrease, populate;
        unsigned long target, expect_current;
    } cases[] = {
        { -ENOMEM, HONEST, start - 80, start - 50 },
        { HONEST, 100000, start, start },
        { HONEST, -ENOMEM, start, start - 40 },
    };
    for (auto &c : cases) {
        hv.decrease_answer = HONEST;
        hv.populate_answer = HONEST;
        // Only the third row needs this: it sets up its 40 ballooned pages with honest answers
        // before the refusal is switched on.
        if (c.expect_current == start - 40) {
            balloon_set_new_target(start - 40);
            KEXPECT(sleep_until([&] { return sim.settled(start - 40); }, 60));
        }
        hv.decrease_answer = c.decrease;
        hv.populate_answer = c.populate;
        retries = READ_ONCE(balloon_stats.retry_count);
        unsigned long populated = hv.populated;
        balloon_set_new_target(c.target);
        if (c.populate == 100000) {
            KEXPECT(sleep_until([&] { return sim.settled(start); }, 60));
            // The answer claimed 100000 frames, but only the 50 requested may be booked.
            KEXPECT_EQ(hv.populated - populated, 50ul);
        } else {
            KEXPECT(sleep_until([&] { return READ_ONCE(balloon_stats.retry_count) > retries; }, 60));
        }
        // Released at the end of each round; settled() in the next one takes the same mutex.
        mutex_guard g(&balloon_mutex);
        KEXPECT_EQ(balloon_stats.current_pages, c.expect_current);
        // Every page is either in use or in the balloon, whatever the hypervisor answered.
        KEXPECT_EQ(balloon_stats.current_pages + balloon_stats.balloon_low + balloon_stats.balloon_high,
                   start);
        KEXPECT_EQ(totalram_pages, ram - (start - c.expect_current));
    }
}

// Limits from sysfs while steps are refused: a retry limit cleared (retry
// for ever) while the worker weighs a step is read once, and with neither
// value is the work abandoned; a delay cap near ULONG_MAX neither wraps the
// doubling nor the seconds' conversion into an early retry.
KTEST(hvsim_xen_balloon, sysfs_limits_during_refused_steps)
{
    KASSERT(xen_hvm_domain(), "boot with hvsim=xen");
    sim_hypervisor sim;
    hv.decrease_answer = -ENOMEM;
    // Waits out a running step as well, so no worker can change the counters set below or run
    // alongside the direct call.
    cancel_delayed_work_sync(&balloon_worker);
    {
        mutex_guard g(&balloon_mutex);
        balloon_stats.retry_count = 1;
        balloon_stats.schedule_delay = 1;
        WRITE_ONCE(balloon_stats.max_retry_count, 5ul);
        WRITE_ONCE(balloon_stats.target_pages, balloon_stats.current_pages - 16);
    }
    // Clears the limit after the worker has read 5. The count is then 2: against 5 the step is
    // retried, but a second read would compare it with 0 and abandon the work.
    xen_balloon::retry_limit_read_pause.fn = [] { WRITE_ONCE(balloon_stats.max_retry_count, 0ul); };
    // Set after fn, because naming the task is what arms the pause point.
    WRITE_ONCE(xen_balloon::retry_limit_read_pause.task, current);
    // The worker's step, run here so that the pause point is this task's.
    balloon_worker.work.func(&balloon_worker.work);
    // The task field is found cleared once the pause point has fired.
    KEXPECT(!READ_ONCE(xen_balloon::retry_limit_read_pause.task), "the window was reached");
    WRITE_ONCE(xen_balloon::retry_limit_read_pause.task, nullptr);
    {
        mutex_guard g(&balloon_mutex);
        KEXPECT_EQ(balloon_stats.retry_count, 2ul);
        KEXPECT_EQ(balloon_stats.schedule_delay, 2ul);
        KEXPECT_EQ(balloon_stats.current_pages, sim.start);
    }
    KEXPECT(delayed_work_pending(&balloon_worker), "the step is retried");
    KEXPECT_EQ(READ_ONCE(balloon_stats.max_retry_count), 0ul);

    cancel_delayed_work_sync(&balloon_worker);
    {
        mutex_guard g(&balloon_mutex);
        // The first step doubles this to 0x80000000, which still fits a 32-bit long. The second
        // cannot double again and must stop at ULONG_MAX; wrapping would give 0 and then the
        // minimum of one second.
        balloon_stats.schedule_delay = 0x40000000ul;
        WRITE_ONCE(balloon_stats.max_schedule_delay, ULONG_MAX);
    }
    balloon_worker.work.func(&balloon_worker.work);
    KEXPECT_EQ(READ_ONCE(balloon_stats.schedule_delay), 0x80000000ul);
    // Checks the conversion to jiffies too: multiplying the delay by HZ without a clamp could wrap
    // and leave an expiry close by.
    KEXPECT(timer_pending(&balloon_worker.timer) &&
                time_after(READ_ONCE(balloon_worker.timer.expires), jiffies + 3600 * HZ),
            "the retry is far away");
    balloon_worker.work.func(&balloon_worker.work);
    KEXPECT_EQ(READ_ONCE(balloon_stats.schedule_delay), ULONG_MAX);
    cancel_delayed_work_sync(&balloon_worker);
    // sim_hypervisor restores only the size and the hook, so the cap and the delay are put back by
    // hand.
    WRITE_ONCE(balloon_stats.max_schedule_delay, 32ul);
    {
        mutex_guard g(&balloon_mutex);
        balloon_stats.schedule_delay = 1;
    }

    // A target past what kibibytes fit in a long reads back whole.
    ktest_fs::mounted_fs sysfs(SYSDIR, "sysfs");
    KASSERT(sysfs.ok());
    hv.decrease_answer = HONEST;
    // 4096G is 2^42 bytes or 2^30 pages, which fits a 32-bit long; in KiB it is 2^32, one more
    // than such a long holds.
    KEXPECT_EQ(sys_write("target", "4096G"), 5l);
    char buf[64];
    KEXPECT(sys_read("target_kb", buf, sizeof(buf)) > 0);
    KEXPECT(!strcmp(buf, "4294967296\n"), "target_kb '%s'", buf);
}
