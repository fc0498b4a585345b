// The other vendor's threshold blocks: error counters in the banks' MISC
// registers (and the further blocks they point to) that raise the threshold
// interrupt when they overflow. Each CPU programs its blocks at start-up;
// sysfs shows one directory per bank and block under the CPU's
// machine-check device, whose limit and interrupt switch are written back
// to the block on its own CPU. The registers are reached through
// threshold_regs, which a test points at a simulated set.
#include <x86/mce.h>
#include <x86/msr.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/irq_vectors.h>
#include <x86/processor.h>
#include <x86/cpufeature.h>
#include <x86/amd_nb.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kobject.h>
#include <tovra/kstrtox.h>
#include <tovra/percpu.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/sysfs.h>
#include "mce_internal.h"

namespace {

// The block register's high word.
constexpr u32 MASK_VALID_HI = 0x80000000;
constexpr u32 MASK_CNTP_HI = 0x40000000;
constexpr u32 MASK_LOCKED_HI = 0x20000000;
constexpr u32 MASK_INTP_HI = 0x10000000;
constexpr u32 MASK_LVTOFF_HI = 0x00f00000;
constexpr u32 MASK_COUNT_EN_HI = 0x00080000;
constexpr u32 MASK_INT_TYPE_HI = 0x00060000;
constexpr u32 INT_TYPE_APIC = 0x00020000;
constexpr u32 MASK_OVERFLOW_HI = 0x00010000;
constexpr u32 MASK_ERR_COUNT_HI = 0x00000fff;
// Its low word: where the further blocks are, in units of 8 registers.
constexpr u32 MASK_BLKPTR_LO = 0xff000000;
constexpr u32 MCG_XBLK_ADDR = 0xc0000400;
constexpr u16 THRESHOLD_MAX = 0xfff;
// The record's bank for block `block` of bank `bank`: past the real banks.
constexpr int THRESHOLD_BASE = 129;
// bank_map is a byte.
constexpr unsigned int MAX_THRESHOLD_BANKS = 8;

int hw_read(u32 msr, u64 *val)
{
    return rdmsrl_safe(msr, val);
}

void hw_write(u32 msr, u64 val)
{
    wrmsrl(msr, val);
}

const struct threshold_regs hw_regs = { hw_read, hw_write, setup_APIC_eilvt };

// The register of a bank's block: 0 when the bank has no such block.
u32 block_address(u32 prev, u32 low, unsigned int bank, unsigned int block)
{
    if (block == 0)
        return MSR_IA32_MCx_MISC(bank);
    if (block == 1) {
        u32 ptr = (low & MASK_BLKPTR_LO) >> 21;
        return ptr ? MCG_XBLK_ADDR + ptr : 0;
    }
    return prev + 1;
}

// Calls fn(block, address, register) on this CPU for each usable block of
// the bank (valid, with a counter, not locked) until it returns true. A
// register that faults ends the bank, and so does an invalid block 0 when
// invalid_first_ends.
template <typename F>
void walk_blocks(unsigned int bank, bool invalid_first_ends, F fn)
{
    u32 address = 0, lo = 0;
    for (unsigned int block = 0; block < NR_BLOCKS; block++) {
        address = block_address(address, lo, bank, block);
        if (!address)
            return;
        u64 v;
        if (threshold_regs->read(address, &v))
            return;
        lo = (u32)v;
        const u32 hi = (u32)(v >> 32);
        if (!(hi & MASK_VALID_HI)) {
            if (!block && invalid_first_ends)
                return;
            continue;
        }
        if (!(hi & MASK_CNTP_HI) || (hi & MASK_LOCKED_HI))
            continue;
        if (fn(block, address, v))
            return;
    }
}

} // namespace

extern "C" {

const struct threshold_regs *threshold_regs = &hw_regs;
DEFINE_PER_CPU(struct threshold_bank **, threshold_banks);
DEFINE_PER_CPU(u8, bank_map);

extern const char *const th_names[];
const char *const th_names[] = {
    "load_store", "insn_fetch", "combined_unit", "", "northbridge", "execution_unit",
};

struct thresh_restart {
    struct threshold_block *b;
    int reset;
    int set_lvt_off;
    int lvt_off;
    u16 old_limit;
};

// Bank 4 always can; the others when the block says so.
static bool lvt_interrupt_supported(unsigned int bank, u32 hi)
{
    return bank == 4 || (hi & MASK_INTP_HI);
}

static bool lvt_off_valid(const struct threshold_block *b, int apic, u32 lo, u32 hi)
{
    const int msr = (int)((hi & MASK_LVTOFF_HI) >> 20);
    if (apic < 0) {
        printk(KERN_ERR "[Firmware Bug]: cpu %d, failed to setup threshold interrupt for bank %d, "
               "block %d (MSR%08X=0x%x%08x)\n", b->cpu, b->bank, b->block, b->address, hi, lo);
        return false;
    }
    if (apic != msr) {
        printk(KERN_ERR "[Firmware Bug]: cpu %d, invalid threshold interrupt offset %d for bank %d, "
               "block %d (MSR%08X=0x%x%08x)\n", b->cpu, apic, b->bank, b->block, b->address, hi, lo);
        return false;
    }
    return true;
}

// On the block's CPU.
static void threshold_restart_bank(void *_tr)
{
    struct thresh_restart *tr = (struct thresh_restart *)_tr;
    struct threshold_block *b = tr->b;
    u64 v;
    if (threshold_regs->read(b->address, &v))
        return;
    u32 lo = (u32)v, hi = (u32)(v >> 32);
    // The count runs from 0xfff - limit up to 0xfff: a limit below it
    // cannot keep it.
    if (b->threshold_limit < (hi & THRESHOLD_MAX))
        tr->reset = 1;
    if (tr->reset) {
        hi = (hi & ~(MASK_ERR_COUNT_HI | MASK_OVERFLOW_HI)) | (THRESHOLD_MAX - b->threshold_limit);
    } else if (tr->old_limit) {
        u32 count = (hi & THRESHOLD_MAX) + tr->old_limit - b->threshold_limit;
        hi = (hi & ~MASK_ERR_COUNT_HI) | (count & THRESHOLD_MAX);
    }
    hi &= ~MASK_INT_TYPE_HI;
    if (b->interrupt_capable) {
        if (tr->set_lvt_off && lvt_off_valid(b, tr->lvt_off, lo, hi)) {
            hi &= ~MASK_LVTOFF_HI;
            hi |= (u32)tr->lvt_off << 20;
        }
        if (b->interrupt_enable)
            hi |= INT_TYPE_APIC;
    }
    hi |= MASK_COUNT_EN_HI;
    threshold_regs->write(b->address, (u64)hi << 32 | lo);
}

// The extended LVT entry the first capable block names, once.
static int setup_APIC_mce(int reserved, int new_off)
{
    if (reserved < 0 && !threshold_regs->setup_eilvt((u8)new_off, THRESHOLD_APIC_VECTOR,
                                                     APIC_EILVT_MSG_FIX, 0))
        return new_off;
    return reserved;
}

void amd_threshold_interrupt(void)
{
    struct mce m;
    mce_setup(&m);
    const unsigned int banks = min((unsigned int)mca_cfg.banks, MAX_THRESHOLD_BANKS);
    bool logged = false;
    for (unsigned int bank = 0; bank < banks && !logged; bank++) {
        if (!(__this_cpu_read(bank_map) & (1u << bank)))
            continue;
        walk_blocks(bank, true, [&](unsigned int block, u32, u64 v) {
            machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_poll_banks));
            if (!((u32)(v >> 32) & MASK_OVERFLOW_HI))
                return false;
            m.misc = v;
            if (threshold_regs->read(MSR_IA32_MCx_STATUS(bank), &m.status))
                m.status = 0;
            m.bank = (u8)(THRESHOLD_BASE + bank * NR_BLOCKS + block);
            mce_log(&m);
            logged = true;
            return true;
        });
    }
}

void mce_amd_feature_init(struct cpuinfo_x86 *c)
{
    int offset = -1;
    const unsigned int banks = min((unsigned int)mca_cfg.banks, MAX_THRESHOLD_BANKS);
    for (unsigned int bank = 0; bank < banks; bank++) {
        walk_blocks(bank, false, [&](unsigned int block, u32 address, u64 v) {
            const u32 hi = (u32)(v >> 32);
            if (!block)
                __this_cpu_write(bank_map, __this_cpu_read(bank_map) | (u8)(1u << bank));
            struct threshold_block b = {};
            b.cpu = smp_processor_id();
            b.bank = bank;
            b.block = block;
            b.address = address;
            b.interrupt_capable = lvt_interrupt_supported(bank, hi);
            b.threshold_limit = THRESHOLD_MAX;
            if (b.interrupt_capable)
                offset = setup_APIC_mce(offset, (int)((hi & MASK_LVTOFF_HI) >> 20));
            struct thresh_restart tr = {};
            tr.b = &b;
            tr.set_lvt_off = 1;
            tr.lvt_off = offset;
            threshold_restart_bank(&tr);
            mce_threshold_vector = amd_threshold_interrupt;
            return false;
        });
    }
}

// ---- sysfs ----

struct threshold_attr {
    struct attribute attr;
    ssize_t (*show)(struct threshold_block *b, char *buf);
    ssize_t (*store)(struct threshold_block *b, const char *buf, size_t size);
};

static ssize_t show_interrupt_enable(struct threshold_block *b, char *buf)
{
    return sprintf(buf, "%lu\n", (unsigned long)b->interrupt_enable);
}

// Writers of a block's settings: each change reaches the register, from
// the limit it replaces, before the next one is made.
static DEFINE_MUTEX(threshold_store_mutex);

static ssize_t store_interrupt_enable(struct threshold_block *b, const char *buf, size_t size)
{
    unsigned long v;
    if (!b->interrupt_capable || kstrtoul(buf, 0, &v) < 0)
        return -EINVAL;
    mutex_guard g(&threshold_store_mutex);
    b->interrupt_enable = !!v;
    struct thresh_restart tr = {};
    tr.b = b;
    smp_call_function_single((int)b->cpu, threshold_restart_bank, &tr, 1);
    return (ssize_t)size;
}

static ssize_t show_threshold_limit(struct threshold_block *b, char *buf)
{
    return sprintf(buf, "%lu\n", (unsigned long)b->threshold_limit);
}

static ssize_t store_threshold_limit(struct threshold_block *b, const char *buf, size_t size)
{
    unsigned long v;
    if (kstrtoul(buf, 0, &v) < 0)
        return -EINVAL;
    if (v > THRESHOLD_MAX)
        v = THRESHOLD_MAX;
    if (v < 1)
        v = 1;
    mutex_guard g(&threshold_store_mutex);
    struct thresh_restart tr = {};
    tr.old_limit = b->threshold_limit;
    b->threshold_limit = (u16)v;
    tr.b = b;
    smp_call_function_single((int)b->cpu, threshold_restart_bank, &tr, 1);
    return (ssize_t)size;
}

struct block_read {
    u32 address;
    u64 val;
    int err;
};

static void read_block_here(void *arg)
{
    auto *r = (struct block_read *)arg;
    r->err = threshold_regs->read(r->address, &r->val);
}

static ssize_t show_error_count(struct threshold_block *b, char *buf)
{
    struct block_read r = { b->address, 0, 0 };
    int err = smp_call_function_single((int)b->cpu, read_block_here, &r, 1);
    if (err || r.err)
        return err ? err : r.err;
    const u32 hi = (u32)(r.val >> 32);
    return sprintf(buf, "%u\n", (hi & THRESHOLD_MAX) - (THRESHOLD_MAX - b->threshold_limit));
}

static struct threshold_attr interrupt_enable = {
    { "interrupt_enable", 0644 }, show_interrupt_enable, store_interrupt_enable
};
static struct threshold_attr threshold_limit = {
    { "threshold_limit", 0644 }, show_threshold_limit, store_threshold_limit
};
static struct threshold_attr error_count = { { "error_count", 0444 }, show_error_count, nullptr };

static struct attribute *default_attrs[] = {
    &threshold_limit.attr, &error_count.attr, &interrupt_enable.attr, nullptr,
};
// Blocks that cannot interrupt offer no switch.
static struct attribute *default_attrs_no_interrupt[] = {
    &threshold_limit.attr, &error_count.attr, nullptr,
};

static ssize_t threshold_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *b = container_of(kobj, struct threshold_block, kobj);
    auto *a = container_of(attr, struct threshold_attr, attr);
    return a->show ? a->show(b, buf) : -EIO;
}

static ssize_t threshold_store(struct kobject *kobj, struct attribute *attr, const char *buf,
                               size_t count)
{
    auto *b = container_of(kobj, struct threshold_block, kobj);
    auto *a = container_of(attr, struct threshold_attr, attr);
    return a->store ? a->store(b, buf, count) : -EIO;
}

static const struct sysfs_ops threshold_ops = {
    .show = threshold_show,
    .store = threshold_store,
};

static void threshold_block_release(struct kobject *kobj)
{
    kfree(container_of(kobj, struct threshold_block, kobj));
}

static struct kobj_type threshold_ktype = {
    .release = threshold_block_release,
    .sysfs_ops = &threshold_ops,
    .default_attrs = default_attrs,
};

static struct kobj_type threshold_ktype_no_interrupt = {
    .release = threshold_block_release,
    .sysfs_ops = &threshold_ops,
    .default_attrs = default_attrs_no_interrupt,
};

// A block directory's name: in the northbridge bank by its register.
static const char *get_name(unsigned int bank, const struct threshold_block *b)
{
    if (bank != 4)
        return bank < ARRAY_SIZE(th_names) ? th_names[bank] : "";
    if (b->address == 0x413)
        return "dram";
    if (b->address == 0xc0000408)
        return "ht_links";
    if (b->address == 0xc0000409)
        return "l3_cache";
    WARN(1, "Funny MSR: 0x%08x\n", b->address);
    return "";
}

// The block at `address` and, before it is announced, the ones after it.
static int allocate_threshold_blocks(unsigned int cpu, unsigned int bank, unsigned int block,
                                     u32 address)
{
    if (block >= NR_BLOCKS || bank >= (unsigned int)mca_cfg.banks)
        return 0;
    struct block_read r = { address, 0, 0 };
    if (smp_call_function_single((int)cpu, read_block_here, &r, 1) || r.err)
        return 0;
    const u32 lo = (u32)r.val, hi = (u32)(r.val >> 32);
    if (!(hi & MASK_VALID_HI)) {
        if (block)
            return allocate_threshold_blocks(cpu, bank, block + 1,
                                             block_address(address, lo, bank, block + 1));
        return 0;
    }
    if (!(hi & MASK_CNTP_HI) || (hi & MASK_LOCKED_HI))
        return allocate_threshold_blocks(cpu, bank, block + 1,
                                         block_address(address, lo, bank, block + 1));

    auto *b = (struct threshold_block *)kzalloc(sizeof(struct threshold_block), GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    b->block = block;
    b->bank = bank;
    b->cpu = cpu;
    b->address = address;
    b->interrupt_enable = 0;
    b->interrupt_capable = lvt_interrupt_supported(bank, hi);
    b->threshold_limit = THRESHOLD_MAX;
    INIT_LIST_HEAD(&b->miscj);
    struct threshold_bank *tb = per_cpu(threshold_banks, cpu)[bank];
    if (tb->blocks)
        list_add(&b->miscj, &tb->blocks->miscj);
    else
        tb->blocks = b;

    const char *name = get_name(bank, b);
    int err = name[0] ? kobject_init_and_add(&b->kobj,
                                             b->interrupt_capable ? &threshold_ktype
                                                                  : &threshold_ktype_no_interrupt,
                                             tb->kobj, "%s", name)
                      : -EINVAL;
    if (!err) {
        u32 next = block_address(address, lo, bank, block + 1);
        err = next ? allocate_threshold_blocks(cpu, bank, block + 1, next) : 0;
    }
    if (err) {
        list_del(&b->miscj);
        if (tb->blocks == b)
            tb->blocks = nullptr;
        if (name[0])
            kobject_put(&b->kobj);
        else
            kfree(b);
        return err;
    }
    kobject_uevent(&b->kobj, KOBJ_ADD);
    return 0;
}

// The node's northbridge record, which carries the node's shared bank.
static struct amd_northbridge *bank4_nb(unsigned int cpu, unsigned int bank)
{
    return bank == 4 ? node_to_amd_nb(amd_get_nb_id((int)cpu)) : nullptr;
}

static int threshold_create_bank(unsigned int cpu, unsigned int bank)
{
    struct device *dev = per_cpu(mce_device, cpu);
    if (!dev)
        return -EINVAL;
    const char *name = bank < ARRAY_SIZE(th_names) ? th_names[bank] : "";
    struct amd_northbridge *nb = bank4_nb(cpu, bank);
    if (nb && nb->bank4) {
        // Another core of the node made it: this CPU only links to it.
        auto *b = (struct threshold_bank *)nb->bank4;
        int err = sysfs_create_link(&dev->kobj, b->kobj, name);
        if (err)
            return err;
        per_cpu(threshold_banks, cpu)[bank] = b;
        atomic_inc(&b->cpus);
        return 0;
    }
    auto *b = (struct threshold_bank *)kzalloc(sizeof(struct threshold_bank), GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    b->kobj = name[0] ? kobject_create_and_add(name, &dev->kobj) : nullptr;
    if (!b->kobj) {
        kfree(b);
        return -EINVAL;
    }
    atomic_set(&b->cpus, 1);
    per_cpu(threshold_banks, cpu)[bank] = b;
    int err = allocate_threshold_blocks(cpu, bank, 0, MSR_IA32_MCx_MISC(bank));
    if (err) {
        kobject_put(b->kobj);
        per_cpu(threshold_banks, cpu)[bank] = nullptr;
        kfree(b);
        return err;
    }
    if (nb)
        nb->bank4 = b;
    return 0;
}

static void deallocate_threshold_block(struct threshold_bank *head)
{
    if (!head->blocks)
        return;
    struct threshold_block *pos, *tmp;
    list_for_each_entry_safe(pos, tmp, &head->blocks->miscj, miscj) {
        list_del(&pos->miscj);
        kobject_put(&pos->kobj);
    }
    kobject_put(&head->blocks->kobj);
    head->blocks = nullptr;
}

// The shared bank stays while other cores use it. Its directory lives under
// the CPU that made it: when that CPU goes first, the directory moves to a
// remaining user in place of that user's link, and the blocks are read there.
static void threshold_leave_shared_bank(unsigned int cpu, unsigned int bank,
                                        struct threshold_bank *b)
{
    const char *name = th_names[bank];
    struct device *dev = per_cpu(mce_device, cpu);
    if (b->kobj->parent != &dev->kobj) {
        sysfs_remove_link(&dev->kobj, name);
        return;
    }
    unsigned int heir;
    for_each_possible_cpu(heir) {
        if (heir != cpu && per_cpu(threshold_banks, heir) &&
            per_cpu(threshold_banks, heir)[bank] == b && per_cpu(mce_device, heir))
            break;
    }
    if (heir >= (unsigned int)nr_cpu_ids)
        return;
    struct device *heir_dev = per_cpu(mce_device, heir);
    sysfs_remove_link(&heir_dev->kobj, name);
    if (kobject_move(b->kobj, &heir_dev->kobj))
        pr_warn("machine check: cannot move the northbridge bank to cpu %u\n", heir);
    if (b->blocks) {
        struct threshold_block *pos;
        b->blocks->cpu = heir;
        list_for_each_entry(pos, &b->blocks->miscj, miscj)
            pos->cpu = heir;
    }
}

static void threshold_remove_bank(unsigned int cpu, unsigned int bank)
{
    struct threshold_bank *b = per_cpu(threshold_banks, cpu)[bank];
    if (!b)
        return;
    per_cpu(threshold_banks, cpu)[bank] = nullptr;
    struct amd_northbridge *nb = bank4_nb(cpu, bank);
    if (nb && nb->bank4 == b) {
        if (!atomic_dec_and_test(&b->cpus)) {
            threshold_leave_shared_bank(cpu, bank, b);
            return;
        }
        nb->bank4 = nullptr;
    }
    deallocate_threshold_block(b);
    kobject_del(b->kobj);
    kobject_put(b->kobj);
    kfree(b);
}

void threshold_remove_device(unsigned int cpu)
{
    if (!per_cpu(threshold_banks, cpu))
        return;
    for (unsigned int bank = 0; bank < MAX_THRESHOLD_BANKS; bank++) {
        if (per_cpu(bank_map, cpu) & (1u << bank))
            threshold_remove_bank(cpu, bank);
    }
    kfree(per_cpu(threshold_banks, cpu));
    per_cpu(threshold_banks, cpu) = nullptr;
}

int threshold_create_device(unsigned int cpu)
{
    if (per_cpu(threshold_banks, cpu))
        return 0;
    auto **bp = (struct threshold_bank **)kcalloc((size_t)mca_cfg.banks, sizeof(struct threshold_bank *),
                                                   GFP_KERNEL);
    if (!bp)
        return -ENOMEM;
    per_cpu(threshold_banks, cpu) = bp;
    const unsigned int banks = min((unsigned int)mca_cfg.banks, MAX_THRESHOLD_BANKS);
    for (unsigned int bank = 0; bank < banks; bank++) {
        if (!(per_cpu(bank_map, cpu) & (1u << bank)))
            continue;
        int err = threshold_create_bank(cpu, bank);
        if (err) {
            threshold_remove_device(cpu);
            return err;
        }
    }
    return 0;
}

static void amd_64_threshold_cpu_callback(unsigned long action, unsigned int cpu)
{
    switch (action) {
    case CPU_ONLINE:
    case CPU_ONLINE_FROZEN:
        threshold_create_device(cpu);
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        threshold_remove_device(cpu);
        break;
    default:
        break;
    }
}

void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu);

static __init int threshold_init_device(void)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
        return 0;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        int err = threshold_create_device(cpu);
        if (err)
            return err;
    }
    threshold_cpu_callback = amd_64_threshold_cpu_callback;
    return 0;
}
late_initcall(threshold_init_device);

} // extern "C"
