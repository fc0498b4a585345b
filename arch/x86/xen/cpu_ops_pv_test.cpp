// The paravirtual guest's processor operations against the recording
// hypervisor.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>
#include "hypercall_mock.h"
#include "host_cpus.h"
#include "host_doubles.h"
#include "cpu_ops_pv.h"
#include "multicalls.h"
#include <tovra/percpu.h>
#include <x86/processor.h>
#include <tovra/memblock.h>
#include <x86/xen/page.h>
#include <tovra/preempt.h>
#include <x86/cacheflush.h>
#include <tovra/xen/interface/physdev.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/interface/version.h>
#include <x86/bootparam.h>
#include <tovra/xen/interface/arch_x86_32.h>

extern "C" {
// Per-CPU state of the code under test, declared here so that the tests can preset it, read it and
// clear it: the TLS descriptors last sent, the loaded IDT's descriptor and the cached CR0.
DECLARE_PER_CPU(struct desc_struct, shadow_tls_desc[GDT_ENTRY_TLS_ENTRIES]);
DECLARE_PER_CPU(struct desc_ptr, idt_desc);
DECLARE_PER_CPU(unsigned long, xen_cr0_value);
}

namespace {

// Every address the tests hand in is mapped by this entry: machine frame
// 0x9a000 with kernel bits.
constexpr u64 MAPPED_MFN = 0x9a;
// Sets the one page table entry that the host's lookup_address gives for the addresses used here,
// and puts it back at the end. Descriptor code that turns an address into a machine address
// therefore sees the same frame for each page.
struct mapped_kernel {
    mapped_kernel()
    {
        unsigned int level;
        pte = lookup_address(0x1000, &level);
        saved = *pte;
        // Gives 0x9a163: frame 0x9a in the upper bits and the flags, with the writable bit among
        // them, in the low twelve.
        pte->pte = (MAPPED_MFN << PAGE_SHIFT) | 0x163;
    }
    ~mapped_kernel()
    {
        *pte = saved;
        // Also undoes the single address that a test may have declared unmapped.
        xen_mock_unmapped_addr = 0;
    }
    // Points at the live entry, so a test can move all addresses to another frame by writing
    // through it.
    pte_t *pte;
    pte_t saved;
};

// The argument record of each call of one kind, copied while the call is
// made (the caller's record is gone afterwards); calls are answered rc.
template <typename T>
std::vector<T> *keep_args(xen_mock &m, unsigned op, long rc = 0)
{
    // The caller owns the vector and wraps it in a unique_ptr. The answer function keeps only the
    // bare pointer, so the vector must live until the last hypercall of the test.
    auto *kept = new std::vector<T>;
    m.answer = [kept, op, rc](const xen_mock_call &k) {
        // Other hypercalls succeed and are not kept.
        if (k.op != op)
            return 0L;
        // Fits hypercalls that take a command first and a pointer to their record second.
        kept->push_back(*(const T *)k.a[1]);
        return rc;
    };
    return kept;
}

struct desc_ptr dptr(const void *base, unsigned size)
{
    struct desc_ptr d = {};
    d.address = (unsigned long)base;
    // A descriptor's size field holds the last valid byte offset: 65536 bytes become 65535, which
    // still fits 16 bits.
    d.size = (unsigned short)(size - 1);
    return d;
}

TEST(XenTrapTable, ConvertsOnlyInterruptAndTrapGates)
{
    gate_desc idt[6] = {
        pack_gate(GATE_INTERRUPT, 0xc0101234, 0, __KERNEL_CS),
        pack_gate(5, 0, 0, 0xf8),                  // a task gate: the hypervisor has none
        pack_gate(GATE_TRAP, 0xc0205678, 3, __KERNEL_CS),
        {},                                         // empty
        pack_gate(GATE_INTERRUPT, 0xc0309abc, 3, 0x61),
        pack_gate(GATE_TRAP, 0xc0400000, 0, __KERNEL_CS), // outside the size below
    };
    // Five gates of 8 bytes give a limit of 39, so the sixth gate, though valid, lies outside the
    // table.
    struct desc_ptr d = dptr(idt, 5 * sizeof(gate_desc));
    struct trap_info t[8];
    // A filler other than zero tells the written terminator from entries that were never touched.
    memset(t, 0xff, sizeof(t));
    xen_convert_trap_info(&d, t);
    // The low two flag bits are the gate's privilege level and bit 2 marks an interrupt gate, so
    // an interrupt gate of level 3 gives 4 + 3 = 7. The vector is the gate's index in the IDT, not
    // its place in the output: skipped gates leave no holes, and gate 2 lands in entry 1.
    struct { u8 vector, flags; u16 cs; unsigned long address; } want[] = {
        { 0, 4, __KERNEL_CS, 0xc0101234 },
        { 2, 3, __KERNEL_CS, 0xc0205678 },
        { 4, 7, 0x61, 0xc0309abc },
    };
    for (unsigned i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t[i].vector, want[i].vector);
        EXPECT_EQ(t[i].flags, want[i].flags);
        EXPECT_EQ(t[i].cs, want[i].cs);
        EXPECT_EQ(t[i].address, want[i].address);
    }
    EXPECT_EQ(t[3].address, 0u);
    EXPECT_EQ(t[4].vector, 0xff) << "written past the terminator";
}

TEST(XenTrapTable, OversizedIdtStopsAtTheTable)
{
    // An IDT descriptor claiming 64 KiB: the table holds 256 gates and its
    // terminator, no more.
    std::vector<gate_desc> idt(8192, pack_gate(GATE_TRAP, 0xc0100000, 0, __KERNEL_CS));
    // Eight entries more than the table may fill, marked with 0x55 below so that a write past the
    // terminator shows.
    std::vector<struct trap_info> t(XEN_TRAP_TABLE_SIZE + 8);
    for (auto &e : t)
        e.address = 0x55;
    struct desc_ptr d = dptr(idt.data(), 65536);
    xen_convert_trap_info(&d, t.data());
    EXPECT_EQ(t[255].vector, 255);
    EXPECT_EQ(t[256].address, 0u);
    EXPECT_EQ(t[257].address, 0x55u);
}

TEST(XenTrapTable, FullIdtFitsTheVcpuContext)
{
    // Every vector a gate: the context's 256 entries take them all and
    // nothing after the table is touched.
    static gate_desc idt[256];
    for (int i = 0; i < 256; i++)
        idt[i] = pack_gate(GATE_INTERRUPT, 0xc0100000 + i, 0, __KERNEL_CS);
    // xen_copy_trap_info takes its IDT from this CPU's descriptor, so the descriptor is swapped
    // for the call and put back straight after it.
    struct desc_ptr saved = *this_cpu_ptr(&idt_desc);
    *this_cpu_ptr(&idt_desc) = dptr(idt, sizeof(idt));
    auto ctxt = std::make_unique<struct vcpu_guest_context>();
    // The fill pattern must survive in the fields behind trap_ctxt: a terminator written as entry
    // 257 would land on ldt_base.
    memset(ctxt.get(), 0x5a, sizeof(*ctxt));
    xen_copy_trap_info(ctxt->trap_ctxt);
    *this_cpu_ptr(&idt_desc) = saved;
    EXPECT_EQ(ctxt->trap_ctxt[255].vector, 255);
    EXPECT_EQ(ctxt->trap_ctxt[255].address, 0xc01000ffu);
    EXPECT_EQ(ctxt->ldt_base, 0x5a5a5a5au);
    EXPECT_EQ(ctxt->ldt_ents, 0x5a5a5a5au) << "written past the context's trap table";
}

TEST(XenTrapTable, LoadAndGateWrites)
{
    xen_mock_scope mock;
    static gate_desc idt[256], other[256];
    for (int i = 0; i < 256; i++)
        idt[i] = pack_gate(GATE_INTERRUPT, 0xc0100000 + i, 0, __KERNEL_CS);
    struct desc_ptr d = dptr(idt, sizeof(idt));
    // Besides the hypercall this records idt as the loaded table, which the gate writes below
    // depend on.
    xen_load_idt(&d);
    auto loads = mock.m.of(__HYPERVISOR_set_trap_table);
    ASSERT_EQ(loads.size(), 1u);
    auto *t = (const struct trap_info *)loads[0].a[0];
    EXPECT_EQ(t[255].address, 0xc01000ffu);
    EXPECT_EQ(t[256].address, 0u);

    // A gate write reaches the hypervisor when the gate converts and lies inside the loaded IDT;
    // otherwise only memory changes.
    struct {
        gate_desc *table;
        int n;
        gate_desc gate;
        bool hypercall;
    } cases[] = {
        { idt, 0x80, pack_gate(GATE_TRAP, 0xc0abcdef, 3, __KERNEL_CS), true },
        { idt, 255, pack_gate(GATE_INTERRUPT, 0xc0111111, 0, __KERNEL_CS), true },
        { idt, 3, pack_gate(5, 0, 0, 0xf8), false },           // does not convert
        { other, 0x80, pack_gate(GATE_TRAP, 0xc0abcdef, 3, __KERNEL_CS), false },
        { idt, 256, pack_gate(GATE_TRAP, 0xc0abcdef, 3, __KERNEL_CS), false }, // past the end
    };
    // The one-gate table lives on the writer's stack: keep what was sent.
    std::vector<struct trap_info> sent;
    mock.m.answer = [&sent](const xen_mock_call &k) {
        if (k.op == __HYPERVISOR_set_trap_table) {
            auto *t = (const struct trap_info *)k.a[0];
            // Two entries: the gate and the terminator behind it.
            sent.assign(t, t + 2);
        }
        return 0L;
    };
    // Has one slot more than an IDT, so that writing gate 256 stays inside the array.
    gate_desc spare[257];
    for (auto &c : cases) {
        SCOPED_TRACE(c.n);
        mock.m.calls.clear();
        gate_desc *table = c.table;
        if (c.n == 256) {       // a gate just past the loaded table
            memcpy(spare, idt, sizeof(idt));
            table = spare;
            // Only the address changes. The limit stays 2047, and gate 256 would start at byte
            // 2048, just outside.
            this_cpu_ptr(&idt_desc)->address = (unsigned long)spare;
        }
        xen_write_idt_entry(table, c.n, &c.gate);
        this_cpu_ptr(&idt_desc)->address = (unsigned long)idt;
        // The gate must be in memory whether or not a hypercall was made.
        EXPECT_EQ(table[c.n].a, c.gate.a);
        EXPECT_EQ(table[c.n].b, c.gate.b);
        auto sets = mock.m.of(__HYPERVISOR_set_trap_table);
        ASSERT_EQ(sets.size(), c.hypercall ? 1u : 0u);
        if (c.hypercall) {
            EXPECT_EQ(sent[0].vector, c.n);
            // A gate splits its handler address: the high half is in b and the low half in a, so
            // 0xc0abcdef is put together from 0xc0ab and 0xcdef.
            EXPECT_EQ(sent[0].address, (c.gate.b & 0xffff0000) | (c.gate.a & 0xffff));
            EXPECT_EQ(sent[1].address, 0u);
        }
    }
}

TEST(XenTrapTableDeath, RefusedLoadIsFatal)
{
    static gate_desc idt[16];
    struct desc_ptr d = dptr(idt, sizeof(idt));
    // The statement runs in a child process, so the refusing mock is set up inside it and the
    // parent's state is not touched.
    EXPECT_DEATH(({
                     xen_mock_scope mock;
                     mock.m.answer = [](const xen_mock_call &) { return -22L; };
                     xen_load_idt(&d);
                 }),
                 "BUG");
}

TEST(XenDescriptors, GdtAndLdtEntryWrites)
{
    xen_mock_scope mock;
    mapped_kernel mk;
    static struct desc_struct gdt[32];
    const struct desc_struct code = gdt_entry(0xc0fa, 0, 0xfffff);
    struct {
        // Type 0 is this table's own mark for the LDT function, which takes no type; the others
        // are passed on to the GDT write.
        int type;           // 0: an LDT entry
        bool hypercall;
    } cases[] = { { 0, true }, { 0x1a, true }, { 2, false }, { 9, false } };
    for (auto &c : cases) {
        SCOPED_TRACE(c.type);
        mock.m.calls.clear();
        if (c.type == 0)
            xen_write_ldt_entry(gdt, 5, &code);
        else
            xen_write_gdt_entry(gdt, 5, &code, c.type);
        auto upd = mock.m.of(__HYPERVISOR_update_descriptor);
        ASSERT_EQ(upd.size(), c.hypercall ? 1u : 0u);
        if (!c.hypercall)
            continue;
        // The machine address is the mocked frame plus the entry's offset in its page; entry 5
        // lies 40 bytes past the start of gdt.
        u64 maddr = (MAPPED_MFN << PAGE_SHIFT) | ((unsigned long)&gdt[5] & ~PAGE_MASK);
        // The call takes two 64-bit values as four words, low word first: the machine address,
        // then the descriptor. The address's high word is 0 for this frame.
        EXPECT_EQ(upd[0].a[0], (unsigned long)maddr);
        EXPECT_EQ(upd[0].a[1], (unsigned long)(maddr >> 32));
        EXPECT_EQ(upd[0].a[2], code.a);
        EXPECT_EQ(upd[0].a[3], code.b);
    }
}

TEST(XenDescriptorsDeath, RefusedEntryWriteIsFatal)
{
    static struct desc_struct gdt[32];
    const struct desc_struct code = gdt_entry(0xc0fa, 0, 0xfffff);
    EXPECT_DEATH(({
                     xen_mock_scope mock;
                     mapped_kernel mk;
                     mock.m.answer = [](const xen_mock_call &c) {
                         // Refuses just the descriptor update, so the death can come from no other
                         // hypercall.
                         return c.op == __HYPERVISOR_update_descriptor ? -1L : 0L;
                     };
                     xen_write_gdt_entry(gdt, 5, &code, 0x1a);
                 }),
                 "BUG");
}

// Machine frame 0x50005 is PFN 5 in the hypervisor's table for the
// fixture's lifetime; the table and the low-memory end are put back after.
struct frame_50005_is_pfn_5 {
    // Sized so that 0x50005 is the last valid index; the other entries hold ~0, which is no PFN.
    frame_50005_is_pfn_5() : table(0x50006, ~0UL)
    {
        table[0x50005] = 5;
        machine_to_phys_mapping = table.data();
        machine_to_phys_nr = table.size();
    }
    // Runs before the vector member is freed, so the global pointer never refers to freed memory.
    ~frame_50005_is_pfn_5()
    {
        machine_to_phys_mapping = m2p;
        machine_to_phys_nr = nr;
        max_low_pfn = low;
    }
    // These initialisers run before the constructor's body replaces the globals. max_low_pfn is
    // saved too because tests change it while the fixture lives.
    unsigned long *m2p = machine_to_phys_mapping, nr = machine_to_phys_nr, low = max_low_pfn;
    std::vector<unsigned long> table;
};

TEST(XenDescriptors, GdtLoadGivesEveryFrameReadOnly)
{
    xen_mock_scope mock;
    mapped_kernel mk;
    // A table of our own, not whatever an earlier test left behind.
    p2m_domain dom(64);
    static struct desc_struct gdt[1024] __attribute__((aligned(4096)));
    // 4104 bytes are 513 descriptors: 512 fill the first page and the last one needs a second.
    struct desc_ptr d = dptr(gdt, 4096 + 8);         // two pages
    std::vector<unsigned long> frames;
    // The frame list is copied during the call, as it may not outlive it. Its length follows from
    // the entry count: 513 / 512 + 1 = 2.
    mock.m.answer = [&frames](const xen_mock_call &k) {
        if (k.op == __HYPERVISOR_set_gdt)
            frames.assign((const unsigned long *)k.a[0], (const unsigned long *)k.a[0] + k.a[1] / 512 + 1);
        return 0L;
    };
    xen_load_gdt(&d);
    auto set = mock.m.of(__HYPERVISOR_set_gdt);
    ASSERT_EQ(set.size(), 1u);
    ASSERT_EQ(frames.size(), 2u);
    // Both pages give the same frame because the mock maps every address through one entry.
    EXPECT_EQ(frames[0], MAPPED_MFN);
    EXPECT_EQ(frames[1], MAPPED_MFN);
    EXPECT_EQ(set[0].a[1], (4096u + 8) / 8);
    // Without a PFN for the frame there is no alias to change.
    auto ro = mock.m.of(__HYPERVISOR_update_va_mapping);
    ASSERT_EQ(ro.size(), 2u);
    EXPECT_EQ(ro[0].a[0], (unsigned long)gdt);
    EXPECT_EQ(ro[1].a[0], (unsigned long)gdt + 4096);
    // The mocked entry is writable, so a clear bit here shows that the load removed write access.
    EXPECT_EQ(ro[0].a[1] & _PAGE_RW, 0u);

    // The frame's direct-map alias (PFN 5 on machine frame 0x50005) is made
    // read-only too.
    mk.pte->pte = (0x50005ULL << PAGE_SHIFT) | 0x163;
    frame_50005_is_pfn_5 m2p;
    // PFN 5 is below this limit and so has a direct-map address.
    max_low_pfn = 0x100;
    mock.m.calls.clear();
    xen_load_gdt(&d);
    ro = mock.m.of(__HYPERVISOR_update_va_mapping);
    // Two updates for each of the two pages: its own address, then the alias of its frame. PFN 5
    // shifted by 12 gives 0x5000, and both pages share that alias.
    ASSERT_EQ(ro.size(), 4u);
    EXPECT_EQ(ro[0].a[0], (unsigned long)gdt);
    EXPECT_EQ(ro[1].a[0], 0x5000u);
    EXPECT_EQ(ro[2].a[0], (unsigned long)gdt + 4096);
    EXPECT_EQ(ro[3].a[0], 0x5000u);
}

TEST(XenDescriptors, LdtPagesOfHighMemoryFlushKernelMaps)
{
    static struct desc_struct ldt[1024] __attribute__((aligned(4096)));
    p2m_domain dom(64);
    // The LDT's pages are PFN 5 on machine frame 0x50005.
    frame_50005_is_pfn_5 m2p;
    // In the direct map its alias changes and no kernel map is flushed;
    // above it there is no alias, and stale kernel maps go instead.
    static const struct { unsigned long max_low; size_t calls; int flushes; } cases[] = {
        { 0x100, 4, 0 },
        { 5, 2, 2 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max_low);
        xen_mock_scope mock;
        mapped_kernel mk;
        mk.pte->pte = (0x50005ULL << PAGE_SHIFT) | 0x163;
        max_low_pfn = c.max_low;
        // The flush counter runs on across tests, so only differences are compared.
        int flushes = host_kmap_flushes;
        xen_alloc_ldt(ldt, 1024);
        EXPECT_EQ(mock.m.of(__HYPERVISOR_update_va_mapping).size(), c.calls);
        EXPECT_EQ(host_kmap_flushes - flushes, c.flushes);
        flushes = host_kmap_flushes;
        // Making the pages writable again must treat the alias as the allocation did.
        xen_free_ldt(ldt, 1024);
        EXPECT_EQ(host_kmap_flushes - flushes, c.flushes);
    }
}

TEST(XenDescriptorsDeath, GdtLoadBounds)
{
    static struct desc_struct gdt[1024] __attribute__((aligned(4096)));
    // Starts 8 bytes into a page; a GDT has to begin on a page boundary.
    struct desc_ptr unaligned = dptr(&gdt[1], 64);
    EXPECT_DEATH(({ xen_mock_scope mock; mapped_kernel mk; xen_load_gdt(&unaligned); }), "BUG");
    // A descriptor's size field cannot say more than 65536; a caller that
    // builds one from 65537 bytes wraps to a one-byte table, which is
    // still page-aligned and accepted. An unmapped page is fatal.
    struct desc_ptr d = dptr(gdt, 4096);
    EXPECT_DEATH(({
                     xen_mock_scope mock;
                     mapped_kernel mk;
                     xen_mock_unmapped_addr = (unsigned long)gdt;
                     xen_load_gdt(&d);
                 }),
                 "BUG");
}

TEST(XenDescriptors, TlsSentOnlyWhenChanged)
{
    xen_mock_scope mock;
    mapped_kernel mk;
    // With the remembered descriptors zeroed, the empty slot 1 already counts as sent, and just
    // slots 0 and 2 differ.
    memset(this_cpu_ptr(&shadow_tls_desc), 0, sizeof(struct desc_struct) * GDT_ENTRY_TLS_ENTRIES);
    struct thread_struct t = {};
    t.tls_array[0] = gdt_entry(0xc0f2, 0x1000, 0xfffff);
    t.tls_array[2] = gdt_entry(0xc0f2, 0x2000, 0xfffff);
    xen_load_tls(&t, 0);
    auto upd = mock.m.of(__HYPERVISOR_update_descriptor);
    ASSERT_EQ(upd.size(), 2u);
    EXPECT_NE(upd[0].batch, 0) << "one batch";
    EXPECT_EQ(upd[0].batch, upd[1].batch);
    struct desc_struct *gdt = this_cpu_ptr(&gdt_page)->gdt;
    // Only the offset in the page is compared, since the frame comes from the mocked entry.
    EXPECT_EQ(upd[0].a[0] & ~PAGE_MASK, (unsigned long)&gdt[GDT_ENTRY_TLS_MIN] & ~PAGE_MASK);
    EXPECT_EQ(upd[1].a[0] & ~PAGE_MASK, (unsigned long)&gdt[GDT_ENTRY_TLS_MIN + 2] & ~PAGE_MASK);
    EXPECT_EQ(upd[1].a[2], t.tls_array[2].a);
    mock.m.calls.clear();
    // The same descriptors again match the remembered ones, so nothing may be sent.
    xen_load_tls(&t, 0);
    EXPECT_TRUE(mock.m.of(__HYPERVISOR_update_descriptor).empty());
    // Changing one slot must send that slot alone, not the whole set.
    t.tls_array[1] = gdt_entry(0xc0f2, 0x3000, 0xfffff);
    xen_load_tls(&t, 0);
    ASSERT_EQ(mock.m.of(__HYPERVISOR_update_descriptor).size(), 1u);
}

TEST(XenCpuOps, QueuedStateChanges)
{
    xen_mock_scope mock;
    struct thread_struct t = {};
    t.sp0 = 0xc1234000;
    // In a task switch nothing leaves before the switch ends.
    xen_mock_lazy_mode = PARAVIRT_LAZY_CPU;
    xen_load_sp0(nullptr, &t);
    xen_write_cr0(X86_CR0_TS | 0x80000011);
    xen_clts();
    xen_set_ldt((const void *)0xc0500000, 17);
    EXPECT_TRUE(mock.m.calls.empty());
    // Ending the switch has to flush the queue even though the lazy mode is already off.
    xen_mock_lazy_mode = PARAVIRT_LAZY_NONE;
    preempt_disable();
    xen_end_context_switch(nullptr);
    preempt_enable();
    EXPECT_EQ(xen_mock_end_context_switches, 1);
    xen_mock_end_context_switches = 0;
    // Keeps the calls that went out inside a batch and drops direct ones, so that order and count
    // can be checked exactly.
    std::vector<xen_mock_call> sent;
    for (auto &c : mock.m.calls)
        if (c.batch)
            sent.push_back(c);
    // One call for each operation, in the order they were made; the CR0 write and the clts both
    // become fpu_taskswitch, first with 1 and then with 0.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].op, (unsigned)__HYPERVISOR_stack_switch);
    EXPECT_EQ(sent[0].a[0], (unsigned long)__KERNEL_DS);
    EXPECT_EQ(sent[0].a[1], 0xc1234000u);
    EXPECT_EQ(sent[1].op, (unsigned)__HYPERVISOR_fpu_taskswitch);
    EXPECT_EQ(sent[1].a[0], 1u);
    EXPECT_EQ(sent[2].a[0], 0u);
    ASSERT_EQ(sent[3].ext.size(), 1u);
    EXPECT_EQ(sent[3].ext[0].cmd, (unsigned)MMUEXT_SET_LDT);
    EXPECT_EQ(sent[3].ext[0].arg1.linear_addr, 0xc0500000u);
    EXPECT_EQ(sent[3].ext[0].arg2.nr_ents, 17u);
    // The cached CR0 is what was written; the hypervisor saw only TS.
    EXPECT_EQ(xen_read_cr0(), X86_CR0_TS | 0x80000011);
    // Cleared so that later tests do not read this CR0 back.
    this_cpu_write(xen_cr0_value, 0);
}

TEST(XenCpuOps, IoPrivilege)
{
    // The level is bits 12 and 13 of the mask, raised to at least 1. So 0 gives 1, 0x2000 gives 2,
    // and 0x7000 gives 3 because bit 14 is ignored.
    struct { unsigned mask, iopl; } cases[] = {
        { 0, 1 }, { 0x1000, 1 }, { 0x2000, 2 }, { 0x3000, 3 }, { 0x7000, 3 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.mask);
        xen_mock_scope mock;
        std::unique_ptr<std::vector<struct physdev_set_iopl>> kept(
            keep_args<struct physdev_set_iopl>(mock.m, __HYPERVISOR_physdev_op, -1)); // ignored
        xen_set_iopl_mask(c.mask);
        auto ops = mock.m.of(__HYPERVISOR_physdev_op);
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].a[0], (unsigned long)PHYSDEVOP_set_iopl);
        EXPECT_EQ((*kept)[0].iopl, c.iopl);
    }
}

TEST(XenCpuOps, CpuidMasks)
{
    // The masks are globals shared with other tests, so they are put back at the end.
    unsigned saved[3] = { cpuid_leaf1_edx_mask, cpuid_leaf1_ecx_mask, cpuid_leaf1_ecx_set_mask };
    cpuid_leaf1_edx_mask = ~0x200u;
    cpuid_leaf1_ecx_mask = ~0x8u;
    cpuid_leaf1_ecx_set_mask = 0x80000000u;
    struct { unsigned leaf, bx, cx, dx; } cases[] = {
        { 0, ~0u, ~0u, ~0u },
        { 1, ~0u, ~0x8u, ~0x200u },
        { 6, ~0u, ~1u, ~0u },
        { 0xb, 0, ~0u, ~0u },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.leaf);
        // Starting from all ones makes each cleared bit visible. Leaf 0 must pass unchanged, leaf
        // 6 loses bit 0 of cx, and leaf 0xb loses all of bx.
        unsigned bx = ~0u, cx = ~0u, dx = ~0u;
        xen_cpuid_mask(c.leaf, &bx, &cx, &dx);
        EXPECT_EQ(bx, c.bx);
        EXPECT_EQ(cx, c.cx);
        EXPECT_EQ(dx, c.dx);
    }
    // Bits that are added cannot be seen on a register of all ones, so cx starts from 0 this time.
    unsigned bx = ~0u, cx = 0, dx = ~0u;
    xen_cpuid_mask(1, &bx, &cx, &dx);
    EXPECT_EQ(cx, 0x80000000u) << "the set mask adds bits";
    cpuid_leaf1_edx_mask = saved[0];
    cpuid_leaf1_ecx_mask = saved[1];
    cpuid_leaf1_ecx_set_mask = saved[2];
}

TEST(XenCpuOps, MsrWrites)
{
    // Two CPUs, so that one case can run on a CPU other than 0.
    host_cpus cpus(2);
    // The cases sit on the edges of the ranges that are consumed: 0x174 and 0x176 are, 0x173 is
    // not; 0xc0000081 and 0xc0000084 are, their outer neighbours are not. A PAT write counts as
    // handled even when its value draws a warning.
    struct { unsigned msr, lo, hi; int cpu; bool handled; int warnings; } cases[] = {
        { 0x174, 1, 0, 0, true, 0 },
        { 0x176, 1, 0, 0, true, 0 },
        { 0xc0000081, 1, 0, 0, true, 0 },
        { 0xc0000084, 1, 0, 0, true, 0 },
        { 0x277, 0x00070106, 0x00070106, 0, true, 0 },
        { 0x277, 0x00000106, 0x00070106, 0, true, 1 },
        { 0x277, 0x00000106, 0x00070106, 1, true, 0 },    // only CPU 0 speaks for the PAT
        { 0x173, 1, 0, 0, false, 0 },
        { 0xc0000080, 1, 0, 0, false, 0 },
        { 0xc0000085, 1, 0, 0, false, 0 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.msr);
        host_on_cpu on(c.cpu);
        // Warnings add up over the whole run, hence the difference.
        int w = host_warn_count;
        EXPECT_EQ(xen_msr_write_handled(c.msr, c.lo, c.hi), c.handled ? 1 : 0);
        EXPECT_EQ(host_warn_count - w, c.warnings);
    }
}

TEST(XenMachine, ShutdownReasons)
{
    // The lambdas capture nothing, so they convert to plain function pointers and give the
    // functions that take an argument the same signature as the rest.
    struct { void (*op)(); unsigned reason; } cases[] = {
        { xen_emergency_restart, SHUTDOWN_reboot },
        { xen_machine_halt, SHUTDOWN_poweroff },
        { xen_machine_power_off, SHUTDOWN_poweroff },
        { [] { xen_restart(nullptr); }, SHUTDOWN_reboot },
        { [] { xen_crash_shutdown(nullptr); }, SHUTDOWN_crash },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.reason);
        xen_mock_scope mock;
        // The shutdown record is copied during the call. The mocked hypercall returns, so each
        // operation comes back here to be checked.
        std::unique_ptr<std::vector<struct sched_shutdown>> kept(
            keep_args<struct sched_shutdown>(mock.m, __HYPERVISOR_sched_op));
        c.op();
        auto s = mock.m.of(__HYPERVISOR_sched_op);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].a[0], (unsigned long)SCHEDOP_shutdown);
        EXPECT_EQ((*kept)[0].reason, c.reason);
    }
    // A refused shutdown must stop the kernel rather than return to a caller that expects the
    // machine to be gone.
    EXPECT_DEATH(({
                     xen_mock_scope mock;
                     mock.m.answer = [](const xen_mock_call &) { return -1L; };
                     xen_reboot(SHUTDOWN_reboot);
                 }),
                 "BUG");
}

TEST(XenMachine, VersionComparison)
{
    // The version holds the major number in the high 16 bits and the minor in the low 16: 0x40001
    // is 4.1. The major number decides first, so 5.0 is later than 4.9 and 3.9 is earlier than
    // 4.0.
    struct { unsigned have, major, minor; bool later; } cases[] = {
        { 0x40001, 4, 1, true }, { 0x40001, 4, 2, false }, { 0x50000, 4, 9, true },
        { 0x30009, 4, 0, false }, { 0x40000, 4, 0, true },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.have);
        xen_mock_scope mock;
        unsigned have = c.have;
        mock.m.answer = [have](const xen_mock_call &k) {
            return k.op == __HYPERVISOR_xen_version ? (long)have : 0L;
        };
        EXPECT_EQ(xen_running_on_version_or_later(c.major, c.minor), c.later);
    }
}

} // namespace

namespace {

TEST(XenStartInfo, CpuidFilter)
{
    unsigned saved[3] = { cpuid_leaf1_edx_mask, cpuid_leaf1_ecx_mask, cpuid_leaf1_ecx_set_mask };
    const u32 xsave = 1u << 26, osxsave = 1u << 27;
    // The two edx masks differ in bit 22, ACPI, which only the initial domain sees. Bit 21 of ecx
    // is hidden in each case. XSAVE without OSXSAVE hides both bits, and asking for MONITOR sets
    // bit 3.
    struct { bool initial; u32 ecx; bool mwait; u32 edx_mask, ecx_mask, set; } cases[] = {
        { true, xsave | osxsave, false, 0xDFFFEFFF, ~(1u << 21), 0 },
        { false, xsave | osxsave, false, 0xDFBFEFFF, ~(1u << 21), 0 },
        { false, xsave, false, 0xDFBFEFFF, ~((1u << 21) | xsave | osxsave), 0 },
        { true, 0, true, 0xDFFFEFFF, ~((1u << 21) | xsave | osxsave), 1u << 3 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.initial * 4 + c.mwait);
        xen_cpuid_filter_init(c.initial, c.ecx, c.mwait);
        EXPECT_EQ(cpuid_leaf1_edx_mask, c.edx_mask);
        EXPECT_EQ(cpuid_leaf1_ecx_mask, c.ecx_mask);
        EXPECT_EQ(cpuid_leaf1_ecx_set_mask, c.set);
    }
    cpuid_leaf1_edx_mask = saved[0];
    cpuid_leaf1_ecx_mask = saved[1];
    cpuid_leaf1_ecx_set_mask = saved[2];
}

TEST(XenStartInfo, ConsoleRecordInsideThePage)
{
    static char page[4096] __attribute__((aligned(4096)));
    auto *si = (struct start_info *)page;
    // A record must start behind the fixed fields and end within the page: 4080 + 16 = 4096 just
    // fits, 17 is one byte too many. 2048 + 0xfffff900 wraps to 0x100 in 32 bits, so a test of the
    // end alone would let it through.
    struct { u32 off, size; bool ok; } cases[] = {
        { sizeof(struct start_info), 64, true },
        { 4096 - 16, 16, true },
        { 4096 - 16, 17, false },
        { 0, 64, false },                       // over the fixed fields
        { 100, 64, false },
        { 8192, 16, false },
        { 2048, 0xfffff900u, false },           // wraps
        { 2048, 0, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.off);
        si->console.dom0.info_off = c.off;
        si->console.dom0.info_size = c.size;
        // A value that no case expects, so a rejection has to store the 0 itself.
        size_t size = 99;
        const void *rec = xen_dom0_console_info(si, &size);
        EXPECT_EQ(rec != nullptr, c.ok);
        EXPECT_EQ(size, c.ok ? c.size : 0u);
        if (c.ok) {
            EXPECT_EQ(rec, page + c.off);
        }
    }
}

TEST(XenStartInfo, BootParameters)
{
    // 0x10000 pages are 0x10000000 bytes. The module at 0xc0800000 is at physical 0x800000, so a
    // length of 0xf800000 ends exactly at the domain's end and one byte more drops the module:
    // image and size both stay 0.
    struct { unsigned long nr_pages, mod_start, mod_len, image, size; } cases[] = {
        { 0x10000, 0, 0x1000, 0, 0 },                        // no module
        { 0x10000, 0xc0800000, 0x200000, 0x800000, 0x200000 },
        { 0x10000, 0xc0800000, 0xf800000, 0x800000, 0xf800000 }, // up to the last page
        { 0x10000, 0xc0800000, 0xf800001, 0, 0 },            // one byte past the domain
        { 0x10000, 0x00800000, 0x1000, 0, 0 },               // not in the direct map
        { 0x10000, 0xc0800000, 0xffffffff, 0, 0 },           // wraps
        { 0xffffffff, 0xc0800000, 0x1000, 0x800000, 0x1000 }, // page count beyond the map
    };
    static struct start_info si;
    for (auto &c : cases) {
        SCOPED_TRACE(c.mod_len);
        struct boot_params bp = {};
        // Leaves the command line without a terminator, so the length check below proves that the
        // last byte was overwritten with NUL.
        memset(si.cmd_line, 'x', sizeof(si.cmd_line));
        si.nr_pages = c.nr_pages;
        si.mod_start = c.mod_start;
        si.mod_len = c.mod_len;
        xen_boot_params_from_start_info(&bp, &si);
        EXPECT_EQ(bp.hdr.type_of_loader, 0x90);
        EXPECT_EQ(bp.hdr.ramdisk_image, c.image);
        EXPECT_EQ(bp.hdr.ramdisk_size, c.size);
        EXPECT_EQ(bp.hdr.cmd_line_ptr, (u32)(unsigned long)si.cmd_line);
        EXPECT_EQ(strlen((const char *)si.cmd_line), sizeof(si.cmd_line) - 1);
    }
}

TEST(XenStartInfo, HypervisorTop)
{
    // A start the kernel cannot reserve above falls back to the default.
    static const struct { unsigned long given, top; } cases[] = {
        { 0xf4000000, 0xf4000000 },
        { 0xfffff000, 0xfffff000 },
        { 0, 0xf5800000 },
        { 0x1000, 0xf5800000 },
        { 0xbffff000, 0xf5800000 },
        { 0xf5800800, 0xf5800000 },
    };
    for (const auto &c : cases) {
        xen_mock_scope mock;
        // Static, so that the lambda can read it without a capture.
        static unsigned long given;
        given = c.given;
        mock.m.answer = [](const xen_mock_call &k) {
            if (k.op == __HYPERVISOR_xen_version && k.a[0] == XENVER_platform_parameters)
                ((struct xen_platform_parameters *)k.a[1])->virt_start = given;
            return 0L;
        };
        EXPECT_EQ(xen_hypervisor_top(), c.top) << std::hex << c.given;
    }
    {
        xen_mock_scope mock;
        // A hypervisor that refuses the query gives the default as well.
        mock.m.answer = [](const xen_mock_call &) { return -38L; };
        EXPECT_EQ(xen_hypervisor_top(), 0xf5800000u);
    }
}

} // namespace

#include <tovra/smp.h>
#include <x86/xen/irq.h>
#include <x86/xen/pv.h>
#include <tovra/xen/interface/vcpu.h>
extern "C" {
// Each CPU's own vcpu_info record, which is registered with the hypervisor in place of the one in
// the shared page.
DECLARE_PER_CPU(struct vcpu_info, xen_vcpu_info);
}

namespace {

// A shared-info page of our own and a CPU limit to clamp; the host's
// static per-CPU variables are one copy, so each case looks at the CPU it
// just set up.
struct vcpu_fixture {
    vcpu_fixture()
        : saved_si(HYPERVISOR_shared_info), saved_max(setup_max_cpus),
          saved_place(have_vcpu_info_placement), saved_type(xen_domain_type)
    {
        HYPERVISOR_shared_info = &si;
        // Above the 32 records of the shared page, so that a clamp to 32 can be seen.
        setup_max_cpus = 40;
        xen_domain_type = XEN_PV_DOMAIN;
        // Starts with no record taken, since a record left by an earlier test could make the setup
        // skip its registration.
        this_cpu_write(xen_vcpu, nullptr);
    }
    ~vcpu_fixture()
    {
        HYPERVISOR_shared_info = saved_si;
        setup_max_cpus = saved_max;
        have_vcpu_info_placement = saved_place;
        xen_domain_type = saved_type;
        // The pointer may refer to si, which goes away with the fixture.
        this_cpu_write(xen_vcpu, nullptr);
    }
    struct shared_info si {};
    struct shared_info *saved_si;
    unsigned saved_max;
    bool saved_place;
    enum xen_domain_type saved_type;
};

TEST(XenVcpuPlacement, WithoutPlacementOnly32Records)
{
    xen_mock_scope mock;
    vcpu_fixture f;
    have_vcpu_info_placement = false;
    // The first and last CPU with a record in the shared page.
    for (int cpu : { 0, 31 }) {
        xen_vcpu_setup(cpu);
        EXPECT_EQ(per_cpu(xen_vcpu, cpu), &f.si.vcpu_info[cpu]);
    }
    EXPECT_EQ(setup_max_cpus, 40u);
    // Beyond the shared page a CPU gets no record, and the CPU limit drops to 32 so that it is not
    // brought up.
    for (int cpu : { 32, 39 }) {
        xen_vcpu_setup(cpu);
        EXPECT_EQ(per_cpu(xen_vcpu, cpu), nullptr);
    }
    EXPECT_EQ(setup_max_cpus, 32u);
    EXPECT_TRUE(mock.m.calls.empty());
}

TEST(XenVcpuPlacement, RegistersTheCpusOwnRecord)
{
    xen_mock_scope mock;
    vcpu_fixture f;
    mapped_kernel mk;
    have_vcpu_info_placement = true;
    // The registration passes its record as the third argument, after command and CPU, so
    // keep_args does not fit here.
    std::unique_ptr<std::vector<struct vcpu_register_vcpu_info>> kept(
        new std::vector<struct vcpu_register_vcpu_info>);
    auto *k = kept.get();
    mock.m.answer = [k](const xen_mock_call &c) {
        if (c.op == __HYPERVISOR_vcpu_op && c.a[0] == VCPUOP_register_vcpu_info)
            k->push_back(*(const struct vcpu_register_vcpu_info *)c.a[2]);
        return 0L;
    };
    xen_vcpu_setup(35);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(mock.m.calls[0].a[1], 35u);
    // The hypervisor is told a frame and an offset within it, not a virtual address.
    EXPECT_EQ((*kept)[0].mfn, MAPPED_MFN);
    EXPECT_EQ((*kept)[0].offset, (unsigned long)&per_cpu(xen_vcpu_info, 35) & ~PAGE_MASK);
    EXPECT_EQ(per_cpu(xen_vcpu, 35), &per_cpu(xen_vcpu_info, 35));
    // CPU 35 has its own record, so the limit need not shrink to the shared page's 32.
    EXPECT_EQ(setup_max_cpus, 40u);
    EXPECT_TRUE(have_vcpu_info_placement);

    // An HVM CPU whose record is taken is not registered twice.
    xen_domain_type = XEN_HVM_DOMAIN;
    mock.m.calls.clear();
    xen_vcpu_setup(35);
    EXPECT_TRUE(mock.m.calls.empty());
}

TEST(XenVcpuPlacement, RefusalFallsBackForGood)
{
    xen_mock_scope mock;
    vcpu_fixture f;
    mapped_kernel mk;
    have_vcpu_info_placement = true;
    // Every hypercall is refused, the registration among them.
    mock.m.answer = [](const xen_mock_call &) { return -22L; };
    xen_vcpu_setup(3);
    EXPECT_EQ(per_cpu(xen_vcpu, 3), &f.si.vcpu_info[3]);
    EXPECT_FALSE(have_vcpu_info_placement);
    EXPECT_EQ(setup_max_cpus, 32u);
    mock.m.calls.clear();
    // After one refusal, placement is off for later CPUs too: they use the shared page without
    // asking the hypervisor again.
    xen_vcpu_setup(4);
    EXPECT_TRUE(mock.m.calls.empty());
}

TEST(XenVcpuPlacementDeath, NeedsTheSharedInfoPage)
{
    EXPECT_DEATH(({
                     vcpu_fixture f;
                     HYPERVISOR_shared_info = &xen_dummy_shared_info;
                     xen_vcpu_setup(0);
                 }),
                 "BUG");
}

} // namespace

TEST(XenVcpuPlacement, FaultAddressFromTheRecordInUse)
{
    // Two records with different fault addresses show which one each reader uses: the plain form
    // follows the xen_vcpu pointer, while the direct form reads this CPU's own record and ignores
    // the pointer.
    struct vcpu_info shared = {};
    struct vcpu_info *saved = this_cpu_read(xen_vcpu);
    this_cpu_write(xen_vcpu, &shared);
    shared.arch.cr2 = 0xbadc0de0;
    this_cpu_ptr(&xen_vcpu_info)->arch.cr2 = 0x12345678;
    EXPECT_EQ(xen_read_cr2(), 0xbadc0de0u);
    EXPECT_EQ(xen_read_cr2_direct(), 0x12345678u);
    xen_write_cr2(0x1000);
    EXPECT_EQ(shared.arch.cr2, 0x1000u);
    // The record is on this function's stack, so the pointer must not outlive it.
    this_cpu_write(xen_vcpu, saved);
}

// After a restore: a running other vCPU is held down while its run-state
// area and record are registered again and then started; this vCPU and one
// that was not running are never taken down nor started.
TEST(XenVcpuPlacement, RestoreRestartsOnlyRunningOtherVcpus)
{
    xen_mock_scope mock;
    vcpu_fixture f;
    struct cpumask saved_possible = cpu_possible_bits;
    for (int cpu = 0; cpu < 3; cpu++)
        set_cpu_possible(cpu, true);
    have_vcpu_info_placement = true;
    // Of the three possible CPUs, vCPU 1 alone reports that it is running; the test itself runs as
    // CPU 0.
    mock.m.answer = [](const xen_mock_call &c) -> long {
        if (c.op == __HYPERVISOR_vcpu_op && c.a[0] == VCPUOP_is_up)
            return c.a[1] == 1;
        return 0;
    };
    xen_vcpu_restore();
    // Put back before the checks, so the extra CPUs do not leak into later tests.
    cpu_possible_bits = saved_possible;

    std::vector<std::pair<unsigned long, unsigned long>> got;
    for (const auto &c : mock.m.of(__HYPERVISOR_vcpu_op))
        got.push_back({c.a[0], c.a[1]});
    // Pairs of command and CPU in the order sent. CPU 0 is not even asked whether it is up. CPU 1
    // is taken down before its two areas are registered and started after them. CPU 2 is asked,
    // found down, and just registered.
    const std::vector<std::pair<unsigned long, unsigned long>> want = {
        {VCPUOP_register_runstate_memory_area, 0}, {VCPUOP_register_vcpu_info, 0},
        {VCPUOP_is_up, 1}, {VCPUOP_down, 1}, {VCPUOP_register_runstate_memory_area, 1},
        {VCPUOP_register_vcpu_info, 1}, {VCPUOP_up, 1},
        {VCPUOP_is_up, 2}, {VCPUOP_register_runstate_memory_area, 2},
        {VCPUOP_register_vcpu_info, 2},
    };
    EXPECT_EQ(got, want);
}
