// Fatal assertions and warnings compiled into a ud2 instruction and a bug
// table entry: the invalid-opcode path asks here what the trap was.
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/console.h>
#include <tovra/vt_kern.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/sched.h>
#include <tovra/semaphore.h>
#include <x86/kdebug.h>
#include <tovra/module.h>
#include <tovra/rculist.h>
#include <tovra/string.h>
#include <uapi/tovra/elf.h>

extern "C" {
extern struct semaphore console_sem;
extern int console_locked;
}

extern "C" {

// The BUG tables of loaded modules, walked with preemption disabled;
// changed under module_mutex, removals under stop-machine.
LIST_HEAD(module_bug_list);

static const struct bug_entry *module_find_bug(unsigned long bugaddr)
{
    const struct bug_entry *ret = nullptr;
    preempt_disable();
    struct module *mod;
    list_for_each_entry_rcu(mod, &module_bug_list, bug_list) {
        for (unsigned i = 0; i < mod->num_bugs; ++i) {
            if (mod->bug_table[i].bug_addr == bugaddr) {
                ret = &mod->bug_table[i];
                break;
            }
        }
        if (ret)
            break;
    }
    preempt_enable();
    return ret;
}

void module_bug_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *mod)
{
    const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;
    mod->bug_table = nullptr;
    mod->num_bugs = 0;
    // The last table of that name wins.
    for (unsigned i = 0; i < hdr->e_shnum; i++) {
        if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table"))
            continue;
        mod->bug_table = (struct bug_entry *)(unsigned long)sechdrs[i].sh_addr;
        mod->num_bugs = sechdrs[i].sh_size / sizeof(struct bug_entry);
    }
    // Traps read the list without a lock: link after the table is set.
    list_add_rcu(&mod->bug_list, &module_bug_list);
}

void module_bug_cleanup(struct module *mod)
{
    list_del_rcu(&mod->bug_list);
}

const struct bug_entry *find_bug(unsigned long bugaddr)
{
    for (const struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
        if (bug->bug_addr == bugaddr)
            return bug;
    return module_find_bug(bugaddr);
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
    unblank_screen();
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
