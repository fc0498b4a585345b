// /proc/cpuinfo: one record per online CPU, from its identification record.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/cpumask.h>
#include <tovra/cpufreq.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/smp.h>
#include <x86/processor.h>
#include <x86/cpufeature.h>
#include <x86/smp.h>
#include <x86/topology.h>
#include <x86/tsc.h>

namespace {

const char *yes_no(bool v)
{
    return v ? "yes" : "no";
}

void show_cpuinfo_core(struct seq_file *m, const struct cpuinfo_x86 *c, unsigned int cpu)
{
    seq_printf(m, "physical id\t: %d\n", c->phys_proc_id);
    seq_printf(m, "siblings\t: %d\n", cpumask_weight(topology_core_cpumask(cpu)));
    seq_printf(m, "core id\t\t: %d\n", c->cpu_core_id);
    seq_printf(m, "cpu cores\t: %d\n", c->booted_cores);
    seq_printf(m, "apicid\t\t: %d\n", c->apicid);
    seq_printf(m, "initial apicid\t: %d\n", c->initial_apicid);
}

void show_cpuinfo_misc(struct seq_file *m, const struct cpuinfo_x86 *c)
{
    seq_printf(m,
               "fdiv_bug\t: %s\nf00f_bug\t: %s\ncoma_bug\t: %s\nfpu\t\t: %s\n"
               "fpu_exception\t: %s\ncpuid level\t: %d\nwp\t\t: %s\n",
               yes_no(cpu_has(&boot_cpu_data, X86_BUG_FDIV)),
               yes_no(cpu_has(&boot_cpu_data, X86_BUG_F00F)),
               yes_no(cpu_has(&boot_cpu_data, X86_BUG_COMA)), "yes", "yes", c->cpuid_level,
               yes_no(c->wp_works_ok != 0));
}

} // namespace

extern "C" {

static int show_cpuinfo(struct seq_file *m, void *v)
{
    auto *c = (struct cpuinfo_x86 *)v;
    unsigned int cpu = c->cpu_index;

    seq_printf(m,
               "processor\t: %u\nvendor_id\t: %s\ncpu family\t: %d\nmodel\t\t: %u\n"
               "model name\t: %s\n",
               cpu, c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown", c->x86,
               c->x86_model, c->x86_model_id[0] ? c->x86_model_id : "unknown");
    if (c->x86_mask || c->cpuid_level >= 0)
        seq_printf(m, "stepping\t: %d\n", c->x86_mask);
    else
        seq_puts(m, "stepping\t: unknown\n");
    if (c->microcode)
        seq_printf(m, "microcode\t: 0x%x\n", c->microcode);
    if (cpu_has(c, X86_FEATURE_TSC)) {
        unsigned int freq = cpufreq_quick_get(cpu);
        if (!freq)
            freq = (unsigned int)cpu_khz;
        seq_printf(m, "cpu MHz\t\t: %u.%03u\n", freq / 1000, freq % 1000);
    }
    if (c->x86_cache_size >= 0)
        seq_printf(m, "cache size\t: %d KB\n", c->x86_cache_size);

    show_cpuinfo_core(m, c, cpu);
    show_cpuinfo_misc(m, c);

    seq_puts(m, "flags\t\t:");
    for (unsigned int i = 0; i < 32 * NCAPINTS; i++)
        if (cpu_has(c, i) && x86_cap_flags[i] != nullptr)
            seq_printf(m, " %s", x86_cap_flags[i]);

    seq_printf(m, "\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / (500000 / HZ),
               (c->loops_per_jiffy / (5000 / HZ)) % 100);
    seq_printf(m, "clflush size\t: %u\n", c->x86_clflush_size);
    seq_printf(m, "cache_alignment\t: %d\n", c->x86_cache_alignment);
    seq_printf(m, "address sizes\t: %u bits physical, %u bits virtual\n", c->x86_phys_bits,
               c->x86_virt_bits);

    seq_puts(m, "power management:");
    for (int i = 0; i < 32; i++) {
        if (c->x86_power & (1 << i)) {
            if (x86_power_flags[i] != nullptr)
                seq_printf(m, "%s%s", x86_power_flags[i][0] ? " " : "", x86_power_flags[i]);
            else
                seq_printf(m, " [%d]", i);
        }
    }
    seq_puts(m, "\n\n");
    return 0;
}

static void *c_start(struct seq_file *m, loff_t *pos)
{
    if (*pos >= nr_cpu_ids)
        return nullptr;
    *pos = cpumask_next((int)*pos - 1, cpu_online_mask);
    if (*pos < nr_cpu_ids)
        return &cpu_data(*pos);
    return nullptr;
}

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return c_start(m, pos);
}

static void c_stop(struct seq_file *m, void *v)
{
}

extern const struct seq_operations cpuinfo_op;
const struct seq_operations cpuinfo_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_cpuinfo,
};

static int cpuinfo_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &cpuinfo_op);
}

extern const struct file_operations proc_cpuinfo_operations;
const struct file_operations proc_cpuinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cpuinfo_open,
    .release = seq_release,
};

static int __init proc_cpuinfo_init(void)
{
    proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
    return 0;
}

} // extern "C"

fs_initcall(proc_cpuinfo_init);
