// Memory type range registers on the machine's own registers: the overlap
// and type rules of adding, use counts and deleting, every CPU holding the
// same registers after a change, /proc/mtrr read and written, and type
// lookups. Without the registers (the emulator's default processor) the
// calls refuse and /proc/mtrr is absent.
#include "mtrr.h"
#include <x86/msr.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/kernel.h>
#include <tovra/ktest_threads.h>
#include <tovra/fs_ioctl.h>
#include <tovra/pid_namespace.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include "../../../../../kernel/ktest/uprog.h"

namespace {

// Inside the firmware's uncachable register above RAM (2-4 GiB on the
// emulator), with which every type is compatible: pages.
constexpr unsigned long AREA = 0xA0000;
// RAM at 64 MiB, default type only.
constexpr unsigned long RAM = 0x4000;

bool have_mtrr() { return mtrr_if != nullptr; }

unsigned int used_registers()
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        unsigned long base, size;
        mtrr_type type;
        mtrr_if->get(i, &base, &size, &type);
        n += size != 0;
    }
    return n;
}

// The register holding exactly [base, base + size) pages, or -1.
int find_reg(unsigned long base, unsigned long size, mtrr_type *type = nullptr)
{
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        unsigned long b, s;
        mtrr_type t;
        mtrr_if->get(i, &b, &s, &t);
        if (s && b == base && s == size) {
            if (type)
                *type = t;
            return i;
        }
    }
    return -1;
}

} // namespace

KTEST(mtrr, without_registers_calls_refuse)
{
    if (have_mtrr()) {
        KEXPECT(num_var_ranges > 0 && num_var_ranges <= MTRR_MAX_VAR_RANGES);
        return;
    }
    KEXPECT_EQ(mtrr_add(0xA0000000, 0x10000, MTRR_TYPE_WRCOMB, true), -ENXIO);
    KEXPECT_EQ(mtrr_del(-1, 0xA0000000, 0x10000), -ENXIO);
    KEXPECT_EQ(mtrr_type_lookup(0, 0x1000), MTRR_TYPE_INVALID);
    char buf[16];
    KEXPECT_EQ(ktest_fs::read_under(init_pid_ns.proc_mnt, "mtrr", buf, sizeof(buf)), -ENOENT);
}

KTEST(mtrr, add_and_delete_follow_the_overlap_rules)
{
    if (!have_mtrr())
        return;
    unsigned int used = used_registers();
    KASSERT(used + 3 <= num_var_ranges, "free registers for the case");

    ktest_console_capture cap;
    // A 1 MiB write-back range in RAM, where only the default type applied:
    // write-combining inside it is a type mismatch, uncachable inside it is
    // compatible with anything and takes a register.
    int wb = mtrr_add_page(RAM, 0x100, MTRR_TYPE_WRBACK, true);
    KASSERT(wb >= 0, "%d", wb);
    KEXPECT_EQ(mtrr_usage_table[wb], 1U);
    KEXPECT_EQ(mtrr_add_page(RAM + 0x10, 0x10, MTRR_TYPE_WRCOMB, true), -EINVAL);
    KEXPECT(cap.contains("mtrr: type mismatch for 4010000,10000 old: write-back new: write-combining\n"));
    int uc = mtrr_add_page(RAM + 0x10, 0x10, MTRR_TYPE_UNCACHABLE, true);
    KEXPECT(uc >= 0 && uc != wb, "uc %d wb %d", uc, wb);
    // Write-through inside write-back is compatible too.
    int wt = mtrr_add_page(RAM + 0x40, 0x40, MTRR_TYPE_WRTHROUGH, true);
    KEXPECT(wt >= 0 && wt != wb && wt != uc);

    // The same range again: the same register, counted.
    KEXPECT_EQ(mtrr_add_page(RAM, 0x100, MTRR_TYPE_WRBACK, true), wb);
    KEXPECT_EQ(mtrr_usage_table[wb], 2U);
    KEXPECT_EQ(mtrr_add_page(RAM, 0x100, MTRR_TYPE_WRBACK, false), wb, "not counted");
    KEXPECT_EQ(mtrr_usage_table[wb], 2U);
    // Inside it with its own type: that register.
    KEXPECT_EQ(mtrr_add_page(RAM + 0x80, 0x80, MTRR_TYPE_WRBACK, false), wb);

    // Aligned powers of two never overlap in part: enclosing with a type
    // that does not mix is the overlap.
    KEXPECT_EQ(mtrr_add_page(RAM, 0x200, MTRR_TYPE_WRCOMB, true), -EINVAL);
    KEXPECT(cap.contains("mtrr: 0x4000000,0x200000 overlaps existing 0x4000000,0x100000\n"));

    struct bad_add {
        unsigned long base, size;
        unsigned int type;
        const char *line;
    } bad[] = {
        { AREA + 0x200, 0x30, MTRR_TYPE_WRCOMB,
          "mtrr: base(0xa0200000) is not aligned on a size(0x30000) boundary\n" },
        { AREA + 0x210, 0x20, MTRR_TYPE_WRCOMB,
          "mtrr: base(0xa0210000) is not aligned on a size(0x20000) boundary\n" },
        { AREA + 0x200, 0x10, 2, "mtrr: type: 2 invalid\n" },
        { AREA + 0x200, 0x10, 3, "mtrr: type: 3 invalid\n" },
        { AREA + 0x200, 0x10, 7, "mtrr: type: 7 invalid\n" },
        { 1UL << (boot_cpu_data.x86_phys_bits - 12), 0x10, MTRR_TYPE_WRCOMB,
          "mtrr: base or size exceeds the MTRR width\n" },
    };
    for (const bad_add &b : bad) {
        KEXPECT_EQ(mtrr_add_page(b.base, b.size, b.type, true), -EINVAL, "%s", b.line);
        KEXPECT(cap.contains(b.line), "%s", b.line);
    }
    KEXPECT_EQ(mtrr_add(0xA0000800, 0x1000, MTRR_TYPE_WRCOMB, true), -EINVAL);
    KEXPECT(cap.contains("mtrr: size and base must be multiples of 4 kiB\n"));
    KEXPECT_EQ(used_registers(), used + 3, "no refused request took a register");

    // Deleting: counts fall, the register empties at 0.
    KEXPECT_EQ(mtrr_del_page(wb, 0, 0), wb);
    KEXPECT_EQ(find_reg(RAM, 0x100), wb, "still held once");
    KEXPECT_EQ(mtrr_del_page(-1, RAM, 0x100), wb, "found by base and size");
    KEXPECT_EQ(find_reg(RAM, 0x100), -1);
    KEXPECT_EQ(mtrr_del_page(wb, 0, 0), -EINVAL);
    char line[64];
    snprintf(line, sizeof(line), "mtrr: MTRR %d not used\n", wb);
    KEXPECT(cap.contains(line), "%s", line);
    KEXPECT_EQ(mtrr_del_page(num_var_ranges, 0, 0), -EINVAL);
    snprintf(line, sizeof(line), "mtrr: register: %u too big\n", num_var_ranges);
    KEXPECT(cap.contains(line), "%s", line);
    KEXPECT_EQ(mtrr_del_page(-1, RAM + 0x300, 0x10), -EINVAL, "no such range");
    KEXPECT_EQ(mtrr_del(uc, 0, 0), uc);
    KEXPECT_EQ(mtrr_del(-1, (RAM + 0x40) << 12, 0x40 << 12), wt);
    KEXPECT_EQ(used_registers(), used);
}

KTEST(mtrr, enclosing_range_replaces_one_of_its_type_but_not_two)
{
    if (!have_mtrr())
        return;
    unsigned int used = used_registers();
    KASSERT(used + 3 <= num_var_ranges);

    // One write-back range inside: the new one takes its register and count.
    int inner = mtrr_add_page(AREA + 0x20, 0x10, MTRR_TYPE_WRBACK, true);
    KASSERT(inner >= 0);
    KEXPECT_EQ(mtrr_add_page(AREA + 0x20, 0x10, MTRR_TYPE_WRBACK, true), inner);
    int outer = mtrr_add_page(AREA, 0x40, MTRR_TYPE_WRBACK, true);
    KEXPECT_EQ(outer, inner, "replaced in place");
    KEXPECT_EQ(mtrr_usage_table[outer], 3U, "its count plus one");
    KEXPECT_EQ(find_reg(AREA + 0x20, 0x10), -1);
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(mtrr_del_page(outer, 0, 0), outer);
    KEXPECT_EQ(used_registers(), used);

    // Two inside: none can be widened; the enclosing one takes a free register.
    int a = mtrr_add_page(AREA, 0x10, MTRR_TYPE_WRBACK, true);
    int b = mtrr_add_page(AREA + 0x20, 0x10, MTRR_TYPE_WRBACK, true);
    KASSERT(a >= 0 && b >= 0 && a != b);
    int c = mtrr_add_page(AREA, 0x40, MTRR_TYPE_WRBACK, true);
    KEXPECT(c >= 0 && c != a && c != b, "a %d b %d c %d", a, b, c);
    KEXPECT_EQ(mtrr_usage_table[c], 1U);
    KEXPECT_EQ(find_reg(AREA, 0x10), a);
    KEXPECT_EQ(find_reg(AREA + 0x20, 0x10), b);
    // An enclosing range of an incompatible type overlaps them.
    KEXPECT_EQ(mtrr_add_page(AREA, 0x80, MTRR_TYPE_WRCOMB, true), -EINVAL);
    const int regs[] = { a, b, c };
    for (int r : regs)
        KEXPECT_EQ(mtrr_del_page(r, 0, 0), r);
    KEXPECT_EQ(used_registers(), used);
}

namespace {

struct msr_pair {
    u32 lo, hi;
};

// Every variable register of every online CPU equals the boot CPU's saved
// state, in the bits that mean something.
void expect_all_cpus_equal(struct ktest *__kt, const char *when)
{
    u32 high_bits = (u32)(size_and_mask >> 20);
    int cpu;
    for_each_online_cpu(cpu) {
        for (unsigned int i = 0; i < num_var_ranges; i++) {
            const struct mtrr_var_range &vr = mtrr_state.var_ranges[i];
            msr_pair base, mask;
            KASSERT(rdmsr_safe_on_cpu(cpu, MTRRphysBase_MSR(i), &base.lo, &base.hi) == 0);
            KASSERT(rdmsr_safe_on_cpu(cpu, MTRRphysMask_MSR(i), &mask.lo, &mask.hi) == 0);
            KEXPECT_EQ(mask.lo & 0xfffff800, vr.mask_lo & 0xfffff800, "%s cpu %d reg %u", when, cpu, i);
            KEXPECT_EQ(mask.hi & high_bits, vr.mask_hi & high_bits, "%s cpu %d reg %u", when, cpu, i);
            if (vr.mask_lo & 0x800) {
                KEXPECT_EQ(base.lo & 0xfffff0ff, vr.base_lo & 0xfffff0ff, "%s cpu %d reg %u", when, cpu, i);
                KEXPECT_EQ(base.hi & high_bits, vr.base_hi & high_bits, "%s cpu %d reg %u", when, cpu, i);
            }
        }
        u32 lo, hi;
        KASSERT(rdmsr_safe_on_cpu(cpu, MSR_MTRRdefType, &lo, &hi) == 0);
        KEXPECT_EQ(lo & 0xff, mtrr_state.def_type, "%s cpu %d", when, cpu);
        KEXPECT_EQ((lo >> 10) & 3, mtrr_state.enabled, "%s cpu %d", when, cpu);
    }
}

} // namespace

KTEST(mtrr, every_cpu_holds_the_same_registers_after_a_change)
{
    if (!have_mtrr() || !use_intel())
        return;
    expect_all_cpus_equal(__kt, "at start");
    int reg = mtrr_add_page(AREA, 0x100, MTRR_TYPE_WRCOMB, true);
    KASSERT(reg >= 0, "%d", reg);
    // What the saved state says was written.
    const struct mtrr_var_range &vr = mtrr_state.var_ranges[reg];
    KEXPECT_EQ(vr.base_lo, (AREA << 12) | MTRR_TYPE_WRCOMB);
    KEXPECT_EQ(vr.mask_lo, 0xfff00800U);
    KEXPECT_EQ(vr.mask_hi, (u32)(size_and_mask >> 20));
    expect_all_cpus_equal(__kt, "after the add");
    // A CPU that comes back starts with its registers reset: it copies the
    // boot CPU's state while the others wait.
    unsigned int last = num_online_cpus() - 1;
    if (last > 0) {
        KASSERT(cpu_down(last) == 0);
        KASSERT(cpu_up(last) == 0);
        expect_all_cpus_equal(__kt, "after a CPU came back");
    }
    KEXPECT_EQ(mtrr_type_lookup((u64)AREA << 12, ((u64)AREA << 12) + 0x1000), MTRR_TYPE_UNCACHABLE,
               "write-combining inside uncachable is uncachable");
    KEXPECT_EQ(mtrr_del_page(reg, 0, 0), reg);
    KEXPECT_EQ(vr.mask_lo, 0U);
    expect_all_cpus_equal(__kt, "after the delete");
}

KTEST(mtrr, type_lookup_on_the_firmware_layout)
{
    if (!have_mtrr() || !use_intel())
        return;
    // Below 1 MiB the fixed ranges decide: 16 KiB granules from 0x80000.
    if (mtrr_state.have_fixed && (mtrr_state.enabled & 1)) {
        KEXPECT_EQ(mtrr_type_lookup(0x9f000, 0xa0000), mtrr_state.fixed_ranges[8 + 7]);
        KEXPECT_EQ(mtrr_type_lookup(0xc8000, 0xc9000), mtrr_state.fixed_ranges[24 + 8]);
    }
    unsigned long base, size;
    mtrr_type type;
    int reg = -1;
    for (unsigned int i = 0; i < num_var_ranges && reg < 0; i++) {
        mtrr_if->get(i, &base, &size, &type);
        if (size && base >= 0x100 && type != mtrr_state.def_type)
            reg = i;
    }
    if (reg < 0)
        return;
    u64 start = (u64)base << 12, end = (u64)(base + size) << 12;
    KEXPECT_EQ(mtrr_type_lookup(start, start + 0x1000), type);
    KEXPECT_EQ(mtrr_type_lookup(end - 0x1000, end), type);
    // Spanning its start from default-type memory: the two combined.
    u8 mixed = mtrr_type_lookup(start - 0x1000, start + 0x1000);
    u8 def = mtrr_state.def_type;
    bool wt_mix = (def == MTRR_TYPE_WRBACK && type == MTRR_TYPE_WRTHROUGH) ||
                  (def == MTRR_TYPE_WRTHROUGH && type == MTRR_TYPE_WRBACK);
    KEXPECT_EQ(mixed, wt_mix ? MTRR_TYPE_WRTHROUGH : MTRR_TYPE_UNCACHABLE);
}

namespace {

ssize_t proc_write(const char *s)
{
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    struct file *f = file_open_root(mnt->mnt_root, mnt, "mtrr", O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t r;
    {
        ktest_fs::kernel_ds ds;
        r = vfs_write(f, as_user_ptr(s), strlen(s), &pos);
    }
    __fput_sync(f);
    return r;
}

} // namespace

KTEST(mtrr, proc_mtrr_shows_and_takes_ranges)
{
    if (!have_mtrr())
        return;
    unsigned int used = used_registers();
    KASSERT(used + 2 <= num_var_ranges);
    static char text[4096];

    // Lines written: the last byte is never looked at (the newline).
    const char *add1 = "base=0xa0000000 size=0x10000 type=write-combining\n";
    KEXPECT_EQ(proc_write(add1), (ssize_t)strlen(add1));
    int reg = find_reg(AREA, 0x10, nullptr);
    KASSERT(reg >= 0);
    const char *add2 = "base=0xa0200000   size=0x200000type=   write-back\n";
    KEXPECT_EQ(proc_write(add2), (ssize_t)strlen(add2), "blanks are optional");
    int reg2 = find_reg(AREA + 0x200, 0x200, nullptr);
    KASSERT(reg2 >= 0);

    KASSERT(ktest_fs::read_under(init_pid_ns.proc_mnt, "mtrr", text, sizeof(text)) > 0);
    char line[128];
    snprintf(line, sizeof(line),
             "reg%02d: base=0x0a0000000 ( 2560MB), size=   64KB, count=1: write-combining\n", reg);
    KEXPECT(strstr(text, line), "%s in\n%s", line, text);
    snprintf(line, sizeof(line),
             "reg%02d: base=0x0a0200000 ( 2562MB), size=    2MB, count=1: write-back\n", reg2);
    KEXPECT(strstr(text, line), "%s in\n%s", line, text);
    unsigned int lines = 0;
    for (const char *p = text; *p; p++)
        lines += *p == '\n';
    KEXPECT_EQ(lines, used + 2, "one line per register in use");

    struct {
        const char *text;
        int err;
    } bad[] = {
        { "base=0xa0000800 size=0x1000 type=uncachable\n", -EINVAL },
        { "base=0xa0000000 size=0x1800 type=uncachable\n", -EINVAL },
        { "base=0xa0200000 size=0x1000 type=?\n", -EINVAL },
        { "base=0xa0200000 size=0x1000 type=write-backs\n", -EINVAL },
        { "base=0xa0200000 size=0x1000 type=write-back", -EINVAL },       // last byte cut
        { "base=0xa0200000 type=write-back size=0x1000\n", -EINVAL },
        { "size=0x1000 base=0xa0200000 type=write-back\n", -EINVAL },
        { "base=0xa0200000 size=0x3000 type=write-back\n", -EINVAL },    // not a power of two
        { "base=0xa0000000 size=0x20000 type=write-back\n", -EINVAL },   // encloses reg
        // Beyond what a page number holds: not cut down to another range.
        { "base=0x1000a0000000 size=0x10000 type=uncachable\n", -EINVAL },
        { "base=0xa0000000 size=0x100000010000 type=uncachable\n", -EINVAL },
        { "\n", -EINVAL },
    };
    for (const auto &b : bad)
        KEXPECT_EQ(proc_write(b.text), b.err, "%s", b.text);
    KEXPECT_EQ(used_registers(), used + 2);

    snprintf(line, sizeof(line), "disable=%d\n", reg);
    KEXPECT_EQ(proc_write(line), (ssize_t)strlen(line));
    KEXPECT_EQ(find_reg(AREA, 0x10, nullptr), -1);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(proc_write(line), -EINVAL, "already empty");
        char msg[40];
        snprintf(msg, sizeof(msg), "mtrr: MTRR %d not used\n", reg);
        KEXPECT(cap.contains(msg), "%s", msg);
    }
    snprintf(line, sizeof(line), "disable=0x%x\n", reg2);
    KEXPECT_EQ(proc_write(line), (ssize_t)strlen(line), "any base");
    KEXPECT_EQ(used_registers(), used);
}

namespace {

// Threads sharing one open /proc/mtrr, each adding the same range to it
// as soon as all are ready.
struct shared_adds {
    struct file *file;
    atomic_t ready, done, failed;
    int threads;
};

constexpr int ADDS_PER_THREAD = 4;

int add_through_shared_file(void *arg)
{
    auto *s = (shared_adds *)arg;
    atomic_inc(&s->ready);
    while (atomic_read(&s->ready) < s->threads)
        cpu_relax();
    struct mtrr_sentry e = { AREA + 0x400, 0x10, MTRR_TYPE_WRCOMB };
    {
        ktest_fs::kernel_ds ds;
        for (int i = 0; i < ADDS_PER_THREAD; i++)
            if (vfs_ioctl(s->file, MTRRIOC_ADD_PAGE_ENTRY, (unsigned long)&e) < 0)
                atomic_inc(&s->failed);
    }
    atomic_inc(&s->done);
    return wait_for_stop();
}

} // namespace

// The file's own count of a register moves with each add made through it,
// however many threads share the file: closing it gives every one back.
KTEST(mtrr, threads_sharing_a_file_add_and_close_gives_all_back)
{
    if (!have_mtrr())
        return;
    unsigned int used = used_registers();
    KASSERT(used < num_var_ranges);
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    for (int round = 0; round < 20; round++) {
        static shared_adds s;
        s.file = file_open_root(mnt->mnt_root, mnt, "mtrr", O_RDWR);
        KASSERT(!IS_ERR(s.file));
        atomic_set(&s.ready, 0);
        atomic_set(&s.done, 0);
        atomic_set(&s.failed, 0);
        struct task_struct *tasks[8];
        int n = locking_ktest::make_bound_per_cpu(tasks, 8, 2, [&](int, int cpu) {
            return kthread_create(add_through_shared_file, &s, "mtrr_add/%d", cpu);
        });
        KASSERT(n > 1);
        s.threads = n;
        locking_ktest::wake_all(tasks, n);
        bool finished = yield_until([&] { return atomic_read(&s.done) >= n; }, 60);
        for (int i = 0; i < n; i++)
            kthread_stop(tasks[i]);
        KASSERT(finished);
        KEXPECT_EQ(atomic_read(&s.failed), 0);
        int reg = find_reg(AREA + 0x400, 0x10);
        KASSERT(reg >= 0);
        KEXPECT_EQ(mtrr_usage_table[reg], (unsigned int)(n * ADDS_PER_THREAD));
        __fput_sync(s.file);
        KEXPECT_EQ(find_reg(AREA + 0x400, 0x10), -1, "round %d: closed with adds counted", round);
        if (find_reg(AREA + 0x400, 0x10) >= 0) {
            // Leave the registers as found for the cases that follow.
            while (mtrr_del_page(-1, AREA + 0x400, 0x10) >= 0)
                ;
            break;
        }
    }
    KEXPECT_EQ(used_registers(), used);
}

// A file that counts its adds refuses to delete a range it never added,
// and leaves that range's other user holding it.
KTEST(mtrr, file_refuses_to_delete_a_range_it_did_not_add)
{
    if (!have_mtrr())
        return;
    unsigned int used = used_registers();
    KASSERT(used + 2 <= num_var_ranges);
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    struct file *file = file_open_root(mnt->mnt_root, mnt, "mtrr", O_RDWR);
    KASSERT(!IS_ERR(file));
    struct mtrr_sentry own = { AREA + 0x800, 0x10, MTRR_TYPE_WRCOMB };
    struct mtrr_sentry other = { AREA + 0x900, 0x10, MTRR_TYPE_WRCOMB };
    int other_reg = mtrr_add_page(other.base, other.size, other.type, true);
    KASSERT(other_reg >= 0);
    {
        ktest_fs::kernel_ds ds;
        KEXPECT(vfs_ioctl(file, MTRRIOC_ADD_PAGE_ENTRY, (unsigned long)&own) >= 0);
        KEXPECT_EQ(vfs_ioctl(file, MTRRIOC_DEL_PAGE_ENTRY, (unsigned long)&other), -EINVAL);
    }
    KEXPECT_EQ(find_reg(other.base, other.size), other_reg, "refused delete dropped the range");
    KEXPECT_EQ(mtrr_usage_table[other_reg], 1u);
    __fput_sync(file);
    KEXPECT_EQ(find_reg(own.base, own.size), -1);
    if (find_reg(other.base, other.size) >= 0)
        KEXPECT_EQ(mtrr_del_page(-1, other.base, other.size), other_reg);
    KEXPECT_EQ(used_registers(), used);
}

namespace {

// An add made while a reader of /proc/mtrr is between finding its register
// empty and clearing that register's count.
struct add_in_reader {
    struct task_struct *adder;
    atomic_t done;
    int reg;
    bool fired;
};
add_in_reader air;

int add_while_read(void *)
{
    air.reg = mtrr_add_page(AREA + 0x800, 0x10, MTRR_TYPE_WRCOMB, true);
    atomic_set(&air.done, 1);
    return 0;
}

void start_add_in_window(unsigned int)
{
    if (air.fired)
        return;
    air.fired = true;
    air.adder = kthread_create(add_while_read, nullptr, "mtrr_add_in_read");
    if (IS_ERR(air.adder)) {
        air.adder = nullptr;
        return;
    }
    get_task_struct(air.adder);     // looked at while it may have ended
    wake_up_process(air.adder);
    locking_ktest::wait_until_blocked_on_or_done(air.adder, &mtrr_mutex.lock, &air.done);
}

} // namespace

// A reader clearing the count of a register it saw empty must not wipe the
// count of a range added there meanwhile: that range could never be deleted.
KTEST(mtrr, reading_the_file_keeps_the_count_of_a_range_added_meanwhile)
{
    if (!have_mtrr())
        return;
    unsigned int used = used_registers();
    KASSERT(used < num_var_ranges);
    air = {};
    atomic_set(&air.done, 0);
    air.reg = -1;
    static char text[4096];
    WRITE_ONCE(mtrr_seq_show_empty_hook, start_add_in_window);
    ssize_t n = ktest_fs::read_under(init_pid_ns.proc_mnt, "mtrr", text, sizeof(text));
    WRITE_ONCE(mtrr_seq_show_empty_hook, nullptr);
    KASSERT(air.adder);
    bool finished = yield_until([] { return atomic_read(&air.done) != 0; }, 60);
    put_task_struct(air.adder);
    KASSERT(finished, "the add never ended");
    KEXPECT(n > 0);
    int reg = air.reg;
    KASSERT(reg >= 0);
    KEXPECT_EQ(find_reg(AREA + 0x800, 0x10), reg);
    KEXPECT_EQ(mtrr_usage_table[reg], 1u);
    if (mtrr_usage_table[reg] == 0)
        mtrr_usage_table[reg] = 1;      // leave the registers as found
    KEXPECT_EQ(mtrr_del_page(reg, 0, 0), reg);
    KEXPECT_EQ(used_registers(), used);
}

// The requests as a program makes them (the program itself checks that
// the file is absent without the registers).
KTEST(mtrr, requests_from_a_program)
{
    uprog_ktest_program(__kt, "mtrr");
}
