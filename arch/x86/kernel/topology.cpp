// The per-CPU devices that say whether a CPU may be taken offline.
#include <x86/cpu.h>
#include <x86/cpufeature.h>
#include <x86/io_apic.h>
#include <x86/irq_vectors.h>
#include <x86/processor.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/init.h>
#include <tovra/irqdesc.h>
#include <tovra/percpu.h>
#include <tovra/export.h>

extern "C" {

DEFINE_PER_CPU(struct x86_cpu, cpu_devices);
int cpu0_hotpluggable;

static int __init enable_cpu0_hotplug(char *str)
{
    cpu0_hotpluggable = 1;
    return 1;
}
__setup("cpu0_hotplug", enable_cpu0_hotplug);

// A legacy interrupt with a handler that the IO-APIC does not deliver
// comes through the PIC, which only reaches the boot CPU.
static bool cpu0_serves_pic_irq(void)
{
    for (unsigned int irq = 0; irq < NR_LEGACY_IRQS; irq++)
        if (!IO_APIC_IRQ(irq) && irq_has_action(irq))
            return true;
    return false;
}

int arch_register_cpu(int num)
{
    struct cpuinfo_x86 *c = &boot_cpu_data;
    if (c->x86_vendor != X86_VENDOR_INTEL)
        cpu0_hotpluggable = 0;
    if (num == 0 && cpu0_hotpluggable && cpu0_serves_pic_irq())
        cpu0_hotpluggable = 0;
    struct x86_cpu *dev = &per_cpu(cpu_devices, num);
    dev->cpu.hotpluggable = num != 0 || cpu0_hotpluggable;
    return register_cpu(&dev->cpu, num);
}
EXPORT_SYMBOL(arch_register_cpu);

void arch_unregister_cpu(int num)
{
    unregister_cpu(&per_cpu(cpu_devices, num).cpu);
}
EXPORT_SYMBOL(arch_unregister_cpu);

static int __init topology_init(void)
{
    unsigned int cpu;
    for_each_present_cpu(cpu)
        arch_register_cpu((int)cpu);
    return 0;
}
subsys_initcall(topology_init);

}
