// sysinfo: uptime, loads and memory figures; getcpu: where the caller runs.
#include "sys_info.h"
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/timekeeping.h>
#include <tovra/loadavg.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/syscalls.h>
#include <tovra/swap.h>
#include "../mm/page_alloc_report.h"

// Loads reach user space with 16 fraction bits.
#define SI_LOAD_SHIFT 16

void sys_info_detail::scale_to_bytes(struct sysinfo *info)
{
    unsigned long total = info->totalram + info->totalswap;
    if (total < info->totalram || total < info->totalswap)
        return;
    // One doubling per bit of the unit: shifting by one cannot wrap
    // without the result dropping below what it was.
    unsigned int bits = 0;
    for (u32 unit = info->mem_unit; unit > 1; unit >>= 1) {
        unsigned long before = total;
        total <<= 1;
        if (total < before)
            return;
        bits++;
    }
    info->mem_unit = 1;
    info->totalram <<= bits;
    info->freeram <<= bits;
    info->sharedram <<= bits;
    info->bufferram <<= bits;
    info->totalswap <<= bits;
    info->freeswap <<= bits;
    info->totalhigh <<= bits;
    info->freehigh <<= bits;
}

extern "C" {

long sys_sysinfo(user_ptr<struct sysinfo> info)
{
    struct sysinfo val;
    memset(&val, 0, sizeof(val));

    struct timespec tp;
    get_monotonic_boottime(&tp);
    val.uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);

    get_avenrun(val.loads, 0, SI_LOAD_SHIFT - LOADAVG_FRAC_BITS);
    val.procs = (u16)nr_threads;

    si_meminfo(&val);
    si_swapinfo(&val);
    sys_info_detail::scale_to_bytes(&val);

    return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

// The answer may be stale by the time the caller reads it; nothing here
// pins the caller. One memory node: the node is always 0.
long sys_getcpu(user_ptr<unsigned int> cpup, user_ptr<unsigned int> nodep,
                user_ptr<struct getcpu_cache> unused)
{
    (void)unused;
    unsigned int cpu = (unsigned int)raw_smp_processor_id();
    if (cpup && put_user(cpu, cpup))
        return -EFAULT;
    if (nodep && put_user(0U, nodep))
        return -EFAULT;
    return 0;
}

} // extern "C"
