// STANDIN(17): /proc/sys until sysctl's lands.
#include <tovra/sysctl.h>

extern "C" {
__attribute__((weak)) void sysctl_head_put(struct ctl_table_header *header)
{
}

__attribute__((weak)) int proc_sys_init(void)
{
    return 0;
}
}
