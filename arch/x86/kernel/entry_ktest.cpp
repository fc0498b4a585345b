// The system-call table and the int 0x80 path as a kernel thread sees it:
// out-of-range and unbuilt numbers, the registers a call keeps, and the
// slow paths (tracing entry, rescheduling and notify-resume work on exit).
#include <tovra/ktest.h>
#include <tovra/kallsyms.h>
#include <tovra/sched.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <x86/syscall.h>
#include <x86/thread_info.h>
#include "syscall_names_32.h"

namespace {

struct regs6 {
    unsigned long bx, cx, dx, si, di, bp;
};

// int 0x80 with the six argument registers from r; r receives what they
// hold afterwards.
long int80(unsigned long nr, regs6 *r)
{
    long ret = (long)nr;
    asm volatile("pushl %%ebp\n\t"
                 "pushl %%ecx\n\t"
                 "movl 0(%%ecx), %%ebx\n\t"
                 "movl 8(%%ecx), %%edx\n\t"
                 "movl 12(%%ecx), %%esi\n\t"
                 "movl 16(%%ecx), %%edi\n\t"
                 "movl 20(%%ecx), %%ebp\n\t"
                 "movl 4(%%ecx), %%ecx\n\t"
                 "int $0x80\n\t"
                 "xchgl %%ecx, (%%esp)\n\t"
                 "movl %%ebx, 0(%%ecx)\n\t"
                 "movl %%edx, 8(%%ecx)\n\t"
                 "movl %%esi, 12(%%ecx)\n\t"
                 "movl %%edi, 16(%%ecx)\n\t"
                 "movl %%ebp, 20(%%ecx)\n\t"
                 "popl 4(%%ecx)\n\t"
                 "popl %%ebp"
                 : "+a"(ret), "+c"(r)
                 :
                 : "ebx", "edx", "esi", "edi", "memory", "cc");
    return ret;
}

constexpr regs6 pattern = { 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555,
                            0x66666666 };

bool same(const regs6 &a, const regs6 &b)
{
    return a.bx == b.bx && a.cx == b.cx && a.dx == b.dx && a.si == b.si && a.di == b.di &&
           a.bp == b.bp;
}

const char *const slot_names[NR_syscalls] = { SYSCALL_SLOT_NAMES };

} // namespace

KTEST(syscall, numbers_outside_the_table_and_unbuilt_slots_return_enosys)
{
    const unsigned long numbers[] = { NR_syscalls, NR_syscalls + 1, 1000, 0x7fffffff,
                                      0x80000000, 0xffffffff, 17 /* break */, 31 /* stty */,
                                      222, 251, 285 };
    for (unsigned long nr : numbers) {
        regs6 r = pattern;
        KEXPECT_EQ(int80(nr, &r), (long)-ENOSYS, "number %lu", nr);
        KEXPECT(same(r, pattern), "number %lu changed an argument register", nr);
    }
}

// The handler gets its arguments as copies: what it does with them never
// reaches the caller's registers, and its result is the only change.
KTEST(syscall, a_call_changes_only_ax)
{
    regs6 r = pattern;
    r.bx = 0;   // time(NULL)
    regs6 want = r;
    long t = int80(__NR_time, &r);
    KEXPECT(t > 0, "time %ld", t);
    KEXPECT(same(r, want), "registers after time: %lx %lx %lx %lx %lx %lx", r.bx, r.cx, r.dx,
            r.si, r.di, r.bp);
}

KTEST(syscall, every_slot_holds_its_handler_or_sys_ni_syscall)
{
    const unsigned long ni = (unsigned long)sys_ni_syscall;
    for (unsigned int nr = 0; nr < NR_syscalls; nr++) {
        unsigned long h = (unsigned long)sys_call_table[nr];
        if (!slot_names[nr]) {
            KEXPECT_EQ(h, ni, "slot %u has no call", nr);
            continue;
        }
        if (h == ni)
            continue;   // not built yet: the weak alias
        unsigned long size, off;
        char *mod;
        char name[128];
        const char *found = kallsyms_lookup(h, &size, &off, &mod, name);
        // A call may also carry its SyS_ name at the same address.
        bool same = found && (!strcmp(found, slot_names[nr]) ||
                              (!strncmp(found, "SyS_", 4) && !strncmp(slot_names[nr], "sys_", 4) &&
                               !strcmp(found + 4, slot_names[nr] + 4)));
        KEXPECT(same && off == 0, "slot %u: %s+%#lx, not %s", nr, found ? found : "?", off,
                slot_names[nr]);
    }
}

// Tracing work at entry runs the call through syscall_trace_enter, from
// the frame; emulation skips it and leaves -ENOSYS. Either way the exit
// goes through the work loop and returns.
KTEST(syscall, the_tracing_entry_runs_or_skips_the_call)
{
    struct thread_info *ti = current_thread_info();
    struct {
        int flag;
        bool runs;
    } cases[] = { { TIF_SYSCALL_TRACE, true }, { TIF_SYSCALL_EMU, false } };
    for (auto &c : cases) {
        regs6 r = pattern;
        r.bx = 0;
        set_ti_thread_flag(ti, c.flag);
        long ret = int80(__NR_time, &r);
        clear_ti_thread_flag(ti, c.flag);
        if (c.runs)
            KEXPECT(ret > 0, "flag %d: %ld", c.flag, ret);
        else
            KEXPECT_EQ(ret, (long)-ENOSYS, "flag %d", c.flag);
        KEXPECT_EQ(r.cx, pattern.cx, "flag %d", c.flag);
        KEXPECT_EQ(r.bp, pattern.bp, "flag %d", c.flag);
        // Out of range on the tracing path too.
        set_ti_thread_flag(ti, c.flag);
        ret = int80(NR_syscalls, &r);
        clear_ti_thread_flag(ti, c.flag);
        KEXPECT_EQ(ret, (long)-ENOSYS, "flag %d", c.flag);
    }
}

// Work raised before the call is done on the way out, and the loop ends.
KTEST(syscall, exit_work_is_done_and_the_loop_ends)
{
    struct thread_info *ti = current_thread_info();
    const int flags[] = { TIF_NEED_RESCHED, TIF_NOTIFY_RESUME };
    for (int f : flags) {
        regs6 r = pattern;
        r.bx = 0;
        set_ti_thread_flag(ti, f);
        long ret = int80(__NR_time, &r);
        KEXPECT(ret > 0, "flag %d: %ld", f, ret);
        KEXPECT(!test_ti_thread_flag(ti, f), "flag %d still set", f);
    }
}
