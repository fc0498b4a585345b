// The out-of-memory kill: from the out-of-memory path of a failed
// allocation until the victim has exited and its parent's wait returned.
#include <tovra/kernel.h>
#include <tovra/kbench.h>
#include <tovra/kthread.h>
#include <tovra/oom.h>
#include <tovra/personality.h>
#include <tovra/pid.h>
#include <tovra/rcupdate.h>
#include <tovra/signal.h>
#include <tovra/sched.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/wait.h>
#include "../kernel/ktest/uprog.h"

namespace {

// The victim's private memory, as many pages as the page-touch rows use.
constexpr unsigned long victim_pages = 256;
// The report is rate-limited to ten in five seconds: every round prints it.
constexpr unsigned rounds = 8;

u64 oom_start;

// The allocating side: a kernel thread, which is no candidate itself.
int failed_allocation(void *)
{
    oom_start = kbench_rdtsc();
    pagefault_out_of_memory();
    set_current_state(TASK_INTERRUPTIBLE);
    while (!kthread_should_stop()) {
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// Whether pid holds its pages and sleeps in pause: after its exec, which
// the start waited for, pause is its only interruptible sleep. (Its memory
// counters are synchronised in batches: they may not show every page yet.)
bool victim_ready(pid_t pid)
{
    struct task_struct *t = find_get_task_by_vpid(pid);
    if (!t)
        return false;
    bool ready = READ_ONCE(t->state) == TASK_INTERRUPTIBLE;
    put_task_struct(t);
    return ready;
}

// One kill; its instructions, 0 when it did not go as planned.
u64 one_kill()
{
    char count[12];
    snprintf(count, sizeof(count), "%lu", victim_pages);
    const char *const argv[] = { "ubench", "hold", count, nullptr };
    // The victim's layout without randomisation: the kill's work (the
    // pages found, the batched counters the choice reads) would follow the
    // random pool, which takes in the times of interrupts a halted CPU
    // waits for, and those vary from one run to the next on the host.
    unsigned int personality = current->personality;
    current->personality |= ADDR_NO_RANDOMIZE;
    pid_t pid = uprog_start("ubench", argv);
    current->personality = personality;
    if (pid < 0)
        return 0;
    for (unsigned i = 0; i < 10000 && !victim_ready(pid); i++)
        schedule_timeout_uninterruptible(1);
    struct task_struct *caller = nullptr;
    if (victim_ready(pid))
        caller = kthread_run(failed_allocation, nullptr, "kbench-oom");
    if (IS_ERR_OR_NULL(caller)) {
        // Nothing will kill it: do so, so that the wait below returns.
        rcu_read_lock();
        kill_pid(find_vpid(pid), SIGKILL, 1);
        rcu_read_unlock();
        caller = nullptr;
    }
    int status = 0;
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    long r = sys_wait4(pid, as_user_ptr(&status), 0, nullptr);
    set_fs(fs);
    u64 end = kbench_rdtsc();
    if (!caller)
        return 0;
    kthread_stop(caller);
    // Killed by SIGKILL: the signal in the low seven bits, no exit code.
    if (r != pid || status != SIGKILL)
        return 0;
    return end - oom_start;
}

} // namespace

// Reports the row oom_kill_to_victim_exit; the case's own figure means
// nothing.
KBENCH(oom_kill)
{
    static bool done;
    if (done)
        return;
    done = true;
    // The first round warms the paths (and the program's pages).
    u64 sum = 0;
    for (unsigned i = 0; i <= rounds; i++) {
        u64 t = one_kill();
        if (!t) {
            pr_err("oom_kill: a round did not kill its victim\n");
            return;
        }
        if (i)
            sum += t;
    }
    kbench_report("oom_kill_to_victim_exit", sum / rounds);
}
