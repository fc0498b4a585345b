// /proc/version: the build's banner with the reader's system name and
// release.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/utsname.h>
#include <generated/compile.h>

extern "C" {

// The names are looked up at each read through utsname(), so a change of them shows in the next
// read.
static int version_proc_show(struct seq_file *m, void *v)
{
    struct new_utsname *uts = utsname();
    // The TOVRA_ macros are string literals joined into the format at compile time; a percent sign
    // in one would be read as a conversion and shift the arguments.
    seq_printf(m, "%s version %s (" TOVRA_COMPILE_BY "@" TOVRA_COMPILE_HOST ") (" TOVRA_COMPILER
                  ") %s\n",
               uts->sysname, uts->release, uts->version);
    return 0;
}

static int version_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, version_proc_show, nullptr);
}

extern const struct file_operations version_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = version_proc_open,
    .release = single_release,
};

static int __init proc_version_init(void)
{
    proc_create("version", 0, nullptr, &version_proc_fops);
    return 0;
}

} // extern "C"

fs_initcall(proc_version_init);
