// Model-specific registers of another CPU: the access runs there through a
// waiting cross-call, its argument block on the caller's stack. Nothing
// here locks; the mask forms give each CPU its own slot.
#include <x86/msr.h>
#include <tovra/smp.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/export.h>

extern "C" {

// The mask forms use the running CPU's slot, the single-CPU forms reg.
// Every access goes through the table's fault-catching operations: the
// plain forms carry on past a missing register (the caller asked for no
// error), but a raw instruction would take the remote CPU down with it.
static struct msr *msr_slot(struct msr_info *rv)
{
    return rv->msrs ? per_cpu_ptr(rv->msrs, smp_processor_id()) : &rv->reg;
}

static void __rdmsr_on_cpu(void *info)
{
    struct msr_info *rv = (struct msr_info *)info;
    int err;
    msr_slot(rv)->q = paravirt_read_msr(rv->msr_no, &err);
}

static void __wrmsr_on_cpu(void *info)
{
    struct msr_info *rv = (struct msr_info *)info;
    struct msr *reg = msr_slot(rv);
    (void)paravirt_write_msr(rv->msr_no, reg->l, reg->h);
}

static void __rdmsr_safe_on_cpu(void *info)
{
    struct msr_info *rv = (struct msr_info *)info;
    rv->reg.q = paravirt_read_msr(rv->msr_no, &rv->err);
}

static void __wrmsr_safe_on_cpu(void *info)
{
    struct msr_info *rv = (struct msr_info *)info;
    rv->err = paravirt_write_msr(rv->msr_no, rv->reg.l, rv->reg.h);
}

static void __rdmsr_safe_regs_on_cpu(void *info)
{
    struct msr_regs_info *rv = (struct msr_regs_info *)info;
    rv->err = rdmsr_safe_regs(rv->regs);
}

static void __wrmsr_safe_regs_on_cpu(void *info)
{
    struct msr_regs_info *rv = (struct msr_regs_info *)info;
    rv->err = wrmsr_safe_regs(rv->regs);
}

static void __rwmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs,
                            void (*fn)(void *))
{
    struct msr_info rv = {};
    rv.msr_no = msr_no;
    rv.msrs = msrs;
    // The test for this CPU and the local call must agree.
    preempt_disable();
    if (cpumask_test_cpu(smp_processor_id(), mask))
        fn(&rv);
    smp_call_function_many(mask, fn, &rv, 1);
    preempt_enable();
}

} // extern "C"

namespace {

// One synchronous access on cpu; reg comes back whether or not the call ran.
int msr_call(unsigned int cpu, void (*fn)(void *), struct msr_info *rv)
{
    return smp_call_function_single((int)cpu, fn, rv, 1);
}

// The safe forms: the cross-call's error first, else the access's own.
int msr_call_safe(unsigned int cpu, void (*fn)(void *), struct msr_info *rv)
{
    int err = msr_call(cpu, fn, rv);
    return err ? err : rv->err;
}

int msr_regs_call(unsigned int cpu, void (*fn)(void *), u32 regs[8])
{
    struct msr_regs_info rv = { regs, -EIO };
    int err = smp_call_function_single((int)cpu, fn, &rv, 1);
    return err ? err : rv.err;
}

struct msr_info msr_info_for(u32 msr_no, u64 q = 0)
{
    struct msr_info rv = {};
    rv.msr_no = msr_no;
    rv.reg.q = q;
    return rv;
}

} // namespace

extern "C" {

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
    struct msr_info rv = msr_info_for(msr_no);
    int err = msr_call(cpu, __rdmsr_on_cpu, &rv);
    *l = rv.reg.l;
    *h = rv.reg.h;
    return err;
}
EXPORT_SYMBOL(rdmsr_on_cpu);

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
    struct msr_info rv = msr_info_for(msr_no);
    int err = msr_call(cpu, __rdmsr_on_cpu, &rv);
    *q = rv.reg.q;
    return err;
}
EXPORT_SYMBOL(rdmsrl_on_cpu);

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
    struct msr_info rv = msr_info_for(msr_no, (u64)h << 32 | l);
    return msr_call(cpu, __wrmsr_on_cpu, &rv);
}
EXPORT_SYMBOL(wrmsr_on_cpu);

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
    struct msr_info rv = msr_info_for(msr_no, q);
    return msr_call(cpu, __wrmsr_on_cpu, &rv);
}
EXPORT_SYMBOL(wrmsrl_on_cpu);

int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
    struct msr_info rv = msr_info_for(msr_no);
    int err = msr_call_safe(cpu, __rdmsr_safe_on_cpu, &rv);
    *l = rv.reg.l;
    *h = rv.reg.h;
    return err;
}
EXPORT_SYMBOL(rdmsr_safe_on_cpu);

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
    struct msr_info rv = msr_info_for(msr_no);
    int err = msr_call_safe(cpu, __rdmsr_safe_on_cpu, &rv);
    *q = rv.reg.q;
    return err;
}
EXPORT_SYMBOL(rdmsrl_safe_on_cpu);

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
    struct msr_info rv = msr_info_for(msr_no, (u64)h << 32 | l);
    return msr_call_safe(cpu, __wrmsr_safe_on_cpu, &rv);
}
EXPORT_SYMBOL(wrmsr_safe_on_cpu);

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
    struct msr_info rv = msr_info_for(msr_no, q);
    return msr_call_safe(cpu, __wrmsr_safe_on_cpu, &rv);
}
EXPORT_SYMBOL(wrmsrl_safe_on_cpu);

int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
    return msr_regs_call(cpu, __rdmsr_safe_regs_on_cpu, regs);
}
EXPORT_SYMBOL(rdmsr_safe_regs_on_cpu);

int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
    return msr_regs_call(cpu, __wrmsr_safe_regs_on_cpu, regs);
}
EXPORT_SYMBOL(wrmsr_safe_regs_on_cpu);

void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
    __rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}
EXPORT_SYMBOL(rdmsr_on_cpus);

void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
    __rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}
EXPORT_SYMBOL(wrmsr_on_cpus);

struct msr *msrs_alloc(void)
{
    struct msr *msrs = (struct msr *)__alloc_percpu(sizeof(struct msr), 4);
    if (!msrs)
        pr_warn("%s: error allocating msrs\n", __func__);
    return msrs;
}
EXPORT_SYMBOL(msrs_alloc);

void msrs_free(struct msr *msrs)
{
    free_percpu(msrs);
}
EXPORT_SYMBOL(msrs_free);

EXPORT_SYMBOL(rdmsr_safe_regs);
EXPORT_SYMBOL(wrmsr_safe_regs);

} // extern "C"
