// STANDIN(17): a weak stand-in for the sysctl handler the usermodehelper
// capability files use, until the sysctl owner's definition is on the branch.
#include <tovra/sysctl.h>
#include <tovra/errno.h>
#include <tovra/compiler.h>

extern "C" {
// STANDIN(17): sysctl's proc_doulongvec_minmax.
__weak int proc_doulongvec_minmax(struct ctl_table *, int, user_ptr<void>, size_t *, loff_t *)
{
    return -ENOSYS;
}
}
