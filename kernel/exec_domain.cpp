// Execution domains: the registry of handler records that personalities
// select, the personality call and /proc/execdomains.
#include <tovra/syscalls.h>
#include <tovra/personality.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/spinlock.h>
#include <tovra/module.h>
#include <tovra/kmod.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/fs.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>

extern "C" {

// Signal numbers of the built-in domain map to themselves.
unsigned long ident_map[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
};

struct exec_domain default_exec_domain = {
    .name = "Tovra",
    .handler = default_handler,
    .pers_low = 0,
    .pers_high = 0,
    .signal_map = ident_map,
    .signal_invmap = ident_map,
};

struct exec_domain *exec_domains = &default_exec_domain;
DEFINE_RWLOCK(exec_domains_lock);

// The old gate of a foreign binary: a base-0 task with this handler gets
// SIGSEGV; a switch to a domain with a handler of its own hands over.
void default_handler(int segment, struct pt_regs *regs)
{
    set_personality(0);
    handler_t h = current_thread_info()->exec_domain->handler;
    if (h != default_handler) {
        h(segment, regs);
        return;
    }
    send_sig(SIGSEGV, current, 1);
}

static struct exec_domain *find_exec_domain(unsigned int base)
{
    for (struct exec_domain *ep = exec_domains; ep; ep = ep->next) {
        if (base >= ep->pers_low && base <= ep->pers_high && try_module_get(ep->module))
            return ep;
    }
    return nullptr;
}

static struct exec_domain *lookup_exec_domain(unsigned int personality)
{
    unsigned int base = personality & PER_MASK;
    read_lock(&exec_domains_lock);
    struct exec_domain *ep = find_exec_domain(base);
    read_unlock(&exec_domains_lock);
    if (ep)
        return ep;
    request_module("personality-%d", base);
    read_lock(&exec_domains_lock);
    ep = find_exec_domain(base);
    read_unlock(&exec_domains_lock);
    return ep ? ep : &default_exec_domain;
}

int register_exec_domain(struct exec_domain *ep)
{
    if (!ep)
        return -EINVAL;
    if (ep->next)
        return -EBUSY;
    write_lock(&exec_domains_lock);
    for (struct exec_domain *tmp = exec_domains; tmp; tmp = tmp->next) {
        if (tmp == ep) {
            write_unlock(&exec_domains_lock);
            return -EBUSY;
        }
    }
    ep->next = exec_domains;
    exec_domains = ep;
    write_unlock(&exec_domains_lock);
    return 0;
}

int unregister_exec_domain(struct exec_domain *ep)
{
    write_lock(&exec_domains_lock);
    for (struct exec_domain **epp = &exec_domains; *epp; epp = &(*epp)->next) {
        if (*epp == ep) {
            *epp = ep->next;
            ep->next = nullptr;
            write_unlock(&exec_domains_lock);
            return 0;
        }
    }
    write_unlock(&exec_domains_lock);
    return -EINVAL;
}

int __set_personality(unsigned int personality)
{
    struct exec_domain *oep = current_thread_info()->exec_domain;
    current_thread_info()->exec_domain = lookup_exec_domain(personality);
    current->personality = personality;
    if (oep)
        module_put(oep->module);
    return 0;
}

long sys_personality(unsigned int personality)
{
    unsigned int old = current->personality;
    if (personality != 0xffffffff && personality != old)
        set_personality(personality);
    return (long)old;
}

static int execdomains_proc_show(struct seq_file *m, void *v)
{
    read_lock(&exec_domains_lock);
    for (struct exec_domain *ep = exec_domains; ep; ep = ep->next) {
        seq_printf(m, "%d-%d\t%-16s\t[%s]\n", ep->pers_low, ep->pers_high, ep->name,
                   ep->module ? ep->module->name : "kernel");
    }
    read_unlock(&exec_domains_lock);
    return 0;
}

static int execdomains_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, execdomains_proc_show, nullptr);
}

static const struct file_operations execdomains_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = execdomains_proc_open,
    .release = single_release,
};

static int __init proc_execdomains_init(void)
{
    proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
    return 0;
}

// The core-dump writer's architecture hooks: nothing extra on this one.
int elf_core_extra_phdrs(void) { return 0; }
int elf_core_write_extra_phdrs(struct file *file, loff_t offset) { return 1; }
int elf_core_write_extra_data(struct file *file) { return 1; }
size_t elf_core_extra_data_size(void) { return 0; }

} // extern "C"

device_initcall(proc_execdomains_init);
