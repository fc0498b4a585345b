// /proc/cmdline: the boot command line as the kernel saved it.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>

extern "C" {

static int cmdline_proc_show(struct seq_file *m, void *v)
{
    seq_printf(m, "%s\n", saved_command_line);
    return 0;
}

static int cmdline_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, cmdline_proc_show, nullptr);
}

extern const struct file_operations cmdline_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cmdline_proc_open,
    .release = single_release,
};

static int __init proc_cmdline_init(void)
{
    proc_create("cmdline", 0, nullptr, &cmdline_proc_fops);
    return 0;
}

} // extern "C"

fs_initcall(proc_cmdline_init);
