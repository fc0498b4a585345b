#pragma once
// Per-CPU variables. Each CPU's copy lies at the variable's link address plus
// that CPU's offset in __per_cpu_offset; the CPU's own copy is also reachable
// through the per-CPU segment in fs.
#include <tovra/types.h>
#include <tovra/threads.h>
#include <tovra/smp.h>

extern "C" unsigned long __per_cpu_offset[NR_CPUS];

#ifdef TOVRA_HOST
#define PER_CPU_SECTION(s)
#else
#define PER_CPU_SECTION(s) __section(".data..percpu" s)
#endif
#define DEFINE_PER_CPU(type, name)  PER_CPU_SECTION("") __typeof__(type) name
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name) \
    PER_CPU_SECTION("..page_aligned") __aligned(4096) __typeof__(type) name
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) PER_CPU_SECTION("..read_mostly") __typeof__(type) name
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name) extern __typeof__(type) name

#define per_cpu_offset(cpu)     (__per_cpu_offset[cpu])
#define per_cpu_ptr(ptr, cpu)   ((__typeof__(ptr))((unsigned long)(ptr) + per_cpu_offset(cpu)))
#define per_cpu(var, cpu)       (*per_cpu_ptr(&(var), (cpu)))
#define raw_cpu_ptr(ptr)        per_cpu_ptr(ptr, raw_smp_processor_id())
#define this_cpu_ptr(ptr)       raw_cpu_ptr(ptr)
#define __this_cpu_ptr(ptr)     raw_cpu_ptr(ptr)
#define this_cpu_read(var)      (*this_cpu_ptr(&(var)))
#define this_cpu_write(var, v)  (*this_cpu_ptr(&(var)) = (v))
#define this_cpu_add(var, v)    (*this_cpu_ptr(&(var)) += (v))
#define this_cpu_inc(var)       this_cpu_add(var, 1)
#define this_cpu_dec(var)       this_cpu_add(var, -1)
#define __this_cpu_read(var)    this_cpu_read(var)
#define __this_cpu_write(var, v) this_cpu_write(var, v)
#define __this_cpu_add(var, v)  this_cpu_add(var, v)
#define __this_cpu_inc(var)     this_cpu_inc(var)
#define __this_cpu_dec(var)     this_cpu_dec(var)
#define get_cpu_var(var)        (*({ preempt_disable(); this_cpu_ptr(&(var)); }))
#define put_cpu_var(var)        do { (void)&(var); preempt_enable(); } while (0)
#define get_cpu_ptr(var)        ({ preempt_disable(); this_cpu_ptr(var); })
#define put_cpu_ptr(var)        do { (void)(var); preempt_enable(); } while (0)
