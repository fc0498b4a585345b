// User segments and port permissions as a kernel thread can check them:
// TLS descriptors through a real %gs load, I/O bitmaps in the task-state
// segment, the SYSENTER registers of every CPU and the vDSO page.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/ktest_mm.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/smp.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/printk.h>
#include <uapi/tovra/elf.h>
#include <x86/ldt.h>
#include <x86/vdso.h>
#include <x86/processor.h>
#include <x86/ioport_bitmap.h>
#include <x86/msr.h>
#include <x86/fixmap.h>
#include <x86/cpufeature.h>
#include <x86/process.h>
#include <x86/syscall.h>
#include <x86/paravirt.h>

namespace {

// Kernel buffers as user pointers: the cases lift the address limit.
class kernel_ds {
public:
    kernel_ds() : old_(current_thread_info()->addr_limit) { current_thread_info()->addr_limit = KERNEL_DS; }
    ~kernel_ds() { current_thread_info()->addr_limit = old_; }

private:
    mm_segment_t old_;
};

struct user_desc data_seg(unsigned int entry, unsigned long base)
{
    struct user_desc d = {};
    d.entry_number = entry;
    d.base_addr = (unsigned int)base;
    d.limit = 0xfffff;
    d.seg_32bit = 1;
    d.limit_in_pages = 1;
    return d;
}

struct user_desc empty_seg(unsigned int entry)
{
    struct user_desc d = {};
    d.entry_number = entry;
    d.read_exec_only = 1;
    d.seg_not_present = 1;
    return d;
}

// Reads the word at %gs:0 with the given selector loaded; gs is restored.
unsigned long read_through_gs(unsigned int selector)
{
    unsigned long v, saved;
    asm volatile("movl %%gs, %1\n\t"
                 "movl %2, %%gs\n\t"
                 "movl %%gs:0, %0\n\t"
                 "movl %1, %%gs"
                 : "=&r"(v), "=&r"(saved)
                 : "r"(selector)
                 : "memory");
    return v;
}

int tls_cases(void *arg)
{
    auto *kt = (struct ktest *)arg;
    struct ktest *__kt = kt;
    kernel_ds lift;
    // The cases pass kernel addresses through the user-copy routines: they
    // mean nothing if the routines refuse the lifted limit.
    unsigned long probe = 0, one = 1;
    if (copy_from_user(&probe, as_user_ptr(&one), sizeof(one)) || probe != 1) {
        printk(KERN_INFO "tls cases: the copy routines refuse the lifted limit, skipped\n");
        return 0;
    }
    static unsigned long words[3] = { 0x11aa11aa, 0x22bb22bb, 0x33cc33cc };

    // Allocation hands out 6, 7, 8 and writes the index back; then none.
    for (int i = 0; i < 3; i++) {
        struct user_desc d = data_seg(~0u, (unsigned long)&words[i]);
        long r = sys_set_thread_area(as_user_ptr(&d));
        KEXPECT_EQ(r, 0L, "slot %d", i);
        KEXPECT_EQ(d.entry_number, (unsigned int)(GDT_ENTRY_TLS_MIN + i), "slot %d", i);
        if (r)
            return 1;   // no %gs load of an entry that is not there
    }
    struct user_desc full = data_seg(~0u, 0);
    KEXPECT_EQ(sys_set_thread_area(as_user_ptr(&full)), (long)-ESRCH);

    // Each entry reaches its own word through a %gs load.
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(read_through_gs(((GDT_ENTRY_TLS_MIN + i) << 3) | 3), words[i], "entry %d",
                   GDT_ENTRY_TLS_MIN + i);

    // Reading back gives the request.
    struct user_desc back = {};
    back.entry_number = GDT_ENTRY_TLS_MIN + 1;
    KEXPECT_EQ(sys_get_thread_area(as_user_ptr(&back)), 0L);
    KEXPECT_EQ(back.base_addr, (unsigned int)(unsigned long)&words[1]);
    KEXPECT_EQ(back.limit, 0xfffffu);
    KEXPECT(back.seg_32bit && back.limit_in_pages && !back.read_exec_only && !back.seg_not_present);

    // Indexes outside the three.
    const unsigned int bad[] = { 0, 5, 9, 0x7fffffff };
    for (unsigned int idx : bad) {
        struct user_desc d = data_seg(idx, 0);
        KEXPECT_EQ(sys_set_thread_area(as_user_ptr(&d)), (long)-EINVAL, "set %u", idx);
        KEXPECT_EQ(sys_get_thread_area(as_user_ptr(&d)), (long)-EINVAL, "get %u", idx);
    }
    // Records at addresses a user may not name, under the user limit.
    {
        mm_segment_t lifted = current_thread_info()->addr_limit;
        current_thread_info()->addr_limit = USER_DS;
        // The last one crosses into the kernel with its 16 bytes.
        const unsigned long bad_records[] = { 0xc0000000UL, 0xfffffff8UL, 0xbffffffcUL };
        for (unsigned long a : bad_records)
            KEXPECT_EQ(sys_set_thread_area(user_ptr<struct user_desc>(a)), (long)-EFAULT, "%#lx", a);
        const unsigned long bad_reads[] = { 0xc0000000UL, 0xfffffffeUL };
        for (unsigned long a : bad_reads)
            KEXPECT_EQ(sys_get_thread_area(user_ptr<struct user_desc>(a)), (long)-EFAULT, "%#lx", a);
        current_thread_info()->addr_limit = lifted;
    }

    // The empty request frees a slot, which the next allocation takes.
    struct user_desc e = empty_seg(GDT_ENTRY_TLS_MIN + 1);
    KEXPECT_EQ(sys_set_thread_area(as_user_ptr(&e)), 0L);
    KEXPECT(desc_empty(&current->thread.tls_array[1]));
    struct user_desc again = data_seg(~0u, (unsigned long)&words[2]);
    KEXPECT_EQ(sys_set_thread_area(as_user_ptr(&again)), 0L);
    KEXPECT_EQ(again.entry_number, (unsigned int)(GDT_ENTRY_TLS_MIN + 1));

    // A switch away and back keeps the entries in this CPU's table.
    schedule_timeout_uninterruptible(1);
    KEXPECT_EQ(read_through_gs(((GDT_ENTRY_TLS_MIN + 1) << 3) | 3), words[2]);
    return 0;
}

int ioperm_cases(void *arg)
{
    struct ktest *__kt = (struct ktest *)arg;
    struct thread_struct *t = &current->thread;

    struct { unsigned long from, num; int on; long want; } ranges[] = {
        { 65535, 1, 1, 0 }, { 65535, 2, 1, -EINVAL }, { 0, 0, 1, -EINVAL },
        { 0xffffffff, 2, 1, -EINVAL }, { 65536, 1, 0, -EINVAL },
    };
    for (auto &r : ranges)
        KEXPECT_EQ(sys_ioperm(r.from, r.num, r.on), r.want, "ioperm(%lu, %lu)", r.from, r.num);
    KEXPECT_EQ(sys_ioperm(65535, 1, 0), 0L);

    KEXPECT_EQ(sys_ioperm(0x3f8, 8, 1), 0L);
    KEXPECT(test_thread_flag(TIF_IO_BITMAP));
    KEXPECT_EQ(t->io_bitmap_max, 128u);
    preempt_disable();
    const unsigned char *tss = (const unsigned char *)this_cpu_ptr(&init_tss)->io_bitmap;
    KEXPECT_EQ(tss[0x3f8 / 8], 0, "port 0x3f8 open in the segment");
    KEXPECT_EQ(tss[0x3f0 / 8], 0xff);
    preempt_enable();

    KEXPECT_EQ(sys_ioperm(0x3f8, 8, 0), 0L);
    KEXPECT_EQ(t->io_bitmap_max, 4u);
    preempt_disable();
    tss = (const unsigned char *)this_cpu_ptr(&init_tss)->io_bitmap;
    bool closed = true;
    for (int i = 0; i < 128; i++)
        closed &= tss[i] == 0xff;
    preempt_enable();
    KEXPECT(closed, "the segment denies every port it had opened");

    // The level: 4 is refused; raising and lowering change the frame.
    KEXPECT_EQ(sys_iopl(4), (long)-EINVAL);
    KEXPECT_EQ(sys_iopl(3), 0L);
    KEXPECT_EQ(task_pt_regs(current)->flags & X86_EFLAGS_IOPL, 0x3000ul);
    KEXPECT_EQ(sys_iopl(0), 0L);
    KEXPECT_EQ(task_pt_regs(current)->flags & X86_EFLAGS_IOPL, 0ul);
    return 0;
}

// What the processor operations were told about the test thread's tables.
struct ldt_event {
    char kind;      // 'a' an array became a table, 'f' it stopped being one
    struct desc_struct *ldt;
    unsigned int entries;
};
struct ldt_watch {
    struct task_struct *task;
    struct ldt_event events[8];
    int nr_events;
    bool counting;      // counts the entry writes meanwhile
    int writes;
    void(PV_ABI *write_entry)(struct desc_struct *, int, const void *);
} ldt_watch;

void ldt_note(char kind, struct desc_struct *ldt, unsigned int entries)
{
    if (current != READ_ONCE(ldt_watch.task) || ldt_watch.nr_events >= 8)
        return;
    ldt_watch.events[ldt_watch.nr_events++] = { kind, ldt, entries };
}
PV_ABI void ldt_alloc_hook(struct desc_struct *ldt, unsigned int entries) { ldt_note('a', ldt, entries); }
PV_ABI void ldt_free_hook(struct desc_struct *ldt, unsigned int entries) { ldt_note('f', ldt, entries); }
PV_ABI void ldt_write_hook(struct desc_struct *ldt, int entry, const void *d)
{
    if (current == READ_ONCE(ldt_watch.task) && ldt_watch.counting)
        ldt_watch.writes++;
    ldt_watch.write_entry(ldt, entry, d);
}

bool ldt_event_is(int i, char kind, struct desc_struct *ldt, unsigned int entries)
{
    const struct ldt_event &e = ldt_watch.events[i];
    return i < ldt_watch.nr_events && e.kind == kind && (!ldt || e.ldt == ldt) &&
           e.entries == entries;
}

// Growth, the copy into a new address space and its release, as the
// processor operations see them.
int ldt_cases(void *arg)
{
    struct ktest *__kt = (struct ktest *)arg;
    ktest_mm::test_space space;
    if (!space) {
        KEXPECT(space, "no address space");
        return 1;
    }
    kernel_ds lift;
    memset(&ldt_watch, 0, sizeof(ldt_watch));
    auto saved_alloc = pv_cpu_ops.alloc_ldt;
    auto saved_free = pv_cpu_ops.free_ldt;
    ldt_watch.write_entry = pv_cpu_ops.write_ldt_entry;
    pv_cpu_ops.alloc_ldt = ldt_alloc_hook;
    pv_cpu_ops.free_ldt = ldt_free_hook;
    pv_cpu_ops.write_ldt_entry = ldt_write_hook;
    WRITE_ONCE(ldt_watch.task, current);

    static unsigned long word = 0x44dd44dd;
    struct user_desc d = data_seg(0, (unsigned long)&word);
    KEXPECT_EQ(sys_modify_ldt(0x11, as_user_ptr(&d), sizeof(d)), 0L);
    mm_context_t *pc = &space.mm()->context;
    struct desc_struct *first = pc->ldt;
    d.entry_number = 600;
    KEXPECT_EQ(sys_modify_ldt(0x11, as_user_ptr(&d), sizeof(d)), 0L);
    struct desc_struct *grown = pc->ldt;

    // A forked address space copies the table, and gives its copy back.
    auto *copy = (struct mm_struct *)kzalloc(sizeof(struct mm_struct), GFP_KERNEL);
    KEXPECT(copy);
    struct desc_struct *copied = nullptr;
    if (copy) {
        ldt_watch.counting = true;
        KEXPECT_EQ(init_new_context(current, copy), 0);
        ldt_watch.counting = false;
        copied = copy->context.ldt;
        KEXPECT_EQ(copy->context.size, 1024);
        KEXPECT(copied && !memcmp(copied, grown, 1024 * LDT_ENTRY_SIZE));
        destroy_context(copy);
        kfree(copy);
    }
    WRITE_ONCE(ldt_watch.task, nullptr);
    pv_cpu_ops.alloc_ldt = saved_alloc;
    pv_cpu_ops.free_ldt = saved_free;
    pv_cpu_ops.write_ldt_entry = ldt_watch.write_entry;

    KEXPECT(ldt_event_is(0, 'a', first, 512), "first table");
    KEXPECT(ldt_event_is(1, 'a', grown, 1024), "grown table");
    KEXPECT(ldt_event_is(2, 'f', first, 512), "first table given back");
    KEXPECT(ldt_event_is(3, 'a', copied, 1024), "copy");
    KEXPECT(ldt_event_is(4, 'f', copied, 1024), "copy given back");
    KEXPECT_EQ(ldt_watch.nr_events, 5);
    KEXPECT_EQ(ldt_watch.writes, 1024, "the copy's entries written through the operations");
    return 0;
}

void read_sep(void *info)
{
    auto *out = (u64 *)info + 3 * smp_processor_id();
    out[0] = native_read_msr(MSR_IA32_SYSENTER_CS);
    out[1] = native_read_msr(MSR_IA32_SYSENTER_ESP);
    out[2] = native_read_msr(MSR_IA32_SYSENTER_EIP);
}

} // namespace

KTEST(user_segments, tls_entries_are_allocated_loaded_and_read_back)
{
    struct ktest_thread_end end;
    KASSERT(ktest_run_in_thread(tls_cases, __kt, "tls_cases", &end) == 0);
    KEXPECT(end.ended && end.returned);
}

// Only where the sites call through the table ("noreplace-paravirt"):
// patched sites of the native no-operation call nothing.
KTEST(user_segments, ldt_tables_are_announced_to_the_processor_operations)
{
    if (!noreplace_paravirt)
        return;
    struct ktest_thread_end end;
    KASSERT(ktest_run_in_thread(ldt_cases, __kt, "ldt_cases", &end) == 0);
    KEXPECT(end.ended && end.returned);
}

KTEST(user_segments, ioperm_opens_and_closes_ports_in_the_segment)
{
    struct ktest_thread_end end;
    KASSERT(ktest_run_in_thread(ioperm_cases, __kt, "ioperm_cases", &end) == 0);
    KEXPECT(end.ended && end.returned);
}

KTEST(user_segments, every_cpu_enters_sysenter_on_its_segment_stack)
{
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_SEP))
        return;
    static u64 msrs[NR_CPUS * 3];
    memset(msrs, 0, sizeof(msrs));
    on_each_cpu(read_sep, msrs, 1);
    for (unsigned int cpu = 0; cpu < (unsigned int)nr_cpu_ids; cpu++) {
        if (!cpu_online(cpu))
            continue;
        struct tss_struct *tss = &per_cpu(init_tss, cpu);
        KEXPECT_EQ(msrs[3 * cpu], (u64)__KERNEL_CS, "cpu %u", cpu);
        KEXPECT_EQ(msrs[3 * cpu + 1], (u64)(unsigned long)(tss + 1), "cpu %u", cpu);
        KEXPECT_EQ(msrs[3 * cpu + 2], (u64)(unsigned long)ia32_sysenter_target, "cpu %u", cpu);
        KEXPECT_EQ(tss->x86_tss.ss1, __KERNEL_CS, "cpu %u", cpu);
        KEXPECT_EQ(tss->x86_tss.sp1, (unsigned long)(tss + 1), "cpu %u", cpu);
    }
}

KTEST(user_segments, the_vdso_page_holds_the_chosen_image_moved_high)
{
    KASSERT(vdso32_pages[0]);
    const unsigned char *img = (const unsigned char *)page_address(vdso32_pages[0]);
    auto *ehdr = (const Elf32_Ehdr *)img;
    const unsigned long high = __fix_to_virt(FIX_VDSO);
    KEXPECT(!memcmp(ehdr->e_ident, ELFMAG, SELFMAG));
    auto *phdr = (const Elf32_Phdr *)(img + ehdr->e_phoff);
    KEXPECT_EQ(phdr[0].p_vaddr, (Elf32_Addr)high);
    // SYSENTER where the processor has it, else the 3-byte int 0x80 entry.
    static const unsigned char sysenter_entry[] = { 0x51, 0x52, 0x55, 0x89, 0xe5, 0x0f, 0x34 };
    static const unsigned char int80_entry[] = { 0xcd, 0x80, 0xc3 };
    if (cpu_has(&boot_cpu_data, X86_FEATURE_SEP))
        KEXPECT(!memcmp(img + VDSO32_vsyscall, sysenter_entry, sizeof(sysenter_entry)));
    else
        KEXPECT(!memcmp(img + VDSO32_vsyscall, int80_entry, sizeof(int80_entry)));

    KEXPECT_EQ(gate_vma.vm_start, high);
    KEXPECT_EQ(gate_vma.vm_end, high + PAGE_SIZE);
    KEXPECT_EQ(gate_vma.vm_flags, 0x55ul);
    KEXPECT_EQ(pgprot_val(gate_vma.vm_page_prot), 0x25ull);
    KEXPECT(!get_gate_vma(nullptr));
    KEXPECT(!in_gate_area_no_mm(high));
}
