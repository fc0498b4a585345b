// The PC's end of restart, halt and power-off: stopping the other CPUs and
// the interrupt hardware, then the reset methods in turn until one works.
#include <tovra/efi.h>
#include <tovra/reboot.h>
#include <tovra/dmi.h>
#include <acpi/acpi_system.h>
#include <tovra/types.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/delay.h>
#include <tovra/atomic.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/pci.h>
#include <tovra/kernel.h>
#include <tovra/preempt.h>
#include <x86/msr.h>
#include <x86/io.h>
#include <x86/page.h>
#include <x86/irqflags.h>
#include <x86/desc.h>
#include <x86/processor.h>
#include <x86/apic.h>
#include <x86/io_apic.h>
#include <x86/hpet.h>
#include <x86/smp.h>
#include <x86/nmi.h>
#include <x86/irq_vectors.h>
#include <x86/process.h>
#include <x86/reboot.h>
#include <x86/realmode.h>
#include <x86/rtc.h>
#include <x86/pgtable_32.h>

constexpr unsigned int CPUID1_ECX_VMX = 1u << 5;
constexpr unsigned long CR4_VMXE = 1ul << 13;

static bool cpu_vmx_enabled()
{
    return (cpuid_ecx(1) & CPUID1_ECX_VMX) && (read_cr4() & CR4_VMXE);
}

extern "C" {

int reboot_emergency;
// Whether a direct PCI configuration mechanism was found.
bool port_cf9_safe;

void machine_real_restart(unsigned int type)
{
    local_irq_disable();
    // Shutdown status 0: a normal reset, whatever the start-up of the other
    // CPUs left there. The lock may belong to a CPU stopped inside it: the
    // machine goes down all the same.
    const bool locked = rt_spin_trylock(&rtc_lock);
    CMOS_WRITE(0x00, 0x8f);
    if (locked)
        rt_spin_unlock_after_trylock_in_irq(&rtc_lock);
    // The boot head's table maps the real-mode copy at its physical address,
    // where the restart code turns paging off under its own feet.
    write_cr3(__pa(initial_page_table));
    auto restart = (void (*)(unsigned int))(unsigned long)real_mode_header->machine_real_restart_asm;
    restart(type);
}

void cpu_emergency_vmxoff(void)
{
    if (cpu_vmx_enabled()) {
        asm volatile("vmxoff" : : : "cc", "memory");
        write_cr4(read_cr4() & ~CR4_VMXE);
    }
}

} // extern "C"

namespace {

void vmxoff_nmi(int, struct pt_regs *)
{
    cpu_emergency_vmxoff();
}

// Every CPU leaves VMX: a processor in VMX operation ignores INIT, which
// the reset methods rely on.
void emergency_vmx_disable_all()
{
    local_irq_disable();
    if (cpu_vmx_enabled()) {
        cpu_emergency_vmxoff();
        nmi_shootdown_cpus(vmxoff_nmi);
    }
}

// Waits until the keyboard controller's input buffer is empty, or gives up.
void kb_wait()
{
    for (int i = 0; i < 0x10000; i++) {
        if ((inb(0x64) & 0x02) == 0)
            break;
        udelay(2);
    }
}

// Boards whose keyboard-controller reset needs a chipset device poked
// first.
namespace {

void cs5530a_warm_reset(struct pci_dev *dev)
{
    pci_write_config_byte(dev, 0x44, 0x1);
    udelay(50);
}

void cs5536_warm_reset(struct pci_dev *)
{
    wrmsrl(0x51400017, 1);
    udelay(50);
}

// Through mechanism 1 directly: bus 0, device 7, function 0, register 0x40.
void rdc321x_reset(struct pci_dev *)
{
    outl(0x80003840, 0xcf8);
    u32 i = inl(0xcfc);
    outl(i | 0x1600, 0xcfc);
    outb(1, 0x92);
}

void ce4100_reset(struct pci_dev *)
{
    for (int i = 0; i < 10; i++) {
        outb(0x2, 0xcf9);
        udelay(50);
    }
}

struct reboot_fixup {
    u16 vendor, device;
    void (*reset)(struct pci_dev *dev);
};

constexpr reboot_fixup reboot_fixups[] = {
    { PCI_VENDOR_ID_CYRIX, 0x0100, cs5530a_warm_reset },
    { 0x100b, 0x0510, cs5530a_warm_reset },
    { PCI_VENDOR_ID_AMD, 0x2090, cs5536_warm_reset },
    { 0x17f3, 0x6030, rdc321x_reset },
    { PCI_VENDOR_ID_INTEL, 0x0708, ce4100_reset },
};

// The devices present, found once the bus is scanned: a restart runs with
// interrupts off, where the device list cannot be searched.
struct pci_dev *reboot_fixup_devs[ARRAY_SIZE(reboot_fixups)];

int __init find_reboot_fixup_devs(void)
{
    for (size_t i = 0; i < ARRAY_SIZE(reboot_fixups); i++)
        reboot_fixup_devs[i] = pci_get_device(reboot_fixups[i].vendor, reboot_fixups[i].device,
                                              nullptr);
    return 0;
}
late_initcall(find_reboot_fixup_devs);

} // namespace

void mach_reboot_fixups()
{
    if (in_interrupt())
        return;
    for (size_t i = 0; i < ARRAY_SIZE(reboot_fixups); i++)
        if (reboot_fixup_devs[i])
            reboot_fixups[i].reset(reboot_fixup_devs[i]);
}

} // namespace

extern "C" {
static void native_machine_emergency_restart()
{
    if (reboot_emergency)
        emergency_vmx_disable_all();

    // The firmware reads this flag: 0x1234 skips the memory test.
    *(volatile u16 *)__va(0x472) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;

    const int orig_type = reboot_type;
    bool attempted = false;
    for (;;) {
        switch (reboot_type) {
        case BOOT_ACPI:
            acpi_reboot();
            reboot_type = BOOT_KBD;
            break;
        case BOOT_KBD:
            mach_reboot_fixups();
            for (int i = 0; i < 10; i++) {
                kb_wait();
                udelay(50);
                outb(0xfe, 0x64);               // pulse the reset line
                udelay(50);
            }
            if (!attempted && orig_type == BOOT_ACPI) {
                attempted = true;
                reboot_type = BOOT_ACPI;
            } else {
                reboot_type = BOOT_TRIPLE;
            }
            break;
        case BOOT_TRIPLE: {
            // An empty interrupt table turns the next trap into a triple fault.
            const struct desc_ptr no_idt = { 0, 0 };
            load_idt(&no_idt);
            asm volatile("int3");
            reboot_type = BOOT_KBD;
            break;
        }
        case BOOT_BIOS:
            machine_real_restart(MRR_BIOS);
            reboot_type = BOOT_KBD;
            break;
        case BOOT_EFI:
            // Until virtual mode is entered (a panic during start-up) the
            // services bit is set but no wrapper is installed.
            if (efi_enabled(EFI_RUNTIME_SERVICES) && efi.reset_system)
                efi.reset_system(reboot_mode == REBOOT_WARM ? EFI_RESET_WARM : EFI_RESET_COLD,
                                 EFI_SUCCESS, 0, nullptr);
            reboot_type = BOOT_KBD;
            break;
        case BOOT_CF9:
            port_cf9_safe = true;
            [[fallthrough]];
        case BOOT_CF9_COND:
            if (port_cf9_safe) {
                const u8 code = reboot_mode == REBOOT_WARM ? 0x06 : 0x0e;
                const u8 v = inb(0xcf9) & ~code;
                outb(v | 0x02, 0xcf9);          // ask for a hard reset
                udelay(50);
                outb(v | code, 0xcf9);          // and perform it
                udelay(50);
            }
            reboot_type = BOOT_KBD;
            break;
        default:
            for (;;)
                cpu_relax();
        }
    }
}

static void native_machine_shutdown()
{
    // The IO-APIC goes first: it may route interrupts to a CPU about to stop.
    disable_IO_APIC();
    local_irq_disable();
    smp_ops.stop_other_cpus(1);
    lapic_shutdown();
    hpet_disable();
}

static void native_machine_restart(char *)
{
    printk(KERN_NOTICE "reboot: machine restart\n");
    if (!reboot_force)
        machine_shutdown();
    reboot_emergency = 0;
    machine_ops.emergency_restart();
}

static void native_machine_halt()
{
    machine_shutdown();
    stop_this_cpu(nullptr);
}

static void native_machine_power_off()
{
    if (pm_power_off) {
        if (!reboot_force)
            machine_shutdown();
        pm_power_off();
    }
}

// --- Stopping the other CPUs with an NMI ------------------------------------

int crashing_cpu = -1;
nmi_shootdown_cb shootdown_callback;
atomic_t waiting_for_crash_ipi;

static int crash_nmi_callback(unsigned int, struct pt_regs *regs)
{
    nmi_shootdown_cb callback = READ_ONCE(shootdown_callback);
    if (!callback)
        return NMI_DONE;
    const int cpu = (int)raw_smp_processor_id();
    // The crashing CPU goes on with the crash.
    if (cpu == crashing_cpu)
        return NMI_HANDLED;
    local_irq_disable();
    callback(cpu, regs);
    atomic_dec(&waiting_for_crash_ipi);
    // Stopped for good: the next kernel takes over.
    for (;;)
        native_halt();
    return NMI_HANDLED;
}

struct machine_ops machine_ops = {
    .restart = native_machine_restart,
    .halt = native_machine_halt,
    .power_off = native_machine_power_off,
    .shutdown = native_machine_shutdown,
    .crash_shutdown = native_machine_crash_shutdown,
    .emergency_restart = native_machine_emergency_restart,
};

void machine_restart(char *cmd)
{
    machine_ops.restart(cmd);
}

void machine_halt(void)
{
    machine_ops.halt();
}

void machine_power_off(void)
{
    machine_ops.power_off();
}

void machine_shutdown(void)
{
    machine_ops.shutdown();
}

void machine_crash_shutdown(struct pt_regs *regs)
{
    machine_ops.crash_shutdown(regs);
}

void machine_emergency_restart(void)
{
    reboot_emergency = 1;
    machine_ops.emergency_restart();
}

void nmi_shootdown_cpus(nmi_shootdown_cb callback)
{
    local_irq_disable();
    crashing_cpu = (int)safe_smp_processor_id();
    atomic_set(&waiting_for_crash_ipi, (int)num_online_cpus() - 1);
    // The others must see the count and the crashing CPU before the callback
    // arms the handler, and the handler before the NMI.
    smp_wmb();
    WRITE_ONCE(shootdown_callback, callback);
    wmb();
    if (num_online_cpus() > 1)
        apic->send_IPI_allbutself(NMI_VECTOR);
    for (unsigned int msecs = 1000; atomic_read(&waiting_for_crash_ipi) > 0 && msecs; msecs--)
        mdelay(1);
}

// Registered once, at start-up: registering takes a sleeping lock, which a
// crashing CPU with interrupts off cannot. The handler claims NMIs only
// while a shoot-down is under way.
static int __init crash_nmi_init(void)
{
    return register_nmi_handler(NMI_LOCAL, crash_nmi_callback, NMI_FLAG_FIRST, "crash");
}
early_initcall(crash_nmi_init);

static int set_reboot_method(const struct dmi_system_id *d, int type, const char *name,
                             const char *tail)
{
    if (reboot_type != type) {
        reboot_type = type;
        pr_info("reboot: %s series board detected. Selecting %s-method for %s.\n", d->ident,
                name, tail);
    }
    return 0;
}

static int set_bios_reboot(const struct dmi_system_id *d)
{
    return set_reboot_method(d, BOOT_BIOS, "BIOS", "reboots");
}

static int set_pci_reboot(const struct dmi_system_id *d)
{
    return set_reboot_method(d, BOOT_CF9, "PCI", "reboots");
}

static int set_kbd_reboot(const struct dmi_system_id *d)
{
    return set_reboot_method(d, BOOT_KBD, "KBD", "reboot");
}

#define REBOOT_SYS(fn, ident, vendor, product) \
    { fn, ident, { DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product) } }
#define REBOOT_BOARD(ident, product, board) \
    { set_bios_reboot, ident, { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), \
                                DMI_MATCH(DMI_PRODUCT_NAME, product), \
                                DMI_MATCH(DMI_BOARD_NAME, board) } }

// Boards whose default reset does not work.
extern const struct dmi_system_id reboot_dmi_table[] = {
    REBOOT_SYS(set_kbd_reboot, "Acer Aspire One A110", "Acer", "AOA110"),
    REBOOT_SYS(set_pci_reboot, "Apple MacBook5", "Apple Inc.", "MacBook5"),
    REBOOT_SYS(set_pci_reboot, "Apple MacBookPro5", "Apple Inc.", "MacBookPro5"),
    REBOOT_SYS(set_pci_reboot, "Apple Macmini3,1", "Apple Inc.", "Macmini3,1"),
    REBOOT_SYS(set_pci_reboot, "Apple iMac9,1", "Apple Inc.", "iMac9,1"),
    REBOOT_SYS(set_pci_reboot, "Dell Latitude E5410", "Dell Inc.", "Latitude E5410"),
    REBOOT_SYS(set_pci_reboot, "Dell Latitude E5420", "Dell Inc.", "Latitude E5420"),
    REBOOT_SYS(set_pci_reboot, "Dell Latitude E6320", "Dell Inc.", "Latitude E6320"),
    REBOOT_SYS(set_pci_reboot, "Dell Latitude E6420", "Dell Inc.", "Latitude E6420"),
    REBOOT_SYS(set_pci_reboot, "Dell OptiPlex 990", "Dell Inc.", "OptiPlex 990"),
    REBOOT_SYS(set_pci_reboot, "Dell Precision M6600", "Dell Inc.", "Precision M6600"),
    REBOOT_SYS(set_pci_reboot, "Dell PowerEdge C6100", "Dell", "C6100"),
    { set_bios_reboot, "ASUS P4S800",
      { DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "P4S800") } },
    REBOOT_SYS(set_bios_reboot, "Dell DXP061", "Dell Inc.", "Dell DXP061"),
    REBOOT_SYS(set_bios_reboot, "Dell E520", "Dell Inc.", "Dell DM061"),
    REBOOT_BOARD("Dell OptiPlex 330", "OptiPlex 330", "0KP561"),
    REBOOT_BOARD("Dell OptiPlex 360", "OptiPlex 360", "0T656F"),
    REBOOT_SYS(set_bios_reboot, "Dell OptiPlex 745", "Dell Inc.", "OptiPlex 745"),
    REBOOT_BOARD("Dell OptiPlex 745", "OptiPlex 745", "0MM599"),
    REBOOT_BOARD("Dell OptiPlex 745", "OptiPlex 745", "0KW626"),
    REBOOT_BOARD("Dell OptiPlex 760", "OptiPlex 760", "0G919G"),
    REBOOT_SYS(set_bios_reboot, "Dell PowerEdge 300", "Dell Computer Corporation", "PowerEdge 300/"),
    REBOOT_SYS(set_bios_reboot, "Dell PowerEdge 1300", "Dell Computer Corporation", "PowerEdge 1300/"),
    REBOOT_SYS(set_bios_reboot, "Dell PowerEdge 2400", "Dell Computer Corporation", "PowerEdge 2400"),
    REBOOT_SYS(set_bios_reboot, "Dell Precision T5400", "Dell Inc.", "Precision WorkStation T5400"),
    REBOOT_SYS(set_bios_reboot, "Dell Precision T7400", "Dell Inc.", "Precision WorkStation T7400"),
    REBOOT_SYS(set_bios_reboot, "Dell XPS710", "Dell Inc.", "Dell XPS710"),
    REBOOT_SYS(set_bios_reboot, "HP Compaq Laptop", "Hewlett-Packard", "HP Compaq"),
    REBOOT_SYS(set_bios_reboot, "Sony VGN-Z540N", "Sony Corporation", "VGN-Z540N"),
    {},
};

// A "reboot=" option wins over the table.
static int __init reboot_init(void)
{
    if (reboot_default)
        dmi_check_system(reboot_dmi_table);
    return 0;
}
core_initcall(reboot_init);

} // extern "C"
