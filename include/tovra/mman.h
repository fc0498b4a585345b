#pragma once
// Turning mmap/mprotect arguments into region flags, and the commit
// accounting policy.
#include <tovra/types.h>
#include <tovra/percpu_counter.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/mman.h>

// Overcommit policy modes.
#define OVERCOMMIT_GUESS    0
#define OVERCOMMIT_ALWAYS   1
#define OVERCOMMIT_NEVER    2

struct ctl_table;

extern "C" {
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
// Committed pages; batched per CPU.
extern struct percpu_counter vm_committed_as;
extern s32 vm_committed_as_batch;

unsigned long vm_memory_committed(void);
unsigned long vm_commit_limit(void);
// The limit is either a ratio or a size: a successful write of one clears
// the other.
int overcommit_ratio_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                             size_t *lenp, loff_t *ppos);
int overcommit_kbytes_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                              size_t *lenp, loff_t *ppos);
}

static inline void vm_acct_memory(long pages)
{
    __percpu_counter_add(&vm_committed_as, pages, vm_committed_as_batch);
}
static inline void vm_unacct_memory(long pages)
{
    vm_acct_memory(-pages);
}

// Region flags of the protection bits (same values).
static inline unsigned long calc_vm_prot_bits(unsigned long prot)
{
    return prot & (PROT_READ | PROT_WRITE | PROT_EXEC);
}
// Region flags of the mmap flags that carry over (same values).
static inline unsigned long calc_vm_flag_bits(unsigned long flags)
{
    return flags & (MAP_GROWSDOWN | MAP_DENYWRITE | MAP_LOCKED);
}
