#pragma once
// Per-CPU variables: definitions and the addresses of other CPUs' copies.
// Each CPU's copy lies at the variable's link address plus that CPU's offset
// in __per_cpu_offset. Accessors of the running CPU's copy are in
// <x86/percpu.h>.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/export.h>
#include <tovra/threads.h>

extern "C" unsigned long __per_cpu_offset[NR_CPUS];

#ifdef TOVRA_HOST
#define PER_CPU_SECTION(s)
#else
#define PER_CPU_SECTION(s) __section(".data..percpu" s)
#endif
#define DEFINE_PER_CPU_SECTION(type, name, s) PER_CPU_SECTION(s) __typeof__(type) name
#define DECLARE_PER_CPU_SECTION(type, name, s) extern __typeof__(type) name

#define DEFINE_PER_CPU(type, name)  DEFINE_PER_CPU_SECTION(type, name, "")
#define DECLARE_PER_CPU(type, name) DECLARE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU_FIRST(type, name) DEFINE_PER_CPU_SECTION(type, name, "..first")
#define DECLARE_PER_CPU_FIRST(type, name) DECLARE_PER_CPU_SECTION(type, name, "..first")
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name) \
    DEFINE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name) \
    DECLARE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) DEFINE_PER_CPU_SECTION(type, name, "..read_mostly")
#define DECLARE_PER_CPU_READ_MOSTLY(type, name) DECLARE_PER_CPU_SECTION(type, name, "..read_mostly")
#define DEFINE_PER_CPU_SHARED_ALIGNED(type, name) \
    DEFINE_PER_CPU_SECTION(type, name, "..shared_aligned") __aligned(64)
#define DECLARE_PER_CPU_SHARED_ALIGNED(type, name) \
    DECLARE_PER_CPU_SECTION(type, name, "..shared_aligned") __aligned(64)
#define EXPORT_PER_CPU_SYMBOL(var)     EXPORT_SYMBOL(var)
#define EXPORT_PER_CPU_SYMBOL_GPL(var) EXPORT_SYMBOL_GPL(var)

// A per-CPU pointer (a variable's link address, or what the per-CPU
// allocator returns) shifted to a CPU's copy.
#define SHIFT_PERCPU_PTR(ptr, off) ((__typeof__(+(ptr)))((unsigned long)(ptr) + (off)))
#define per_cpu_offset(cpu)     (__per_cpu_offset[cpu])
#define per_cpu_ptr(ptr, cpu)   SHIFT_PERCPU_PTR((ptr), per_cpu_offset(cpu))
#define per_cpu(var, cpu)       (*per_cpu_ptr(&(var), (cpu)))
