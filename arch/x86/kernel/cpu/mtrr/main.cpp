// The register core: the driver for this processor, ranges added and
// deleted with use counts and overlap rules, every change made on all CPUs
// at once, and the boot CPU's state copied to CPUs that come up.
#include "mtrr.h"
#include <x86/cpufeature.h>
#include <x86/pat.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <tovra/bug.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/stop_machine.h>
#include <tovra/syscore_ops.h>

extern "C" {
// Indexed by vendor, filled through set_mtrr_ops and consulted by mtrr_bp_init when the
// architectural registers are absent.
const struct mtrr_ops *mtrr_ops[X86_VENDOR_NUM];
// Null means no usable registers; adding and deleting pages then returns -ENXIO.
const struct mtrr_ops *mtrr_if;
unsigned int num_var_ranges;
// How often each register was asked for; firmware's ranges count once.
unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
// Adds and deletes: the register scan, the choice of a register, the counts.
DEFINE_MUTEX(mtrr_mutex);
// Both apply to page numbers. size_or_mask has the bits beyond the physical width, size_and_mask
// those held in the upper half of a register: with 36 physical bits, ~0xffffff and 0xf00000.
u64 size_or_mask, size_and_mask;
// While set, CPUs coming up skip their own copy in mtrr_ap_init, and one mtrr_aps_init call
// updates them together.
bool mtrr_aps_delayed_init;
struct mtrr_value mtrr_value[MTRR_MAX_VAR_RANGES];
// Set when mtrr_cleanup changed the boot CPU's setup: the other CPUs may then differ for that
// reason, so mtrr_init_finialize leaves out the warning that points at the BIOS.
int changed_by_mtrr_cleanup;

// The position is the hardware type number; 2 and 3 are reserved. mtrr_write matches input against
// these strings, so changing one changes what /proc/mtrr accepts.
const char *const mtrr_strings[MTRR_NUM_TYPES] = {
    "uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
};

const char *mtrr_attrib_to_str(int x)
{
    return (x >= 0 && x < MTRR_NUM_TYPES) ? mtrr_strings[x] : "?";
}

void __init set_mtrr_ops(const struct mtrr_ops *ops)
{
    // Vendor 0 is turned away, so generic_mtrr_ops cannot land in the table; mtrr_bp_init picks it
    // directly.
    if (ops->vendor && ops->vendor < X86_VENDOR_NUM)
        mtrr_ops[ops->vendor] = ops;
}

// Write-combining is broken behind some host bridges.
static int have_wrcomb(void)
{
    // pci_get_class returns the bridge with a reference held, which pci_dev_put drops whether or
    // not it is a broken one. Just the first host bridge found is examined.
    struct pci_dev *dev = pci_get_class(PCI_CLASS_BRIDGE_HOST << 8, nullptr);
    if (dev) {
        bool broken = false;
        if (dev->vendor == PCI_VENDOR_ID_SERVERWORKS && dev->device == 0x0009 &&
            dev->revision <= 5) {
            pr_info("mtrr: Serverworks LE rev < 6 detected. Write-combining disabled.\n");
            broken = true;
        } else if (dev->vendor == PCI_VENDOR_ID_INTEL && dev->device == 0x84ca) {
            pr_info("mtrr: Intel 450NX MMC detected. Write-combining disabled.\n");
            broken = true;
        }
        pci_dev_put(dev);
        if (broken)
            return 0;
    }
    return mtrr_if->have_wrcomb ? mtrr_if->have_wrcomb() : 0;
}

static void __init set_num_var_ranges(void)
{
    unsigned long config = 0;
    if (use_intel()) {
        config = (u32)native_read_msr(MSR_MTRRcap);
    } else if (mtrr_if->vendor == X86_VENDOR_AMD) {
        config = 2;
    } else if (mtrr_if->vendor == X86_VENDOR_CYRIX || mtrr_if->vendor == X86_VENDOR_CENTAUR) {
        config = 8;
    }
    num_var_ranges = config & 0xff;
}

static void __init init_table(void)
{
    // A count of one lets a range set by firmware be deleted once, although no caller added it.
    for (unsigned int i = 0; i < num_var_ranges; i++)
        mtrr_usage_table[i] = 1;
}

// On every CPU, all of them stopped: one register, or (smp_reg all ones)
// the whole saved state where a CPU still needs it.
static int mtrr_rendezvous_handler(void *info)
{
    // For ~0U, an online CPU outside delayed start changes nothing: it is held here while the CPU
    // coming up copies the state, so that it does not touch memory under different types
    // meanwhile.
    struct set_mtrr_data *data = (struct set_mtrr_data *)info;
    if (data->smp_reg != ~0U)
        mtrr_if->set(data->smp_reg, data->smp_base, data->smp_size, data->smp_type);
    else if (mtrr_aps_delayed_init || !cpu_online(smp_processor_id()))
        mtrr_if->set_all();
    return 0;
}

static void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
    // The request can live on the stack because stop_machine returns after the handler has
    // finished on the CPUs in the mask. It may sleep, so callers cannot hold a spinlock.
    struct set_mtrr_data data = { base, size, reg, type };
    stop_machine(mtrr_rendezvous_handler, &data, cpu_online_mask);
}

static bool types_compatible(mtrr_type type1, mtrr_type type2)
{
    // On an overlap, uncachable wins over the other type and write-through wins over write-back,
    // so these pairs have a defined result.
    return type1 == MTRR_TYPE_UNCACHABLE || type2 == MTRR_TYPE_UNCACHABLE ||
           (type1 == MTRR_TYPE_WRTHROUGH && type2 == MTRR_TYPE_WRBACK) ||
           (type1 == MTRR_TYPE_WRBACK && type2 == MTRR_TYPE_WRTHROUGH);
}

// Under mtrr_mutex: the register that already holds [base, base + size)
// with a fitting type, -EINVAL for a conflict, or -ENOENT with *replace set
// (-1 none, -2 more than one candidate).
static int mtrr_find_existing(unsigned long base, unsigned long size, mtrr_type type,
                              bool increment, int *replace)
{
    // Ends are inclusive, so touching ranges do not overlap: 0x1000 pages at 0 end at 0xfff and
    // leave a register starting at 0x1000 alone.
    unsigned long last = base + size - 1;
    *replace = -1;
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        unsigned long lbase, lsize;
        mtrr_type ltype;
        mtrr_if->get(i, &lbase, &lsize, &ltype);
        if (!lsize || base > lbase + lsize - 1 || last < lbase)
            continue;
        // The request sticks out of register i. Full enclosure may still be accepted; a partial
        // overlap is a conflict whatever the types.
        if (base < lbase || last > lbase + lsize - 1) {
            if (base <= lbase && last >= lbase + lsize - 1) {
                // It encloses register i: that one may be widened.
                if (type == ltype) {
                    *replace = *replace == -1 ? (int)i : -2;
                    // The scan goes on because a later register may still conflict, and a second
                    // enclosed one turns *replace into -2 for good.
                    continue;
                }
                if (types_compatible(type, ltype))
                    continue;
            }
            printk(KERN_WARNING "mtrr: 0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n",
                   base, size, lbase, lsize);
            return -EINVAL;
        }
        if (ltype != type) {
            // A compatible but different type does not serve the request, so the search continues
            // and the range may get a register of its own.
            if (types_compatible(type, ltype))
                continue;
            printk(KERN_WARNING "mtrr: type mismatch for %lx000,%lx000 old: %s new: %s\n",
                   base, size, mtrr_attrib_to_str(ltype), mtrr_attrib_to_str(type));
            return -EINVAL;
        }
        // The request lies inside this register and shares it: no register is written, and at most
        // the use count grows.
        if (increment)
            ++mtrr_usage_table[i];
        return i;
    }
    return -ENOENT;
}

int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
    if (!mtrr_if)
        return -ENXIO;
    if (int error = mtrr_if->validate_add_page(base, size, type); error)
        return error;
    // 2 and 3 are reserved: the register write would fault.
    if (type >= MTRR_NUM_TYPES || type == 2 || type == 3) {
        printk(KERN_WARNING "mtrr: type: %u invalid\n", type);
        return -EINVAL;
    }
    if (type == MTRR_TYPE_WRCOMB && !have_wrcomb()) {
        printk(KERN_WARNING "mtrr: your processor doesn't support write-combining\n");
        return -ENOSYS;
    }
    if (!size) {
        printk(KERN_WARNING "mtrr: zero sized request\n");
        return -EINVAL;
    }
    unsigned int width = boot_cpu_data.x86_phys_bits - 12;
    // width counts page-number bits: 36 physical bits give 24, so the last page must lie below
    // 0x1000000. Zero sizes were refused above, so base + size - 1 names that page.
    if (width < 32 && ((base | (base + size - 1)) >> width)) {
        printk(KERN_WARNING "mtrr: base or size exceeds the MTRR width\n");
        return -EINVAL;
    }

    int error;
    // Keeps the set of online CPUs fixed until the change has reached them. It is taken before
    // mtrr_mutex here and in the delete path; keep that order.
    get_online_cpus();
    {
        mutex_guard g(&mtrr_mutex);
        int replace;
        error = mtrr_find_existing(base, size, type, increment, &replace);
        if (error == -ENOENT) {
            // With several enclosed registers replace is -2 and counts as none: the range needs an
            // empty register and the old ones stay.
            int i = mtrr_if->get_free_region(base, size, replace);
            if (i >= 0) {
                set_mtrr(i, base, size, type);
                if (replace < 0) {
                    mtrr_usage_table[i] = 1;
                } else {
                    // The wider range takes over the users of the one it replaces: a count of 2
                    // becomes 3 with increment.
                    mtrr_usage_table[i] = mtrr_usage_table[replace] + (increment ? 1 : 0);
                    // If the driver chose another register, the new range is in force before the
                    // old one is cleared, so the addresses are not left uncovered in between.
                    if (replace != i) {
                        set_mtrr(replace, 0, 0, 0);
                        mtrr_usage_table[replace] = 0;
                    }
                }
            } else {
                printk(KERN_INFO "mtrr: no more MTRRs available\n");
            }
            error = i;
        }
    }
    put_online_cpus();
    return error;
}
EXPORT_SYMBOL(mtrr_add_page);

static bool mtrr_check(unsigned long base, unsigned long size)
{
    if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1))) {
        printk(KERN_WARNING "mtrr: size and base must be multiples of 4 kiB\n");
        printk(KERN_DEBUG "mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
        dump_stack();
        return false;
    }
    return true;
}

int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
    if (!mtrr_check(base, size))
        return -EINVAL;
    return mtrr_add_page(base >> PAGE_SHIFT, size >> PAGE_SHIFT, type, increment);
}
EXPORT_SYMBOL(mtrr_add);

// With fcount (an open /proc/mtrr's counts, under its lock), a register
// that file holds no count of is refused before anything is dropped: the
// reference taken away would be another user's, yet the caller is told the
// delete failed.
int mtrr_del_page_counted(int reg, unsigned long base, unsigned long size,
                          const unsigned int *fcount)
{
    if (!mtrr_if)
        return -ENXIO;
    int error;
    get_online_cpus();
    {
        mutex_guard g(&mtrr_mutex);
        unsigned long lbase, lsize;
        mtrr_type ltype;
        error = -EINVAL;
        if (reg < 0) {
            // Lookup by range needs an exact match; a request that was absorbed into a larger
            // register is not found by its own base and size.
            for (unsigned int i = 0; i < num_var_ranges; i++) {
                mtrr_if->get(i, &lbase, &lsize, &ltype);
                if (lbase == base && lsize == size) {
                    reg = i;
                    break;
                }
            }
            if (reg < 0)
                printk(KERN_DEBUG "mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
        }
        if (reg < 0) {
            // Reported above.
        } else if ((unsigned int)reg >= num_var_ranges) {
            printk(KERN_WARNING "mtrr: register: %d too big\n", reg);
        } else if (mtrr_if->get(reg, &lbase, &lsize, &ltype), lsize < 1) {
            printk(KERN_WARNING "mtrr: MTRR %d not used\n", reg);
        } else if (mtrr_usage_table[reg] < 1) {
            printk(KERN_WARNING "mtrr: reg: %d has count=0\n", reg);
        } else if (fcount && fcount[reg] < 1) {
            // Not this file's to drop.
        } else {
            // The register is cleared on the online CPUs when the last user leaves; before that
            // just the count falls. fcount is not changed here: the caller lowers its own count on
            // success.
            if (--mtrr_usage_table[reg] < 1)
                set_mtrr(reg, 0, 0, 0);
            error = reg;
        }
    }
    put_online_cpus();
    return error;
}

int mtrr_del_page(int reg, unsigned long base, unsigned long size)
{
    return mtrr_del_page_counted(reg, base, size, nullptr);
}
EXPORT_SYMBOL(mtrr_del_page);

int mtrr_del(int reg, unsigned long base, unsigned long size)
{
    if (!mtrr_check(base, size))
        return -EINVAL;
    return mtrr_del_page(reg, base >> PAGE_SHIFT, size >> PAGE_SHIFT);
}
EXPORT_SYMBOL(mtrr_del);

int arch_phys_wc_add(unsigned long base, unsigned long size)
{
    // The page-attribute table gives write-combining without a register.
    if (pat_enabled)
        return 0;
    int ret = mtrr_add(base, size, MTRR_TYPE_WRCOMB, true);
    if (ret < 0) {
        printk(KERN_WARNING "Failed to add WC MTRR for [%p-%p]; performance may suffer.",
               (void *)base, (void *)(base + size - 1));
        return ret;
    }
    // The offset keeps register 0 apart from the 0 that means nothing to undo: register 2 is
    // returned as 1002, and arch_phys_wc_del subtracts the offset again.
    return ret + 1000;
}
EXPORT_SYMBOL(arch_phys_wc_add);

void arch_phys_wc_del(int handle)
{
    // Zero and errors are accepted, so a driver can pass back whatever arch_phys_wc_add returned.
    if (handle < 1)
        return;
    // arch_phys_wc_add does not hand out 1 to 999, so such a handle is reported and nothing is
    // deleted.
    WARN_ON(handle < 1000);
    if (handle >= 1000)
        mtrr_del(handle - 1000, 0, 0);
}
EXPORT_SYMBOL(arch_phys_wc_del);

int phys_wc_to_mtrr_index(int handle)
{
    return handle < 1000 ? -1 : handle - 1000;
}
EXPORT_SYMBOL_GPL(phys_wc_to_mtrr_index);

// For the drivers without a state copy: every range, for system sleep.
static int mtrr_save(void)
{
    for (unsigned int i = 0; i < num_var_ranges; i++)
        mtrr_if->get(i, &mtrr_value[i].lbase, &mtrr_value[i].lsize, &mtrr_value[i].ltype);
    return 0;
}

static void mtrr_restore(void)
{
    // Registers that were empty at suspend are skipped, not cleared.
    for (unsigned int i = 0; i < num_var_ranges; i++)
        if (mtrr_value[i].lsize)
            set_mtrr(i, mtrr_value[i].lbase, mtrr_value[i].lsize, mtrr_value[i].ltype);
}

static struct syscore_ops mtrr_syscore_ops = {
    .node = {},
    .suspend = mtrr_save,
    .resume = mtrr_restore,
    .shutdown = nullptr,
};

void __init mtrr_bp_init(void)
{
    const struct cpuinfo_x86 &c = boot_cpu_data;
    u32 phys_addr = 32;

    amd_init_mtrr();
    cyrix_init_mtrr();
    centaur_init_mtrr();

    if (cpu_has(&c, X86_FEATURE_MTRR)) {
        mtrr_if = &generic_mtrr_ops;
        size_or_mask = ~((1ULL << (36 - PAGE_SHIFT)) - 1);
        size_and_mask = 0x00f00000;
        phys_addr = 36;
        // Leaf 0x80000008 gives the physical width in its low byte. For 40 bits, size_or_mask
        // becomes ~0xfffffff and size_and_mask 0xff00000.
        if (cpuid_eax(0x80000000) >= 0x80000008) {
            phys_addr = cpuid_eax(0x80000008) & 0xff;
            // This stepping reports a width it does not have.
            if (c.x86_vendor == X86_VENDOR_INTEL && c.x86 == 0xf && c.x86_model == 3 &&
                (c.x86_mask == 3 || c.x86_mask == 4))
                phys_addr = 36;
            size_or_mask = ~((1ULL << (phys_addr - PAGE_SHIFT)) - 1);
            size_and_mask = ~size_or_mask & 0xfffff00000ULL;
        } else if (c.x86_vendor == X86_VENDOR_CENTAUR && c.x86 == 6) {
            // No physical address extension on these.
            size_or_mask = ~((1ULL << (32 - PAGE_SHIFT)) - 1);
            size_and_mask = 0;
            phys_addr = 32;
        }
    } else {
        int vendor = -1;
        if (c.x86_vendor == X86_VENDOR_AMD && cpu_has(&c, X86_FEATURE_K6_MTRR))
            vendor = X86_VENDOR_AMD;
        else if (c.x86_vendor == X86_VENDOR_CENTAUR && cpu_has(&c, X86_FEATURE_CENTAUR_MCR))
            vendor = X86_VENDOR_CENTAUR;
        else if (c.x86_vendor == X86_VENDOR_CYRIX && cpu_has(&c, X86_FEATURE_CYRIX_ARR))
            vendor = X86_VENDOR_CYRIX;
        if (vendor >= 0) {
            mtrr_if = mtrr_ops[vendor];
            size_or_mask = ~((1ULL << (32 - PAGE_SHIFT)) - 1);
            size_and_mask = 0;
        }
    }
    if (!mtrr_if)
        return;
    // The order matters: num_var_ranges bounds the loops in init_table and get_mtrr_state, and
    // set_all below writes out the state that get_mtrr_state filled.
    set_num_var_ranges();
    init_table();
    if (use_intel()) {
        get_mtrr_state();
        if (mtrr_cleanup(phys_addr)) {
            changed_by_mtrr_cleanup = 1;
            mtrr_if->set_all();
        }
    }
}

void mtrr_ap_init(void)
{
    if (!use_intel() || mtrr_aps_delayed_init)
        return;
    // This CPU is not online yet: the others wait while it copies the state.
    struct set_mtrr_data data = { 0, 0, ~0U, 0 };
    stop_machine_from_inactive_cpu(mtrr_rendezvous_handler, &data, cpu_callout_mask);
}

void mtrr_save_state(void)
{
    if (!use_intel())
        return;
    get_online_cpus();
    // Refreshes the saved fixed ranges from the first online CPU; the final 1 makes the call wait
    // until they are stored.
    smp_call_function_single(cpumask_first(cpu_online_mask), mtrr_save_fixed_ranges, nullptr, 1);
    put_online_cpus();
}

void set_mtrr_aps_delayed_init(void)
{
    if (!use_intel())
        return;
    mtrr_aps_delayed_init = true;
}

void mtrr_aps_init(void)
{
    if (!use_intel() || !mtrr_aps_delayed_init)
        return;
    // The flag must still be set during this call, because it is what makes the handler run
    // set_all on CPUs already online. Cleared first, they would change nothing.
    set_mtrr(~0U, 0, 0, 0);
    mtrr_aps_delayed_init = false;
}

void mtrr_bp_restore(void)
{
    if (!use_intel())
        return;
    // Rewrites the calling CPU alone from the saved state, without stopping the others.
    mtrr_if->set_all();
}

static int __init mtrr_init_finialize(void)
{
    if (!mtrr_if)
        return 0;
    // This path keeps its registers in mtrr_state and restores them through set_all, so the
    // suspend hooks are registered for the other drivers.
    if (use_intel()) {
        if (!changed_by_mtrr_cleanup)
            mtrr_state_warn();
        return 0;
    }
    register_syscore_ops(&mtrr_syscore_ops);
    return 0;
}
subsys_initcall(mtrr_init_finialize);
}
