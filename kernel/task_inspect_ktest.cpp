// Task inspection: the system call of a blocked task is read from its saved
// frame, and only a task that stays off its CPU gives an answer.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <x86/process.h>
#include <x86/ptrace.h>

namespace {

int sleeper(void *) { return locking_ktest::wait_for_stop(); }

} // namespace

KTEST(task_inspect, reports_the_saved_frame_of_a_sleeping_task)
{
    long nr;
    unsigned long args[6], sp, pc;
    KEXPECT_EQ(task_current_syscall(current, &nr, args, 7, &sp, &pc), -EINVAL);

    struct task_struct *t = kthread_run(sleeper, nullptr, "inspect-sleeper");
    KASSERT(!IS_ERR(t));
    locking_ktest::wait_until_asleep(t);
    // A frame as a system call would have left it.
    struct pt_regs *regs = task_pt_regs(t);
    struct pt_regs saved = *regs;
    regs->orig_ax = 20;
    regs->bx = 1, regs->cx = 2, regs->dx = 3, regs->si = 4, regs->di = 5, regs->bp = 6;
    regs->sp = 0xbffff000;
    regs->ip = 0x08048123;
    memset(args, 0xff, sizeof(args));
    KEXPECT_EQ(task_current_syscall(t, &nr, args, 4, &sp, &pc), 0);
    KEXPECT_EQ(nr, 20L);
    KEXPECT(args[0] == 1 && args[1] == 2 && args[2] == 3 && args[3] == 4, "arguments in order");
    KEXPECT_EQ(args[4], ~0UL, "only maxargs are copied");
    KEXPECT_EQ(sp, 0xbffff000UL);
    KEXPECT_EQ(pc, 0x08048123UL);
    // Not in a system call: the number is -1 and no argument is read.
    regs->orig_ax = -1UL;
    args[0] = 77;
    KEXPECT_EQ(task_current_syscall(t, &nr, args, 6, &sp, &pc), 0);
    KEXPECT_EQ(nr, -1L);
    KEXPECT_EQ(args[0], 77UL);
    *regs = saved;
    kthread_stop(t);
}

KTEST(task_inspect, a_task_without_an_address_space_is_single_threaded)
{
    // The test runs in a kernel thread of its own group, sharing no space.
    KEXPECT(current->mm == nullptr || current_is_single_threaded());
    KEXPECT(current_is_single_threaded());
}
