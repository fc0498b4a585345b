#pragma once
// The CPU's own number, and cross-CPU function calls: a caller asks other
// CPUs to run a short function in hard-interrupt context.
#include <tovra/threads.h>
#include <tovra/preempt.h>
#include <tovra/list.h>
#include <tovra/llist.h>
#include <x86/percpu.h>

struct cpumask;
typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

// One queued call. The sender owns it while CSD_FLAG_LOCK is set; the
// target clears the bit after func returned, so a waiting sender may then
// reuse or free it.
struct call_single_data {
    union {
        struct llist_node llist;        // on the target's call_single_queue
        struct list_head list;
    };
    smp_call_func_t func;
    void *info;
    u16 flags;
};
#define CSD_FLAG_LOCK 0x01
#define CSD_FLAG_WAIT 0x02

extern "C" {
// The CPU's own number, readable through fs.
DECLARE_PER_CPU_READ_MOSTLY(int, cpu_number);

// The most CPUs start-up brings up ("maxcpus=", 0 with "nosmp").
extern unsigned int setup_max_cpus;

// All of these run func with interrupts off and never call it from a
// context that could sleep; func must not sleep. Callers have interrupts
// on (except early at boot or in an oops) and, for the _many form,
// preemption off.
// 0, or -ENXIO when cpu is not online (nothing runs then).
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
// One CPU of mask: this one if it is in it, else the first online one.
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
// With the caller's record (func and info filled); cpu is not checked.
void __smp_call_function_single(int cpu, struct call_single_data *csd, int wait);
// The online CPUs of mask but this one.
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info,
                            bool wait);
// Every other online CPU. Returns 0.
int smp_call_function(smp_call_func_t func, void *info, int wait);
// Every online CPU, this one last. Returns 0.
int on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
// The online CPUs for which cond_func(cpu, info) holds. gfp_flags is
// unused: a mask is one word here.
void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
                      gfp_t gfp_flags);
// Every other CPU has passed through an interrupt when this returns.
void kick_all_cpus_sync(void);
// The call-function IPIs' work on the receiving CPU (hard-irq, irqs off).
void generic_smp_call_function_single_interrupt(void);
void call_function_init(void);

// Start-up: nr_cpu_ids from the possible map, then the secondary CPUs.
void setup_nr_cpu_ids(void);
void smp_init(void);
}

#ifdef TOVRA_HOST
static inline int raw_smp_processor_id(void) { return host_this_cpu; }
#else
static inline int raw_smp_processor_id(void) { return this_cpu_read(cpu_number); }
#endif
#define smp_processor_id() raw_smp_processor_id()
#define get_cpu()   ({ preempt_disable(); smp_processor_id(); })
#define put_cpu()   preempt_enable()

// The single-call IPI's alias: both call-function vectors run one queue.
static inline void generic_smp_call_function_interrupt(void)
{
    generic_smp_call_function_single_interrupt();
}
