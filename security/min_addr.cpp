// The lowest address a user mapping may use. The administrator sets
// dac_mmap_min_addr; the memory code enforces mmap_min_addr, which follows it.
#include <tovra/security.h>
#include <tovra/init.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/sysctl.h>

extern "C" {

unsigned long dac_mmap_min_addr = 65536;
unsigned long mmap_min_addr;

static void update_mmap_min_addr(void)
{
    mmap_min_addr = dac_mmap_min_addr;
}

int mmap_min_addr_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                          size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    update_mmap_min_addr();
    return ret;
}

static int __init init_mmap_min_addr(void)
{
    update_mmap_min_addr();
    return 0;
}
pure_initcall(init_mmap_min_addr);

} // extern "C"
