#pragma once
// The per-CPU identification record. The start-up code fills the first
// fields of `new_cpu_data` in assembly: their offsets are asserted.
#define CPUINFO_x86             0
#define CPUINFO_x86_vendor      1
#define CPUINFO_x86_model       2
#define CPUINFO_x86_mask        3
#define CPUINFO_wp_works_ok     4
#define CPUINFO_cpuid_level     12
#define CPUINFO_x86_capability  16
#define CPUINFO_x86_vendor_id   60
#define NCAPINTS                10
#define NBUGINTS                1

#define X86_FEATURE_PSE         (0 * 32 + 3)    // 4 MiB (2 MiB with PAE) pages

#ifndef __ASSEMBLER__
#include <tovra/types.h>

struct cpuinfo_x86 {
    u8 x86;                 // family
    u8 x86_vendor;
    u8 x86_model;
    u8 x86_mask;            // stepping
    char wp_works_ok;
    u8 x86_virt_bits;
    u8 x86_phys_bits;
    u8 x86_coreid_bits;
    u32 extended_cpuid_level;
    int cpuid_level;        // -1: no CPUID instruction
    u32 x86_capability[NCAPINTS + NBUGINTS];
    char x86_vendor_id[16];
    char x86_model_id[64];
    int x86_cache_size;
    int x86_cache_alignment;
    int x86_power;
    unsigned long loops_per_jiffy;
    u16 x86_max_cores;
    u16 apicid;
    u16 initial_apicid;
    u16 x86_clflush_size;
    u16 booted_cores;
    u16 phys_proc_id;
    u16 cpu_core_id;
    u8 compute_unit_id;
    u16 cpu_index;
    u32 microcode;
} __attribute__((aligned(64)));

static_assert(__builtin_offsetof(struct cpuinfo_x86, x86_vendor) == CPUINFO_x86_vendor);
static_assert(__builtin_offsetof(struct cpuinfo_x86, x86_model) == CPUINFO_x86_model);
static_assert(__builtin_offsetof(struct cpuinfo_x86, x86_mask) == CPUINFO_x86_mask);
static_assert(__builtin_offsetof(struct cpuinfo_x86, wp_works_ok) == CPUINFO_wp_works_ok);
static_assert(__builtin_offsetof(struct cpuinfo_x86, cpuid_level) == CPUINFO_cpuid_level);
static_assert(sizeof(struct cpuinfo_x86) <= 256);   // the start-up code reserves 256 bytes
static_assert(__builtin_offsetof(struct cpuinfo_x86, x86_capability) == CPUINFO_x86_capability);
static_assert(__builtin_offsetof(struct cpuinfo_x86, x86_vendor_id) == CPUINFO_x86_vendor_id);

extern "C" {
extern struct cpuinfo_x86 new_cpu_data;
extern struct cpuinfo_x86 boot_cpu_data;
extern unsigned long mmu_cr4_features;
extern unsigned long max_pfn_mapped;
extern unsigned long _brk_start, _brk_end;
extern unsigned long initial_code;
extern unsigned long stack_start;
int verify_cpu(void);
// Capability bits cleared on every CPU (boot options, errata).
extern u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];
// ORs mask into CR4 and into the recorded copies a starting CPU loads.
void set_in_cr4(unsigned long mask);
// Clears mask in CR4 and in the recorded copies.
void clear_in_cr4(unsigned long mask);
// Per-CPU base set-up (descriptor tables, task-state segment, debug
// registers, FPU), once on each CPU, on that CPU.
void cpu_init(void);
}

static inline void native_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
                                unsigned int *edx)
{
    asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx)
                 : "0"(*eax), "2"(*ecx) : "memory");
}
// Clears a capability of the boot CPU and records it for the CPUs that
// start later. Start-up only.
static inline void setup_clear_cpu_cap(unsigned int bit)
{
    boot_cpu_data.x86_capability[bit / 32] &= ~(1u << (bit % 32));
    cpu_caps_cleared[bit / 32] |= 1u << (bit % 32);
}
// The instructions themselves: the native table entries, and code that
// runs before paging (where the tables are not yet reachable).
static inline unsigned long native_read_cr0(void) { unsigned long v; asm volatile("mov %%cr0,%0" : "=r"(v)); return v; }
static inline unsigned long native_read_cr2(void) { unsigned long v; asm volatile("mov %%cr2,%0" : "=r"(v)); return v; }
static inline unsigned long native_read_cr3(void) { unsigned long v; asm volatile("mov %%cr3,%0" : "=r"(v)); return v; }
static inline unsigned long native_read_cr4(void) { unsigned long v; asm volatile("mov %%cr4,%0" : "=r"(v)); return v; }
static inline void native_wbinvd(void) { asm volatile("wbinvd" : : : "memory"); }
static inline void native_write_cr0(unsigned long v) { asm volatile("mov %0,%%cr0" : : "r"(v) : "memory"); }
static inline void native_write_cr2(unsigned long v) { asm volatile("mov %0,%%cr2" : : "r"(v) : "memory"); }
static inline void native_write_cr3(unsigned long v) { asm volatile("mov %0,%%cr3" : : "r"(v) : "memory"); }
static inline void native_write_cr4(unsigned long v) { asm volatile("mov %0,%%cr4" : : "r"(v) : "memory"); }

#include <x86/paravirt_types.h>
#ifdef TOVRA_PARAVIRT
static __always_inline void __cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
                           unsigned int *edx)
{
    pv_cpu_ops.cpuid(eax, ebx, ecx, edx);
}
static __always_inline unsigned long read_cr0(void) { return PVOP_CALL0(unsigned long, pv_cpu_ops.read_cr0); }
static __always_inline unsigned long read_cr2(void) { return PVOP_CALL0(unsigned long, pv_mmu_ops.read_cr2); }
static __always_inline unsigned long read_cr3(void) { return PVOP_CALL0(unsigned long, pv_mmu_ops.read_cr3); }
static __always_inline unsigned long read_cr4(void) { return PVOP_CALL0(unsigned long, pv_cpu_ops.read_cr4); }
static __always_inline unsigned long read_cr4_safe(void) { return PVOP_CALL0(unsigned long, pv_cpu_ops.read_cr4_safe); }
// Writes back and invalidates every cache line of this CPU.
static __always_inline void wbinvd(void) { PVOP_VCALL0(pv_cpu_ops.wbinvd); }
static __always_inline void write_cr0(unsigned long v) { PVOP_VCALL1(pv_cpu_ops.write_cr0, v); }
static __always_inline void write_cr2(unsigned long v) { PVOP_VCALL1(pv_mmu_ops.write_cr2, v); }
static __always_inline void write_cr3(unsigned long v) { PVOP_VCALL1(pv_mmu_ops.write_cr3, v); }
static __always_inline void write_cr4(unsigned long v) { PVOP_VCALL1(pv_cpu_ops.write_cr4, v); }
#else
static __always_inline void __cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
                           unsigned int *edx)
{
    native_cpuid(eax, ebx, ecx, edx);
}
static __always_inline unsigned long read_cr0(void) { return native_read_cr0(); }
static __always_inline unsigned long read_cr2(void) { return native_read_cr2(); }
static __always_inline unsigned long read_cr3(void) { return native_read_cr3(); }
static __always_inline unsigned long read_cr4(void) { return native_read_cr4(); }
static __always_inline unsigned long read_cr4_safe(void) { return native_read_cr4(); }
static __always_inline void wbinvd(void) { native_wbinvd(); }
static __always_inline void write_cr0(unsigned long v) { native_write_cr0(v); }
static __always_inline void write_cr2(unsigned long v) { native_write_cr2(v); }
static __always_inline void write_cr3(unsigned long v) { native_write_cr3(v); }
static __always_inline void write_cr4(unsigned long v) { native_write_cr4(v); }
#endif
static inline void cpuid(unsigned int op, unsigned int *eax, unsigned int *ebx,
                         unsigned int *ecx, unsigned int *edx)
{
    *eax = op;
    *ecx = 0;
    __cpuid(eax, ebx, ecx, edx);
}
static inline void cpuid_count(unsigned int op, unsigned int count, unsigned int *eax,
                               unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
    *eax = op;
    *ecx = count;
    __cpuid(eax, ebx, ecx, edx);
}
static inline unsigned int cpuid_eax(unsigned int op) { unsigned int a, b, c, d; cpuid(op, &a, &b, &c, &d); return a; }
static inline unsigned int cpuid_ebx(unsigned int op) { unsigned int a, b, c, d; cpuid(op, &a, &b, &c, &d); return b; }
static inline unsigned int cpuid_ecx(unsigned int op) { unsigned int a, b, c, d; cpuid(op, &a, &b, &c, &d); return c; }
static inline unsigned int cpuid_edx(unsigned int op) { unsigned int a, b, c, d; cpuid(op, &a, &b, &c, &d); return d; }

#include <x86/segment.h>

#define GDT_ENTRY_TLS_ENTRIES 3

struct perf_event;

// The processor's save formats, as FNSAVE, FXSAVE and XSAVE write them.
struct i387_fsave_struct {
    u32 cwd, swd, twd, fip, fcs, foo, fos;
    u32 st_space[20];       // 8 registers of 10 bytes
    u32 status;             // software copy of swd (signal frames)
};
static_assert(sizeof(struct i387_fsave_struct) == 112);

struct i387_fxsave_struct {
    u16 cwd, swd, twd, fop; // twd is the abridged 8-bit tag
    u32 fip, fcs, foo, fos;
    u32 mxcsr, mxcsr_mask;
    u32 st_space[32];       // 8 registers in 16-byte slots
    u32 xmm_space[64];      // 16 slots; 32-bit mode fills the first 8
    u32 padding[12];
    u32 sw_reserved[12];    // ignored by the processor: software's
} __attribute__((aligned(16)));
static_assert(sizeof(struct i387_fxsave_struct) == 512);
static_assert(__builtin_offsetof(struct i387_fxsave_struct, mxcsr) == 24);
static_assert(__builtin_offsetof(struct i387_fxsave_struct, st_space) == 32);
static_assert(__builtin_offsetof(struct i387_fxsave_struct, xmm_space) == 160);
static_assert(__builtin_offsetof(struct i387_fxsave_struct, sw_reserved) == 464);

struct xsave_hdr_struct {
    u64 xstate_bv;
    u64 reserved1[2];
    u64 reserved2[5];
} __attribute__((packed));
static_assert(sizeof(struct xsave_hdr_struct) == 64);

struct ymmh_struct { u32 ymmh_space[64]; };
struct lwp_struct { u8 reserved[128]; };
struct bndregs_struct { u64 bndregs[8]; } __attribute__((packed));
struct bndcsr_struct { u64 cfg_reg_u; u64 status_reg; } __attribute__((packed));

// The standard XSAVE layout; components beyond the header sit where
// CPUID leaf 0xd says (xstate_offsets), the members only name them.
struct xsave_struct {
    struct i387_fxsave_struct i387;
    struct xsave_hdr_struct xsave_hdr;
    struct ymmh_struct ymmh;
    struct lwp_struct lwp;
    struct bndregs_struct bndregs;
    struct bndcsr_struct bndcsr;
} __attribute__((aligned(64)));
static_assert(__builtin_offsetof(struct xsave_struct, xsave_hdr) == 512);
static_assert(__builtin_offsetof(struct xsave_struct, ymmh) == 576);

// A thread's saved state: xstate_size bytes, 64-byte aligned, in the format
// the processor uses (there is no emulator).
union thread_xstate {
    struct i387_fsave_struct fsave;
    struct i387_fxsave_struct fxsave;
    struct xsave_struct xsave;
};

// FPU ownership of a thread. last_cpu: the CPU whose registers may still
// hold this state (~0 when none); has_fpu: the state is live in this CPU's
// registers; state: null until first use.
struct fpu {
    unsigned int last_cpu;
    unsigned int has_fpu;
    union thread_xstate *state;
};

// The hardware task-state segment. The kernel uses sp0 (the stack of an
// entry from user mode), ss1 (the SYSENTER code segment, cached) and the
// I/O bitmap offset.
struct x86_hw_tss {
    unsigned short back_link, __blh;
    unsigned long sp0;
    unsigned short ss0, __ss0h;
    unsigned long sp1;
    unsigned short ss1, __ss1h;
    unsigned long sp2;
    unsigned short ss2, __ss2h;
    unsigned long __cr3, ip, flags, ax, cx, dx, bx, sp, bp, si, di;
    unsigned short es, __esh, cs, __csh, ss, __ssh, ds, __dsh, fs, __fsh, gs, __gsh, ldt, __ldth;
    unsigned short trace, io_bitmap_base;
} __attribute__((packed));
static_assert(sizeof(struct x86_hw_tss) == 104);

#define IO_BITMAP_BITS          65536
#define IO_BITMAP_BYTES         (IO_BITMAP_BITS / 8)
#define IO_BITMAP_LONGS         (IO_BITMAP_BYTES / sizeof(long))
// An offset beyond the segment's limit: every port access from user mode
// faults until a thread's bitmap is loaded.
#define INVALID_IO_BITMAP_OFFSET 0x8000

// Each CPU's task-state segment: the hardware part, the I/O bitmap with a
// terminating long of ones, and the stack the SYSENTER entry lands on.
struct tss_struct {
    struct x86_hw_tss x86_tss;
    unsigned long io_bitmap[IO_BITMAP_LONGS + 1];
    unsigned long stack[64];
} __attribute__((aligned(64)));
#define IO_BITMAP_OFFSET        __builtin_offsetof(struct tss_struct, io_bitmap)
// The descriptor covers the hardware part and the bitmap.
#define TSS_LIMIT               (IO_BITMAP_OFFSET + IO_BITMAP_BYTES + sizeof(long) - 1)
static_assert(TSS_LIMIT == 0x206b);

// The processor half of a thread: saved kernel context and per-thread extras.
struct thread_struct {
    struct desc_struct tls_array[GDT_ENTRY_TLS_ENTRIES];
    unsigned long sp0;
    unsigned long sp;
    unsigned long sysenter_cs;
    unsigned long ip;
    unsigned long gs;
    struct perf_event *ptrace_bps[4];
    unsigned long debugreg6;
    unsigned long ptrace_dr7;
    unsigned long cr2;
    unsigned long trap_nr;
    unsigned long error_code;
    struct fpu fpu;
    void *vm86_info;
    unsigned long screen_bitmap;
    unsigned long v86flags, v86mask, saved_sp0;
    unsigned int saved_fs, saved_gs;
    unsigned long *io_bitmap_ptr;
    unsigned long iopl;
    unsigned int io_bitmap_max;
    unsigned char fpu_counter;
};

#include <tovra/percpu-defs.h>
#include <tovra/cpumask.h>
extern "C" {
DECLARE_PER_CPU_SHARED_ALIGNED(struct tss_struct, init_tss);
// CPUs that have run cpu_init.
extern cpumask_var_t cpu_initialized_mask;
}

// The stack an entry from user mode starts on: the thread's. A changed
// SYSENTER code segment (vm86 clears it) goes to ss1 and the register.
static inline void __native_load_sp0(struct tss_struct *tss, const struct thread_struct *thread)
{
    tss->x86_tss.sp0 = thread->sp0;
    if (__builtin_expect(tss->x86_tss.ss1 != thread->sysenter_cs, 0)) {
        tss->x86_tss.ss1 = (unsigned short)thread->sysenter_cs;
#ifdef TOVRA_PARAVIRT
        pv_cpu_ops.write_msr(0x174, (unsigned)thread->sysenter_cs, 0);
#else
        asm volatile("wrmsr" : : "c"(0x174), "a"(thread->sysenter_cs), "d"(0) : "memory");
#endif
    }
}
#ifdef TOVRA_PARAVIRT
extern "C" PV_ABI void native_load_sp0(struct tss_struct *tss, struct thread_struct *thread);
#endif
// Inline while the native routine is in the slot: the switch path pays a
// compare instead of a call.
static __always_inline void load_sp0(struct tss_struct *tss, const struct thread_struct *thread)
{
#ifdef TOVRA_PARAVIRT
    if (__builtin_expect(pv_cpu_ops.load_sp0 != native_load_sp0, 0)) {
        pv_cpu_ops.load_sp0(tss, (struct thread_struct *)thread);
        return;
    }
#endif
    __native_load_sp0(tss, thread);
}
#endif
