// STANDIN(17): sysctl's handlers until they land; the table is not reachable before.
#include <tovra/sysctl.h>
#include <tovra/errno.h>

extern "C" {
__weak int proc_dostring(struct ctl_table *, int, user_ptr<void>, size_t *, loff_t *)
{
    return -EINVAL;
}
__weak int proc_dointvec(struct ctl_table *, int, user_ptr<void>, size_t *, loff_t *)
{
    return -EINVAL;
}
__weak int proc_dointvec_minmax(struct ctl_table *, int, user_ptr<void>, size_t *, loff_t *)
{
    return -EINVAL;
}
}
