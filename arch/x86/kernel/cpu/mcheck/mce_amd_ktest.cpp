// The other vendor's threshold blocks on a simulated register set (the
// emulator has none), on every CPU: what start-up programs and which banks
// it maps, the directories and files under each CPU's machine-check device,
// limits and the interrupt switch written back on the block's CPU, and an
// overflowing block logged by the threshold interrupt; the northbridge bank
// shared by the cores of a simulated node.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/amd_nb.h>
#include <x86/irq_vectors.h>
#include <x86/irqflags.h>
#include <x86/mce.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <x86/topology.h>
#include "mce_internal.h"
#include "mce_ktest.h"

namespace {

constexpr u32 VALID = 0x80000000, CNTP = 0x40000000, LOCKED = 0x20000000, INTP = 0x10000000;
constexpr u32 COUNT_EN = 0x00080000, INT_APIC = 0x00020000, INT_TYPE = 0x00060000,
              OVERFLOW = 0x00010000;
constexpr u32 lvt(u32 off) { return off << 20; }
constexpr u64 reg(u32 hi, u32 lo = 0) { return (u64)hi << 32 | lo; }

constexpr u32 MISC1 = 0x407, MISC2 = 0x40b, MISC4 = 0x413, MISC5 = 0x417, STATUS4 = 0x411;
constexpr u32 HT_LINKS = 0xc0000408, L3_CACHE = 0xc0000409, BLOCK3 = 0xc000040a;

// Each CPU's registers; any other reads as a fault.
struct sim_cpu {
    struct {
        u32 msr;
        u64 val;
    } regs[9];
    int eilvt_calls;
    u8 eilvt[4];        // offset, vector, message type, mask
};
sim_cpu sim[NR_CPUS];

u64 *sim_reg(unsigned int cpu, u32 msr)
{
    for (auto &r : sim[cpu].regs)
        if (r.msr == msr)
            return &r.val;
    return nullptr;
}

int sim_read(u32 msr, u64 *val)
{
    u64 *r = sim_reg(smp_processor_id(), msr);
    if (!r)
        return -EIO;
    *val = *r;
    return 0;
}

void sim_write(u32 msr, u64 val)
{
    if (u64 *r = sim_reg(smp_processor_id(), msr))
        *r = val;
}

int sim_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
    sim_cpu &s = sim[smp_processor_id()];
    s.eilvt_calls++;
    s.eilvt[0] = offset;
    s.eilvt[1] = vector;
    s.eilvt[2] = msg_type;
    s.eilvt[3] = mask;
    return 0;
}

const struct threshold_regs sim_regs = { sim_read, sim_write, sim_eilvt };

// Bank 0 and banks from 6 fault; bank 1 has one block that cannot
// interrupt; bank 2's is not valid, bank 5's locked; bank 4 has "dram",
// "ht_links" (whose interrupt offset disagrees with the first), a locked
// "l3_cache", an invalid block and then a register that faults.
void fill(unsigned int cpu)
{
    sim[cpu] = { { { MISC1, reg(VALID | CNTP | (5 + cpu)) },
                   { MISC2, reg(0) },
                   { MISC4, reg(VALID | CNTP | lvt(1) | 7, 1u << 24) },
                   { HT_LINKS, reg(VALID | CNTP | INTP | lvt(2)) },
                   { L3_CACHE, reg(VALID | CNTP | LOCKED | 3) },
                   { BLOCK3, reg(0) },
                   { MISC5, reg(VALID | CNTP | LOCKED) },
                   { STATUS4, MCI_STATUS_VAL | MCI_STATUS_EN | 0x42 } },
                 0, {} };
}

u32 hi_of(unsigned int cpu, u32 msr)
{
    u64 *r = sim_reg(cpu, msr);
    return r ? (u32)(*r >> 32) : 0;
}

void init_here(void *)
{
    __this_cpu_write(bank_map, (u8)0);
    mce_amd_feature_init(this_cpu_ptr(&cpu_info));
}

void clear_here(void *)
{
    __this_cpu_write(bank_map, (u8)0);
}

void interrupt_here(void *)
{
    irq_guard g;
    amd_threshold_interrupt();
}

// The simulation on every CPU for the case, and the hardware back after it.
struct simulated {
    const struct threshold_regs *hw = threshold_regs;
    void (*vector)(void) = mce_threshold_vector;
    bool ok = true;
    simulated()
    {
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            fill(cpu);
            ok &= per_cpu(mce_device, cpu) != nullptr && !per_cpu(threshold_banks, cpu);
        }
        threshold_regs = &sim_regs;
    }
    ~simulated()
    {
        unsigned int cpu;
        for_each_online_cpu(cpu)
            threshold_remove_device(cpu);
        on_each_cpu(clear_here, nullptr, 1);
        mce_threshold_vector = vector;
        threshold_regs = hw;
    }
};

// Start-up run on every CPU over the simulation, each CPU's directories
// made and sysfs mounted.
struct with_directories : simulated {
    ktest_fs::mounted_fs sys { "/ktamd_sys", "sysfs" };
    with_directories()
    {
        on_each_cpu(init_here, nullptr, 1);
        ok &= sys.ok();
        unsigned int cpu;
        for_each_online_cpu(cpu)
            ok &= ok && threshold_create_device(cpu) == 0;
    }
};

// The records the threshold interrupt logged for a CPU, in order.
int threshold_records(unsigned int cpu, const struct mce **out, int max)
{
    int n = 0;
    for (unsigned i = 0; i < mcelog.next && i < MCE_LOG_LEN; i++)
        if (mcelog.entry[i].extcpu == cpu && mcelog.entry[i].bank >= 129 && n < max)
            out[n++] = &mcelog.entry[i];
    return n;
}

bool usable()
{
    return mca_cfg.banks >= 6 && boot_cpu_data.x86_vendor != X86_VENDOR_AMD;
}

ssize_t read_text(const char *path, char *buf, size_t size)
{
    ssize_t n = ktest_fs::path_io(path, O_RDONLY, buf, size - 1);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

// Two nodes of two CPUs each, by a simulated northbridge table and node
// numbers; the machine's own back after the case.
struct two_nodes {
    struct amd_northbridge_info saved = amd_northbridges;
    struct amd_northbridge nb[2] = {};
    u16 llc[NR_CPUS];
    two_nodes()
    {
        unsigned int cpu;
        for_each_possible_cpu(cpu) {
            llc[cpu] = per_cpu(cpu_llc_id, cpu);
            per_cpu(cpu_llc_id, cpu) = (u16)(cpu / 2);
        }
        amd_northbridges = { 2, 0, nb };
    }
    ~two_nodes()
    {
        amd_northbridges = saved;
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            per_cpu(cpu_llc_id, cpu) = llc[cpu];
    }
};

struct threshold_bank *bank_of(unsigned int cpu, unsigned int bank)
{
    return per_cpu(threshold_banks, cpu) ? per_cpu(threshold_banks, cpu)[bank] : nullptr;
}

ssize_t read_dram_count(unsigned int cpu, char *text, size_t size)
{
    char path[96];
    snprintf(path, sizeof(path),
             "/ktamd_sys/devices/system/machinecheck/machinecheck%u/northbridge/dram/error_count", cpu);
    return read_text(path, text, size);
}

} // namespace

// The first core of a node makes the northbridge bank and hangs it on the
// node's record; its partner links to it and counts itself. The bank stays
// while a core of the node uses it, moves with its directory when the core
// that made it goes first, and goes with the last; other banks stay per CPU.
KTEST(mce_amd, the_northbridge_bank_is_shared_by_the_cores_of_a_node)
{
    if (!usable() || num_online_cpus() < 2 || !cpu_online(0) || !cpu_online(1))
        return;
    // The partner's own counter differs, so a read shows whose register it is.
    two_nodes nodes;
    simulated s;
    KASSERT(s.ok);
    *sim_reg(1, MISC4) = reg(VALID | CNTP | lvt(1) | 9, 1u << 24);
    on_each_cpu(init_here, nullptr, 1);
    ktest_fs::mounted_fs sys("/ktamd_sys", "sysfs");
    KASSERT(sys.ok());
    unsigned int cpu;
    for_each_online_cpu(cpu)
        KASSERT(threshold_create_device(cpu) == 0, "cpu %u", cpu);

    for_each_online_cpu(cpu) {
        struct threshold_bank *b = bank_of(cpu, 4);
        KEXPECT(b && b == nodes.nb[cpu / 2].bank4, "cpu %u", cpu);
        for (unsigned int other = 0; other < cpu; other++)
            if (cpu_online(other))
                KEXPECT_EQ(bank_of(other, 1) == bank_of(cpu, 1), false, "cpus %u %u", other, cpu);
    }
    if (num_online_cpus() >= 4)
        KEXPECT(nodes.nb[0].bank4 != nodes.nb[1].bank4);
    auto *shared = (struct threshold_bank *)nodes.nb[0].bank4;
    KASSERT(shared);
    KEXPECT_EQ(atomic_read(&shared->cpus), 2);
    char text[16];
    KEXPECT(read_dram_count(0, text, sizeof(text)) > 0 && !strcmp(text, "7\n"), "%s", text);
    KEXPECT(read_dram_count(1, text, sizeof(text)) > 0 && !strcmp(text, "7\n"), "%s", text);

    // The partner goes and comes back: the same bank, counted again.
    threshold_remove_device(1);
    KEXPECT_EQ(nodes.nb[0].bank4, (void *)shared);
    KEXPECT_EQ(atomic_read(&shared->cpus), 1);
    KEXPECT_EQ(read_dram_count(1, text, sizeof(text)), (ssize_t)-ENOENT);
    KEXPECT(read_dram_count(0, text, sizeof(text)) > 0 && !strcmp(text, "7\n"), "%s", text);
    KASSERT(threshold_create_device(1) == 0);
    KEXPECT_EQ(bank_of(1, 4), shared);
    KEXPECT_EQ(atomic_read(&shared->cpus), 2);

    // The maker goes first: the directory and the reads move to the partner.
    threshold_remove_device(0);
    KEXPECT_EQ(nodes.nb[0].bank4, (void *)shared);
    KEXPECT_EQ(atomic_read(&shared->cpus), 1);
    KEXPECT_EQ(read_dram_count(0, text, sizeof(text)), (ssize_t)-ENOENT);
    KEXPECT(read_dram_count(1, text, sizeof(text)) > 0 && !strcmp(text, "9\n"), "%s", text);
    KASSERT(threshold_create_device(0) == 0);
    KEXPECT_EQ(bank_of(0, 4), shared);
    KEXPECT(read_dram_count(0, text, sizeof(text)) > 0 && !strcmp(text, "9\n"), "%s", text);

    // The last user frees it: only the test's reference is left, out of sysfs.
    struct kobject *dir = kobject_get(shared->kobj);
    threshold_remove_device(0);
    threshold_remove_device(1);
    KEXPECT(!nodes.nb[0].bank4);
    KEXPECT_EQ(kref_read(&dir->kref), 1u);
    KEXPECT(!dir->state_in_sysfs);
    kobject_put(dir);
    KEXPECT_EQ(read_dram_count(1, text, sizeof(text)), (ssize_t)-ENOENT);
}

KTEST(mce_amd, start_up_programs_the_usable_blocks_of_each_cpu)
{
    if (!usable())
        return;
    simulated s;
    KASSERT(s.ok);
    ktest_console_capture cap;
    on_each_cpu(init_here, nullptr, 1);
    const char *out = cap.finish();
    KEXPECT(mce_threshold_vector == amd_threshold_interrupt);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        KEXPECT_EQ(per_cpu(bank_map, cpu), (u8)(1u << 1 | 1u << 4), "cpu %u", cpu);
        // The first block that can interrupt names the extended LVT entry.
        const sim_cpu &c = sim[cpu];
        KEXPECT_EQ(c.eilvt_calls, 1, "cpu %u", cpu);
        KEXPECT(c.eilvt[0] == 1 && c.eilvt[1] == THRESHOLD_APIC_VECTOR && c.eilvt[2] == 0 &&
                c.eilvt[3] == 0, "cpu %u", cpu);
        // Counting on, counts kept, no interrupt type yet; offsets only where
        // they agree; blocks that are locked or not valid untouched.
        KEXPECT_EQ(hi_of(cpu, MISC1), VALID | CNTP | COUNT_EN | (5 + cpu), "cpu %u", cpu);
        KEXPECT_EQ(hi_of(cpu, MISC4), VALID | CNTP | COUNT_EN | lvt(1) | 7, "cpu %u", cpu);
        KEXPECT_EQ(hi_of(cpu, HT_LINKS), VALID | CNTP | INTP | COUNT_EN | lvt(2), "cpu %u", cpu);
        KEXPECT_EQ(hi_of(cpu, L3_CACHE), VALID | CNTP | LOCKED | 3, "cpu %u", cpu);
        KEXPECT_EQ(hi_of(cpu, MISC2), 0u, "cpu %u", cpu);
        KEXPECT_EQ(hi_of(cpu, MISC5), VALID | CNTP | LOCKED, "cpu %u", cpu);
        char line[160];
        snprintf(line, sizeof(line),
                 "[Firmware Bug]: cpu %u, invalid threshold interrupt offset 1 for bank 4, block 1 "
                 "(MSRC0000408=0x%x00000000)\n", cpu, VALID | CNTP | INTP | lvt(2));
        KEXPECT(strstr(out, line), "%s", line);
    }
}

KTEST(mce_amd, each_cpu_shows_its_banks_and_blocks)
{
    if (!usable())
        return;
    with_directories s;
    KASSERT(s.ok);
    unsigned int cpu;
    static const struct {
        const char *file;
        const char *text;       // null: absent
    } files[] = {
        { "insn_fetch/insn_fetch/threshold_limit", "4095\n" },
        { "insn_fetch/insn_fetch/interrupt_enable", nullptr },
        { "northbridge/dram/threshold_limit", "4095\n" },
        { "northbridge/dram/error_count", "7\n" },
        { "northbridge/dram/interrupt_enable", "0\n" },
        { "northbridge/ht_links/error_count", "0\n" },
        { "northbridge/ht_links/interrupt_enable", "0\n" },
        { "northbridge/l3_cache/error_count", nullptr },
        { "combined_unit", nullptr },
        { "execution_unit", nullptr },
    };
    for_each_online_cpu(cpu) {
        char path[128], text[32], want[16];
        for (const auto &f : files) {
            snprintf(path, sizeof(path), "/ktamd_sys/devices/system/machinecheck/machinecheck%u/%s",
                     cpu, f.file);
            ssize_t n = read_text(path, text, sizeof(text));
            if (f.text)
                KEXPECT(n > 0 && !strcmp(text, f.text), "%s: %d '%s'", path, (int)n, text);
            else
                KEXPECT_EQ(n, (ssize_t)-ENOENT, "%s", path);
        }
        // Each CPU's own count.
        snprintf(path, sizeof(path),
                 "/ktamd_sys/devices/system/machinecheck/machinecheck%u/insn_fetch/insn_fetch/error_count",
                 cpu);
        snprintf(want, sizeof(want), "%u\n", 5 + cpu);
        KEXPECT(read_text(path, text, sizeof(text)) > 0 && !strcmp(text, want), "%s: %s", path, text);
    }
    // Gone with the CPU, back when it returns.
    cpu = cpumask_last(cpu_online_mask);
    threshold_remove_device(cpu);
    char path[128], text[32];
    snprintf(path, sizeof(path),
             "/ktamd_sys/devices/system/machinecheck/machinecheck%u/northbridge/dram/error_count", cpu);
    KEXPECT_EQ(read_text(path, text, sizeof(text)), (ssize_t)-ENOENT);
    KASSERT(threshold_create_device(cpu) == 0);
    KEXPECT(read_text(path, text, sizeof(text)) > 0 && !strcmp(text, "7\n"), "%s", text);
}

// A northbridge block at a register that has no name is refused with a
// warning, and the CPU's directories made before it go again.
KTEST(mce_amd, a_block_without_a_name_undoes_the_cpus_directories)
{
    if (!usable())
        return;
    KTEST_EXPECT_REPORTS(KTEST_WARNING, (int)num_online_cpus());
    simulated s;
    KASSERT(s.ok);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        *sim_reg(cpu, BLOCK3) = reg(VALID | CNTP);
    on_each_cpu(init_here, nullptr, 1);
    ktest_fs::mounted_fs sys("/ktamd_sys", "sysfs");
    KASSERT(sys.ok());
    ktest_console_capture cap;
    for_each_online_cpu(cpu) {
        KEXPECT_EQ(threshold_create_device(cpu), -EINVAL, "cpu %u", cpu);
        KEXPECT(!per_cpu(threshold_banks, cpu), "cpu %u", cpu);
        char path[96], text[8];
        static const char *const dirs[] = { "insn_fetch", "northbridge" };
        for (const char *dir : dirs) {
            snprintf(path, sizeof(path), "/ktamd_sys/devices/system/machinecheck/machinecheck%u/%s",
                     cpu, dir);
            KEXPECT_EQ(read_text(path, text, sizeof(text)), (ssize_t)-ENOENT, "%s", path);
        }
    }
    KEXPECT(strstr(cap.finish(), "Funny MSR: 0xc000040a\n"));
}

// Limits are clamped to 1..4095 and change the count so that the errors
// counted stay, unless the limit falls below what the register holds,
// which starts the count afresh; the interrupt switch sets the APIC type.
KTEST(mce_amd, limits_and_the_interrupt_switch_reach_the_block_on_its_cpu)
{
    if (!usable())
        return;
    with_directories s;
    KASSERT(s.ok);
    unsigned int cpu;
    static const struct {
        const char *file;
        const char *write;
        ssize_t ret;
        const char *limit;
        const char *count;
        u32 hi;             // dram's register afterwards
    } steps[] = {
        { "threshold_limit", "0x800", 5, "2048\n", "7\n", VALID | CNTP | COUNT_EN | lvt(1) | 2054 },
        { "threshold_limit", "5000", 4, "4095\n", "7\n", VALID | CNTP | COUNT_EN | lvt(1) | 7 },
        { "threshold_limit", "abc", -EINVAL, "4095\n", "7\n", VALID | CNTP | COUNT_EN | lvt(1) | 7 },
        { "interrupt_enable", "1", 1, "4095\n", "7\n", VALID | CNTP | COUNT_EN | INT_APIC | lvt(1) | 7 },
        { "threshold_limit", "0", 1, "1\n", "0\n",
          VALID | CNTP | COUNT_EN | INT_APIC | lvt(1) | 4094 },
        { "interrupt_enable", "x", -EINVAL, "1\n", "0\n",
          VALID | CNTP | COUNT_EN | INT_APIC | lvt(1) | 4094 },
        { "interrupt_enable", "0", 1, "1\n", "0\n", VALID | CNTP | COUNT_EN | lvt(1) | 4094 },
    };
    for_each_online_cpu(cpu) {
        // An overflow the first restart below the count clears.
        *sim_reg(cpu, MISC4) |= reg(OVERFLOW);
        char dir[96], path[128], text[32];
        snprintf(dir, sizeof(dir), "/ktamd_sys/devices/system/machinecheck/machinecheck%u/northbridge/dram",
                 cpu);
        for (const auto &st : steps) {
            snprintf(path, sizeof(path), "%s/%s", dir, st.file);
            strlcpy(text, st.write, sizeof(text));
            ssize_t n = ktest_fs::path_io(path, O_WRONLY, text, strlen(text));
            KEXPECT_EQ(n, st.ret, "cpu %u: %s < %s", cpu, st.file, st.write);
            snprintf(path, sizeof(path), "%s/threshold_limit", dir);
            KEXPECT(read_text(path, text, sizeof(text)) > 0 && !strcmp(text, st.limit),
                    "cpu %u after %s: limit %s", cpu, st.write, text);
            snprintf(path, sizeof(path), "%s/error_count", dir);
            KEXPECT(read_text(path, text, sizeof(text)) > 0 && !strcmp(text, st.count),
                    "cpu %u after %s: count %s", cpu, st.write, text);
            u32 hi = hi_of(cpu, MISC4);
            KEXPECT_EQ(hi & ~(OVERFLOW | INT_TYPE), st.hi & ~INT_TYPE, "cpu %u after %s", cpu,
                       st.write);
            KEXPECT_EQ(hi & INT_TYPE, st.hi & INT_TYPE, "cpu %u after %s", cpu, st.write);
        }
        KEXPECT(!(hi_of(cpu, MISC4) & OVERFLOW), "cpu %u", cpu);
        // The block next to it, and the other CPUs', untouched by these.
        KEXPECT_EQ(hi_of(cpu, HT_LINKS), VALID | CNTP | INTP | COUNT_EN | lvt(2), "cpu %u", cpu);
    }
}

namespace {

struct limit_writers {
    atomic_t ready, done;
    int threads;
};

constexpr int LIMIT_WRITES = 60;

int write_limits(void *arg)
{
    auto *w = (limit_writers *)arg;
    int me = atomic_inc_return(&w->ready);
    while (atomic_read(&w->ready) < w->threads)
        cpu_relax();
    for (int i = 0; i < LIMIT_WRITES; i++) {
        char text[16];
        snprintf(text, sizeof(text), "%d", 2048 + (me * 131 + i * 17) % 2048);
        ktest_fs::path_io("/ktamd_sys/devices/system/machinecheck/machinecheck0/northbridge/dram/threshold_limit",
                          O_WRONLY, text, strlen(text));
    }
    atomic_inc(&w->done);
    return wait_for_stop();
}

} // namespace

// Writers of one block's limit at once: each change is made whole on the
// block's register before the next one starts, so the errors counted stay.
KTEST(mce_amd, concurrent_limit_writes_keep_the_count)
{
    if (!usable() || num_online_cpus() < 2)
        return;
    with_directories s;
    KASSERT(s.ok);
    const char *dir = "/ktamd_sys/devices/system/machinecheck/machinecheck0/northbridge/dram";
    char path[128], text[32];
    snprintf(path, sizeof(path), "%s/threshold_limit", dir);
    strlcpy(text, "4095", sizeof(text));
    KASSERT(ktest_fs::path_io(path, O_WRONLY, text, strlen(text)) == 4);
    // Seven errors counted.
    *sim_reg(0, MISC4) = (*sim_reg(0, MISC4) & ~((u64)0xfff << 32)) | ((u64)7 << 32);
    static limit_writers w;
    atomic_set(&w.ready, 0);
    atomic_set(&w.done, 0);
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 2, [&](int, int cpu) {
        return kthread_create(write_limits, &w, "ktamd_lim/%d", cpu);
    });
    KASSERT(n > 1);
    w.threads = n;
    locking_ktest::wake_all(tasks, n);
    bool finished = yield_until([&] { return atomic_read(&w.done) >= n; }, 60);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KASSERT(finished);
    snprintf(path, sizeof(path), "%s/error_count", dir);
    KEXPECT(read_text(path, text, sizeof(text)) > 0 && !strcmp(text, "7\n"), "count %s", text);
}

// The interrupt polls, and logs the first block that overflowed: its
// register as misc, its bank's status, and the bank number past the real
// ones that names bank and block.
KTEST(mce_amd, an_overflowing_block_is_logged_by_the_interrupt)
{
    if (!usable())
        return;
    simulated s;
    KASSERT(s.ok);
    on_each_cpu(init_here, nullptr, 1);
    saved_log keep;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        const struct mce *got[3];
        smp_call_function_single((int)cpu, interrupt_here, nullptr, 1);
        KEXPECT_EQ(threshold_records(cpu, got, 3), 0, "cpu %u: nothing overflowed", cpu);
        *sim_reg(cpu, HT_LINKS) |= reg(OVERFLOW);
        smp_call_function_single((int)cpu, interrupt_here, nullptr, 1);
        KASSERT(threshold_records(cpu, got, 3) == 1, "cpu %u", cpu);
        KEXPECT_EQ(got[0]->bank, (u8)(129 + 4 * 9 + 1), "cpu %u", cpu);
        KEXPECT_EQ(got[0]->misc, *sim_reg(cpu, HT_LINKS), "cpu %u", cpu);
        KEXPECT_EQ(got[0]->status, *sim_reg(cpu, STATUS4), "cpu %u", cpu);
        // The first overflowing block wins.
        *sim_reg(cpu, MISC4) |= reg(OVERFLOW);
        smp_call_function_single((int)cpu, interrupt_here, nullptr, 1);
        KASSERT(threshold_records(cpu, got, 3) == 2, "cpu %u", cpu);
        KEXPECT_EQ(got[1]->bank, (u8)(129 + 4 * 9), "cpu %u", cpu);
    }
}
