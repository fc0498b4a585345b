// The kernel profiler: each tick (or scheduler call) adds a hit to the
// counter of the interrupted text address. A CPU first gathers hits in a
// small private hash page and adds them to the shared counters when the
// page fills or the profile is read, so that CPUs rarely share a line.
#include <tovra/profile.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/atomic.h>
#include <tovra/cpumask.h>
#include <tovra/cpu.h>
#include <tovra/smp.h>
#include <tovra/percpu.h>
#include <tovra/mutex.h>
#include <tovra/notifier.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/vmalloc.h>
#include <tovra/bitmap.h>
#include <tovra/seq_file.h>
#include <tovra/proc_fs.h>
#include <tovra/fs_file.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/export.h>
#include <x86/irq_regs.h>
#include <x86/time.h>
#include <x86/apic.h>
#include <x86/ptrace.h>

struct profile_hit {
    u32 pc, hits;
};
static_assert(sizeof(struct profile_hit) == 8);

#define PROFILE_GRPSHIFT 3
#define PROFILE_GRPSZ    (1 << PROFILE_GRPSHIFT)
#define NR_PROFILE_HIT   (PAGE_SIZE / sizeof(struct profile_hit))
#define NR_PROFILE_GRP   (NR_PROFILE_HIT / PROFILE_GRPSZ)

extern "C" {
extern char _stext[], _etext[];

atomic_t *prof_buffer;
unsigned long prof_len;
int prof_shift;
int prof_on __read_mostly;
EXPORT_SYMBOL_GPL(prof_on);
struct cpumask prof_cpu_mask;
DEFINE_PER_CPU(struct profile_hit *, cpu_profile_hits[2]);
DEFINE_PER_CPU(int, cpu_profile_flip);
DEFINE_MUTEX(profile_flip_mutex);

BLOCKING_NOTIFIER_HEAD(task_exit_notifier);
ATOMIC_NOTIFIER_HEAD(task_free_notifier);
BLOCKING_NOTIFIER_HEAD(munmap_notifier);

// A shift outside 0..31 cannot size the counters: such a value is ignored
// like any other that is not a number.
int profile_setup(char *str)
{
    static const char schedstr[] = "schedule";
    static const char sleepstr[] = "sleep";
    static const char qebstr[] = "qeb";
    int par;
    auto shift_ok = [&](char **s) { return get_option(s, &par) && par >= 0 && par < 32; };

    if (!strncmp(str, sleepstr, strlen(sleepstr))) {
        pr_warn("kernel sleep profiling requires CONFIG_SCHEDSTATS\n");
    } else if (!strncmp(str, schedstr, strlen(schedstr))) {
        prof_on = SCHED_PROFILING;
        if (str[strlen(schedstr)] == ',')
            str += strlen(schedstr) + 1;
        if (shift_ok(&str))
            prof_shift = par;
        pr_info("kernel schedule profiling enabled (shift: %ld)\n", (long)prof_shift);
    } else if (!strncmp(str, qebstr, strlen(qebstr))) {
        prof_on = QEB_PROFILING;
        if (str[strlen(qebstr)] == ',')
            str += strlen(qebstr) + 1;
        if (shift_ok(&str))
            prof_shift = par;
        pr_info("kernel QEB profiling enabled (shift: %ld)\n", (long)prof_shift);
    } else if (shift_ok(&str)) {
        prof_shift = par;
        prof_on = CPU_PROFILING;
        pr_info("kernel profiling enabled (shift: %ld)\n", (long)prof_shift);
    }
    return 1;
}
__setup("profile=", profile_setup);

// At least one counter, so that the last one always exists.
int profile_init(void)
{
    if (!prof_on || prof_buffer)
        return 0;
    prof_len = (unsigned long)(_etext - _stext) >> prof_shift;
    if (!prof_len)
        prof_len = 1;
    size_t buffer_bytes = prof_len * sizeof(atomic_t);
    cpumask_copy(&prof_cpu_mask, cpu_possible_mask);

    prof_buffer = (atomic_t *)kzalloc(buffer_bytes, GFP_KERNEL | __GFP_NOWARN);
    if (prof_buffer)
        return 0;
    prof_buffer = (atomic_t *)alloc_pages_exact(buffer_bytes,
                                                GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);
    if (prof_buffer)
        return 0;
    prof_buffer = (atomic_t *)vzalloc(buffer_bytes);
    if (prof_buffer)
        return 0;
    return -ENOMEM;
}

} // extern "C"

namespace {

void __profile_flip_buffers(void *unused)
{
    int cpu = smp_processor_id();
    per_cpu(cpu_profile_flip, cpu) = !per_cpu(cpu_profile_flip, cpu);
}

// Every CPU moves to its other page, so that the one in use before can be
// emptied without a CPU counting into it.
void flip_all(void)
{
    on_each_cpu(__profile_flip_buffers, nullptr, 1);
}

// The page cpu left at the flip. Not the one this CPU left: a CPU that came
// up since starts on page 0 whatever the others use, so their flips differ.
// Under profile_flip_mutex, which every flip takes.
struct profile_hit *left_page(unsigned int cpu)
{
    return per_cpu(cpu_profile_hits, cpu)[!per_cpu(cpu_profile_flip, cpu)];
}

} // namespace

extern "C" void profile_flip_buffers(void)
{
    mutex_guard g(&profile_flip_mutex);
    flip_all();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct profile_hit *hits = left_page(cpu);
        if (!hits)
            continue;
        for (unsigned int i = 0; i < NR_PROFILE_HIT; i++) {
            if (hits[i].hits)
                atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
            hits[i].hits = hits[i].pc = 0;
        }
    }
}

extern "C" void profile_discard_flip_buffers(void)
{
    mutex_guard g(&profile_flip_mutex);
    flip_all();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct profile_hit *hits = left_page(cpu);
        if (hits)
            memset(hits, 0, NR_PROFILE_HIT * sizeof(struct profile_hit));
    }
}

namespace {

void free_hit_pages(unsigned int cpu)
{
    for (int i = 0; i < 2; i++) {
        if (struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[i]) {
            per_cpu(cpu_profile_hits, cpu)[i] = nullptr;
            __free_page(virt_to_page(hits));
        }
    }
}

// Both hit pages of cpu, zeroed: 0 or -ENOMEM (with none left allocated).
int alloc_hit_pages(unsigned int cpu)
{
    for (int i = 1; i >= 0; i--) {
        if (per_cpu(cpu_profile_hits, cpu)[i])
            continue;
        struct page *page = alloc_pages_node(numa_node_id(), GFP_KERNEL | __GFP_ZERO, 0);
        if (!page) {
            free_hit_pages(cpu);
            return -ENOMEM;
        }
        per_cpu(cpu_profile_hits, cpu)[i] = (struct profile_hit *)page_address(page);
    }
    return 0;
}

} // namespace

extern "C" int profile_cpu_callback(struct notifier_block *info, unsigned long action,
                                    void *__cpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)__cpu;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN:
        per_cpu(cpu_profile_flip, cpu) = 0;
        if (alloc_hit_pages(cpu))
            return notifier_from_errno(-ENOMEM);
        break;
    case CPU_ONLINE:
    case CPU_ONLINE_FROZEN:
        cpumask_set_cpu(cpu, &prof_cpu_mask);
        break;
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED_FROZEN:
    case CPU_DEAD:
    case CPU_DEAD_FROZEN: {
        cpumask_clear_cpu(cpu, &prof_cpu_mask);
        // A flush that found the CPU still online may be emptying its
        // pages: they go only after it.
        mutex_guard g(&profile_flip_mutex);
        free_hit_pages(cpu);
        break;
    }
    }
    return NOTIFY_OK;
}

namespace {

struct notifier_block profile_cpu_nb = { .notifier_call = profile_cpu_callback };

// The file: word 0 is the bytes per counter, then the counters.
ssize_t read_profile(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    unsigned int sample_step = 1U << prof_shift;
    size_t size = (prof_len + 1) * sizeof(unsigned int);
    profile_flip_buffers();
    if (*ppos < 0 || (u64)*ppos >= size)
        return 0;
    size_t p = (size_t)*ppos;
    if (count > size - p)
        count = size - p;
    ssize_t read = 0;
    while (p < sizeof(unsigned int) && count > 0) {
        if (put_user(((char *)&sample_step)[p], buf))
            return -EFAULT;
        buf = buf + 1;
        p++;
        count--;
        read++;
    }
    if (copy_to_user(buf, (char *)prof_buffer + p - sizeof(atomic_t), count))
        return -EFAULT;
    read += (ssize_t)count;
    *ppos += read;
    return read;
}

// Four bytes would set the timer multiplier, which this machine cannot do;
// anything else clears the profile.
ssize_t write_profile(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    if (count == sizeof(int)) {
        unsigned int multiplier;
        if (copy_from_user(&multiplier, buf, sizeof(int)))
            return -EFAULT;
        if (setup_profiling_timer(multiplier))
            return -EINVAL;
    }
    profile_discard_flip_buffers();
    memset(prof_buffer, 0, prof_len * sizeof(atomic_t));
    return (ssize_t)count;
}

const struct file_operations proc_profile_operations = {
    .llseek = default_llseek,
    .read = read_profile,
    .write = write_profile,
};

int prof_cpu_mask_proc_show(struct seq_file *m, void *v)
{
    char buf[NR_CPUS / 4 + NR_CPUS / 32 + 2];
    bitmap_scnprintf(buf, sizeof(buf), cpumask_bits(&prof_cpu_mask), nr_cpu_ids);
    seq_printf(m, "%s\n", buf);
    return 0;
}

int prof_cpu_mask_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, prof_cpu_mask_proc_show, nullptr);
}

ssize_t prof_cpu_mask_proc_write(struct file *file, user_ptr<const char> buffer, size_t count,
                                 loff_t *pos)
{
    struct cpumask new_value;
    int err = cpumask_parse_user(buffer, (int)count, &new_value);
    if (err)
        return err;
    cpumask_copy(&prof_cpu_mask, &new_value);
    return (ssize_t)count;
}

const struct file_operations prof_cpu_mask_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = prof_cpu_mask_proc_write,
    .open = prof_cpu_mask_proc_open,
    .release = single_release,
};

void profile_nop(void *unused) {}

} // namespace

extern "C" {

// pc is the counter; the groups of eight entries are probed from pc's own
// with an odd stride, so that every group is tried before the page spills.
void profile_hits(int type, void *__pc, unsigned int nr_hits)
{
    if (prof_on != type || !prof_buffer)
        return;
    unsigned long pc = ((unsigned long)__pc - (unsigned long)_stext) >> prof_shift;
    if (pc > prof_len - 1)
        pc = prof_len - 1;
    unsigned int primary = (unsigned int)(pc & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
    unsigned int secondary = (unsigned int)(~(pc << 1) & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
    unsigned long flags;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[per_cpu(cpu_profile_flip, cpu)];
    if (!hits) {
        local_irq_restore(flags);
        return;
    }
    unsigned int i = primary;
    do {
        for (unsigned int j = 0; j < PROFILE_GRPSZ; j++) {
            if (hits[i + j].pc == pc) {
                hits[i + j].hits += nr_hits;
                goto out;
            }
            if (!hits[i + j].hits) {
                hits[i + j].pc = (u32)pc;
                hits[i + j].hits = nr_hits;
                goto out;
            }
        }
        i = (i + secondary) & (NR_PROFILE_HIT - 1);
    } while (i != primary);

    // Every group is full: this hit and the whole page go to the counters.
    atomic_add((int)nr_hits, &prof_buffer[pc]);
    for (i = 0; i < NR_PROFILE_HIT; i++) {
        atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
        hits[i].pc = hits[i].hits = 0;
    }
out:
    local_irq_restore(flags);
}
EXPORT_SYMBOL_GPL(profile_hits);

void profile_tick(int type)
{
    if (likely(prof_on != type))
        return;
    struct pt_regs *regs = get_irq_regs();
    if (regs && !user_mode_vm(regs) && cpumask_test_cpu(smp_processor_id(), &prof_cpu_mask))
        profile_hits(type, (void *)profile_pc(regs), 1);
}

int create_proc_profile(void)
{
    if (!prof_on || !prof_buffer)
        return 0;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        per_cpu(cpu_profile_flip, cpu) = 0;
        if (alloc_hit_pages(cpu))
            goto out_cleanup;
    }
    {
        struct proc_dir_entry *entry =
            proc_create("profile", 0644, nullptr, &proc_profile_operations);
        if (!entry)
            return 0;
        proc_set_size(entry, (loff_t)((1 + prof_len) * sizeof(atomic_t)));
    }
    register_cpu_notifier(&profile_cpu_nb);
    return 0;

out_cleanup:
    prof_on = 0;
    smp_mb();
    on_each_cpu(profile_nop, nullptr, 1);
    for_each_online_cpu(cpu)
        free_hit_pages(cpu);
    return -ENOMEM;
}
device_initcall(create_proc_profile);

void create_prof_cpu_mask(void)
{
    proc_create("irq/prof_cpu_mask", 0600, nullptr, &prof_cpu_mask_proc_fops);
}

void profile_task_exit(struct task_struct *task)
{
    blocking_notifier_call_chain(&task_exit_notifier, 0, task);
}

int profile_handoff_task(struct task_struct *task)
{
    int ret = atomic_notifier_call_chain(&task_free_notifier, 0, task);
    return ret == NOTIFY_OK ? 1 : 0;
}

void profile_munmap(unsigned long addr)
{
    blocking_notifier_call_chain(&munmap_notifier, 0, (void *)addr);
}

int task_handoff_register(struct notifier_block *n)
{
    return atomic_notifier_chain_register(&task_free_notifier, n);
}
EXPORT_SYMBOL_GPL(task_handoff_register);

int task_handoff_unregister(struct notifier_block *n)
{
    return atomic_notifier_chain_unregister(&task_free_notifier, n);
}
EXPORT_SYMBOL_GPL(task_handoff_unregister);

int profile_event_register(enum profile_type type, struct notifier_block *n)
{
    switch (type) {
    case PROFILE_TASK_EXIT:
        return blocking_notifier_chain_register(&task_exit_notifier, n);
    case PROFILE_MUNMAP:
        return blocking_notifier_chain_register(&munmap_notifier, n);
    }
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(profile_event_register);

int profile_event_unregister(enum profile_type type, struct notifier_block *n)
{
    switch (type) {
    case PROFILE_TASK_EXIT:
        return blocking_notifier_chain_unregister(&task_exit_notifier, n);
    case PROFILE_MUNMAP:
        return blocking_notifier_chain_unregister(&munmap_notifier, n);
    }
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(profile_event_unregister);

} // extern "C"
