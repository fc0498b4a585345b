#pragma once
// Gate and system-segment descriptors: the interrupt table's entries, the
// task-state segments and their loads.
#include <x86/segment.h>
#include <x86/pgtable-3level.h>

#ifndef __ASSEMBLER__
typedef struct desc_struct gate_desc;

// The interrupt-table register image every CPU loads.
extern "C" struct desc_ptr idt_descr;

enum : unsigned {
    GATE_TASK = 0x5,
    GATE_INTERRUPT = 0xe,
    GATE_TRAP = 0xf,
    DESC_TSS = 0x9,
    DESC_LDT = 0x2,
};

// Offset split around the selector; the type byte is present | dpl | type.
static constexpr gate_desc pack_gate(unsigned type, unsigned long func, unsigned dpl,
                                     unsigned seg)
{
    return { ((u32)seg << 16) | ((u32)func & 0xffff),
             ((u32)func & 0xffff0000) | ((0x80u | (dpl << 5) | type) << 8) };
}
static_assert(pack_gate(GATE_INTERRUPT, 0xc1234567, 0, 0x60).a == 0x00604567 &&
              pack_gate(GATE_INTERRUPT, 0xc1234567, 0, 0x60).b == 0xc1238e00);
static_assert(pack_gate(GATE_TRAP, 0, 3, 0x60).b == 0xef00);

static inline void native_write_idt_entry(gate_desc *idt, int entry, const gate_desc *gate)
{
    // One locked 8-byte exchange: a CPU reading the table never sees half a
    // gate (a plain 64-bit atomic store would be a library call here).
    set_64bit((volatile u64 *)&idt[entry], ((u64)gate->b << 32) | gate->a);
}
static inline void native_write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc,
                                          int type)
{
    (void)type;
    __builtin_memcpy(&gdt[entry], desc, sizeof(gdt[entry]));
}
static inline void native_load_idt(const struct desc_ptr *dtr)
{
    asm volatile("lidt %0" : : "m"(*dtr));
}
static inline void native_store_idt(struct desc_ptr *dtr)
{
    asm volatile("sidt %0" : "=m"(*dtr));
}
static inline void native_load_gdt(const struct desc_ptr *dtr)
{
    asm volatile("lgdt %0" : : "m"(*dtr));
}
static inline unsigned long native_store_tr(void)
{
    unsigned long tr;
    asm volatile("str %0" : "=r"(tr));
    return tr;
}
static inline void native_load_tr_desc(void)
{
    asm volatile("ltr %w0" : : "q"(GDT_ENTRY_TSS * 8));
}

#include <x86/paravirt_types.h>
#ifdef TOVRA_PARAVIRT
extern "C" {
static inline void write_idt_entry(gate_desc *idt, int entry, const gate_desc *gate)
{
    PVOP_VCALL3(pv_cpu_ops.write_idt_entry, idt, entry, gate);
}
}
static inline void load_idt(const struct desc_ptr *dtr) { PVOP_VCALL1(pv_cpu_ops.load_idt, dtr); }
static inline void store_idt(struct desc_ptr *dtr) { PVOP_VCALL1(pv_cpu_ops.store_idt, dtr); }
static inline void load_gdt(const struct desc_ptr *dtr) { PVOP_VCALL1(pv_cpu_ops.load_gdt, dtr); }
static inline unsigned long store_tr(void) { return PVOP_CALL0(unsigned long, pv_cpu_ops.store_tr); }
static inline void load_TR_desc(void) { PVOP_VCALL0(pv_cpu_ops.load_tr_desc); }
// `type` tells a hypervisor what kind of descriptor it checks.
static inline void write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type)
{
    pv_cpu_ops.write_gdt_entry(gdt, entry, desc, type);
}
#else
extern "C" {
static inline void write_idt_entry(gate_desc *idt, int entry, const gate_desc *gate)
{
    native_write_idt_entry(idt, entry, gate);
}
}
static inline void load_idt(const struct desc_ptr *dtr) { native_load_idt(dtr); }
static inline void store_idt(struct desc_ptr *dtr) { native_store_idt(dtr); }
static inline void load_gdt(const struct desc_ptr *dtr) { native_load_gdt(dtr); }
static inline unsigned long store_tr(void) { return native_store_tr(); }
static inline void load_TR_desc(void) { native_load_tr_desc(); }
static inline void write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type)
{
    native_write_gdt_entry(gdt, entry, desc, type);
}
#endif

// The tracing interrupt table: the same gates as idt_table, except that the
// system vectors enter through stubs that record trace events. A CPU loads
// it while trace_idt_ctr is set.
extern "C" {
extern gate_desc trace_idt_table[256];
extern struct desc_ptr trace_idt_descr;
extern int trace_idt_ctr;
}

static inline void _trace_set_gate(int gate, unsigned type, const void *addr, unsigned dpl,
                                   unsigned seg)
{
    gate_desc s = pack_gate(type, (unsigned long)addr, dpl, seg);
    write_idt_entry(trace_idt_table, gate, &s);
}

// Writes the gate into both tables.
static inline void _set_gate(int gate, unsigned type, const void *addr, unsigned dpl, unsigned seg)
{
    gate_desc s = pack_gate(type, (unsigned long)addr, dpl, seg);
    write_idt_entry(idt_table, gate, &s);
    write_idt_entry(trace_idt_table, gate, &s);
}

static inline void set_intr_gate(unsigned n, const void *addr)
{
    _set_gate(n, GATE_INTERRUPT, addr, 0, __KERNEL_CS);
}
static inline void set_system_intr_gate(unsigned n, const void *addr)
{
    _set_gate(n, GATE_INTERRUPT, addr, 3, __KERNEL_CS);
}
static inline void set_trap_gate(unsigned n, const void *addr)
{
    _set_gate(n, GATE_TRAP, addr, 0, __KERNEL_CS);
}
static inline void set_system_trap_gate(unsigned n, const void *addr)
{
    _set_gate(n, GATE_TRAP, addr, 3, __KERNEL_CS);
}
// A task gate names a task-state segment by its descriptor-table entry.
static inline void set_task_gate(unsigned n, unsigned gdt_entry)
{
    _set_gate(n, GATE_TASK, nullptr, 0, gdt_entry << 3);
}

// The table this CPU should use now; interrupts disabled.
static inline void load_current_idt(void)
{
    load_idt(__atomic_load_n(&trace_idt_ctr, __ATOMIC_RELAXED) ? &trace_idt_descr : &idt_descr);
}
static inline void store_gdt(struct desc_ptr *dtr)
{
    asm volatile("sgdt %0" : "=m"(*dtr));
}

// A 32-bit available task-state segment of `size` bytes at `addr`.
static inline void set_tss_desc_in(struct desc_struct *gdt, unsigned entry, const void *addr,
                                   unsigned long size)
{
    gdt[entry] = gdt_entry(0x80 | DESC_TSS, (u32)(unsigned long)addr, size - 1);
}

static inline unsigned long get_desc_base(const struct desc_struct *d)
{
    return (d->a >> 16) | ((d->b & 0xff) << 16) | (d->b & 0xff000000);
}
static_assert(gdt_entry(0x89, 0xc1234567, 0x67).a == 0x45670067);
#endif
