// Fatal assertions and warnings compiled into a ud2 instruction and a bug
// table entry: the invalid-opcode path asks here what the trap was.
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/console.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <x86/kdebug.h>

extern "C" {

// FIXME(module-loader issue): the modules' tables (module_bug_list,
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

void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
        return;
    }
    // FIXME(virtual-console issue): unblank_screen.
    console_unblank();
    if (--oops_in_progress == 0)
        wake_up_klogd();
}

void copy_from_user_overflow(void)
{
    WARN(1, "Buffer overflow detected!\n");
}
EXPORT_SYMBOL(copy_from_user_overflow);

} // extern "C"
