// The L3 index disable and index count of an AMD northbridge, against a
// misc function of our own (QEMU has no northbridge): the register writes
// per present subcache, and the slots and indices that are refused.
#include <tovra/ktest.h>
#include <tovra/delay.h>
#include <tovra/cpumask.h>
#include <tovra/ktest_threads.h>
#include <tovra/errno.h>
#include <tovra/pci.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/amd_nb.h>
#include <x86/cacheinfo.h>
#include <x86/processor.h>

namespace {

struct fake_misc {
    u8 cfg[0x200];
    struct {
        int where;
        u32 val;
    } log[16];
    int writes;
};

fake_misc fm;
// Reads take as long as a real configuration access would (the races
// below need the time a check takes).
bool fm_slow;

int fm_read(struct pci_bus *, unsigned int, int where, int size, u32 *val)
{
    if (fm_slow)
        udelay(20);
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)fm.cfg[where + i] << (8 * i);
    *val = v;
    return 0;
}

int fm_write(struct pci_bus *, unsigned int, int where, int size, u32 val)
{
    if (fm.writes < (int)ARRAY_SIZE(fm.log))
        fm.log[fm.writes] = { where, val };
    fm.writes++;
    for (int i = 0; i < size; i++)
        fm.cfg[where + i] = (u8)(val >> (8 * i));
    return 0;
}

struct pci_ops fm_ops = { .read = fm_read, .write = fm_write };
struct pci_bus fm_bus;
struct pci_dev fm_dev;

void put_reg(int where, u32 v)
{
    memcpy(&fm.cfg[where], &v, 4);
}

struct amd_northbridge *fake_nb(u32 slot0, u32 slot1, u32 subcache_bits)
{
    static struct amd_northbridge nb;
    memset(&fm, 0, sizeof(fm));
    fm_bus.ops = &fm_ops;
    fm_dev.bus = &fm_bus;
    fm_dev.devfn = PCI_DEVFN(0x18, 3);
    put_reg(0x1bc, slot0);
    put_reg(0x1c0, slot1);
    put_reg(0x1c4, subcache_bits);
    nb = {};
    nb.misc = &fm_dev;
    amd_calc_l3_indices(&nb);
    return &nb;
}

} // namespace

KTEST(amd_l3, index_count_follows_the_enabled_subcaches)
{
    // Family 0x15 counts two more halves; this machine is not of it.
    KASSERT(boot_cpu_data.x86 != 0x15);
    struct {
        u32 bits;
        u8 sc[4];
        unsigned int indices;
    } cases[] = {
        { 0x0000, { 1, 1, 2, 2 }, 2047 },
        { 0x3311, { 0, 0, 0, 0 }, ~0u },
        { 0x3301, { 0, 1, 0, 0 }, 1023 },
        { 0x1000, { 1, 1, 2, 1 }, 2047 },
        { 0x2300, { 1, 1, 0, 1 }, 1023 },
        { 0x0022, { 1, 1, 2, 2 }, 2047 },
    };
    for (auto &c : cases) {
        struct amd_northbridge *nb = fake_nb(0, 0, c.bits);
        for (int i = 0; i < 4; i++)
            KEXPECT_EQ(nb->l3_cache.subcaches[i], c.sc[i], "bits %#x subcache %d", c.bits, i);
        KEXPECT_EQ(nb->l3_cache.indices, c.indices, "bits %#x", c.bits);
    }
}

KTEST(amd_l3, disabling_an_index_writes_each_present_subcache)
{
    // Subcaches 0, 1 and 3 present, 2 off.
    struct amd_northbridge *nb = fake_nb(0, 0, 0x0300);
    int cpu = (int)raw_smp_processor_id();
    KEXPECT_EQ(amd_get_l3_disable_slot(nb, 1), -1);
    KEXPECT_EQ(amd_set_l3_disable_slot(nb, cpu, 1, 0x2a5), 0);
    const u32 base = 0x2a5 | (1u << 30);
    const u32 want[] = {
        base, base | (1u << 31),
        base | (1u << 20), base | (1u << 20) | (1u << 31),
        base | (3u << 20), base | (3u << 20) | (1u << 31),
    };
    KEXPECT_EQ(fm.writes, (int)ARRAY_SIZE(want));
    for (unsigned int i = 0; i < ARRAY_SIZE(want) && i < (unsigned int)fm.writes; i++) {
        KEXPECT_EQ(fm.log[i].where, 0x1c0, "write %u", i);
        KEXPECT_EQ(fm.log[i].val, want[i], "write %u", i);
    }
    KEXPECT_EQ(amd_get_l3_disable_slot(nb, 1), 0x2a5);
    KEXPECT_EQ(amd_get_l3_disable_slot(nb, 0), -1);
}

KTEST(amd_l3, used_slots_and_bad_indices_are_refused)
{
    struct {
        u32 slot0, slot1, bits;
        unsigned int slot;
        unsigned long index;
        int err;
    } cases[] = {
        // Either of bits 30-31 marks the slot used.
        { 1u << 30 | 5, 0, 0, 0, 7, -EEXIST },
        { 1u << 31 | 5, 0, 0, 0, 7, -EEXIST },
        // The other slot already holds the index.
        { 0, 1u << 31 | 7, 0, 0, 7, -EEXIST },
        { 1u << 30 | 9, 0, 0, 1, 9, -EEXIST },
        // Beyond the count: 2047 with all subcaches, 1023 with halves off.
        { 0, 0, 0, 0, 2048, -EINVAL },
        { 0, 0, 0x3300, 1, 1024, -EINVAL },
        // Bits 0-11 with neither flag set are a free slot.
        { 0x7, 0, 0, 0, 8, 0 },
    };
    int cpu = (int)raw_smp_processor_id();
    for (auto &c : cases) {
        struct amd_northbridge *nb = fake_nb(c.slot0, c.slot1, c.bits);
        KEXPECT_EQ(amd_set_l3_disable_slot(nb, cpu, c.slot, c.index), c.err,
                   "slots %#x %#x, slot %u index %lu", c.slot0, c.slot1, c.slot, c.index);
        if (c.err)
            KEXPECT_EQ(fm.writes, 0, "slot %u index %lu", c.slot, c.index);
    }
}

namespace {

// Two writers asking for one index, each in its own slot, released at once.
struct slot_race {
    struct amd_northbridge *nb;
    atomic_t go, ready, done;
    int result[2];
    int round;
};

int take_slot(void *arg)
{
    auto *r = (slot_race *)arg;
    int slot = atomic_inc_return(&r->ready) - 1;
    for (int round = 0;; round++) {
        while (atomic_read(&r->go) == round * 2 && !kthread_should_stop())
            cpu_relax();
        if (kthread_should_stop())
            break;
        r->result[slot] = amd_set_l3_disable_slot(r->nb, (int)raw_smp_processor_id(),
                                                  (unsigned int)slot, 0x123);
        atomic_inc(&r->done);
        while (atomic_read(&r->go) == round * 2 + 1 && !kthread_should_stop())
            cpu_relax();
    }
    return 0;
}

} // namespace

// However the two writers meet, one index takes one slot.
KTEST(amd_l3, two_writers_never_disable_one_index_twice)
{
    if (num_online_cpus() < 3)
        return;
    static slot_race r;
    r = {};
    r.nb = fake_nb(0, 0, 0);
    struct task_struct *t[2];
    // Two CPUs besides the one that spins here.
    int here = (int)raw_smp_processor_id();
    int first = cpumask_first(cpu_online_mask);
    if (first == here)
        first = cpumask_next(first, cpu_online_mask);
    int second = cpumask_next(first, cpu_online_mask);
    if (second == here)
        second = cpumask_next(second, cpu_online_mask);
    KASSERT(second < (int)nr_cpu_ids);
    for (int i = 0; i < 2; i++) {
        t[i] = kthread_create(take_slot, &r, "ktl3/%d", i);
        KASSERT(!IS_ERR(t[i]));
        kthread_bind(t[i], (unsigned int)(i ? second : first));
        wake_up_process(t[i]);
    }
    KASSERT(spin_until([] { return atomic_read(&r.ready) == 2; }, 30));
    fm_slow = true;
    int both = 0;
    for (int round = 0; round < 200; round++) {
        r.nb = fake_nb(0, 0, 0);
        atomic_set(&r.done, 0);
        atomic_inc(&r.go);      // odd: run
        if (!spin_until([] { return atomic_read(&r.done) == 2; }, 30))
            break;
        both += r.result[0] == 0 && r.result[1] == 0;
        KEXPECT(r.result[0] == 0 || r.result[1] == 0, "round %d: %d %d", round, r.result[0],
                r.result[1]);
        atomic_inc(&r.go);      // even: wait
    }
    fm_slow = false;
    for (int i = 0; i < 2; i++)
        kthread_stop(t[i]);
    KEXPECT_EQ(both, 0, "rounds with the index in both slots");
}
