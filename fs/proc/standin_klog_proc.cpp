// STANDIN(17): proc's entry tree until it lands; files are not created.
#include <tovra/proc_fs.h>

extern "C" __weak struct proc_dir_entry *proc_create_data(const char *, umode_t,
                                                          struct proc_dir_entry *,
                                                          const struct file_operations *, void *)
{
    return nullptr;
}
