// Fatal assertions and warnings compiled into a ud2 instruction and a bug
// table entry: the invalid-opcode path asks here what the trap was.
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/console.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/sched.h>
#include <tovra/semaphore.h>
#include <x86/kdebug.h>

extern "C" {
extern struct semaphore console_sem;
extern int console_locked;
}

extern "C" {

// FIXME(#38): the modules' tables (module_bug_list,
// module_bug_finalize, module_bug_cleanup) join the search with the loader.
const struct bug_entry *find_bug(unsigned long bugaddr)
{
    for (const struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
        if (bug->bug_addr == bugaddr)
            return bug;
    return nullptr;
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
    if (!is_valid_bugaddr(bugaddr))
        return BUG_TRAP_TYPE_NONE;

    const struct bug_entry *bug = find_bug(bugaddr);
    const char *file = bug ? bug->file : nullptr;
    unsigned line = bug ? bug->line : 0;

    if (bug && (bug->flags & BUGFLAG_WARNING)) {
        printk(KERN_WARNING "------------[ cut here ]------------\n");
        if (file)
            printk(KERN_WARNING "WARNING: at %s:%u\n", file, line);
        else
            printk(KERN_WARNING "WARNING: at %p [verbose debug info unavailable]\n",
                   (void *)bugaddr);
        print_modules();
        show_regs(regs);
        print_oops_end_marker();
        add_taint(BUG_GET_TAINT(bug), LOCKDEP_STILL_OK);
        return BUG_TRAP_TYPE_WARN;
    }

    printk(KERN_DEFAULT "------------[ cut here ]------------\n");
    if (file)
        printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
    else
        printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n", (void *)bugaddr);
    return BUG_TRAP_TYPE_BUG;
}

} // extern "C"

// The task that prints an oops's records to the consoles, holding the
// console lock, from bust_spinlocks(0).
static struct task_struct *oops_console_printer;

extern "C" {

void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
        return;
    }
    // FIXME(vt): unblank_screen.
    struct task_struct *outer = oops_console_printer;
    oops_console_printer = current;
    console_unblank();
    oops_console_printer = outer;
    if (--oops_in_progress == 0)
        wake_up_klogd();
}

// A task that dies of an oops inside a console driver while it printed an
// oops holds the console lock: give it back, or no console prints again.
// The records stay in the ring for the next printer.
void oops_release_console(void)
{
    if (oops_console_printer != current)
        return;
    oops_console_printer = nullptr;
    console_locked = 0;
    up(&console_sem);
}

void copy_from_user_overflow(void)
{
    WARN(1, "Buffer overflow detected!\n");
}
EXPORT_SYMBOL(copy_from_user_overflow);

} // extern "C"
