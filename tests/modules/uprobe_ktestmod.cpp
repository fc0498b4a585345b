// A test module that probes a real program: a user-space probe on the
// entry point of /bin/busybox (found from its ELF header, or of the file
// named by the "path" parameter) counts every start of the program. Hits
// are a read-only parameter.
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/uprobes.h>
#include <tovra/namei.h>
#include <tovra/path.h>
#include <tovra/dcache.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/binfmts.h>
#include <tovra/atomic.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <uapi/tovra/elf.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("a user-space probe on a program's entry point");

static char *path = (char *)"/bin/busybox";
module_param(path, charp, 0444);
static int hits;
module_param(hits, int, 0444);

static struct path probed;
static loff_t entry_offset;

static int entry_hit(struct uprobe_consumer *self, struct pt_regs *regs)
{
    __atomic_fetch_add(&hits, 1, __ATOMIC_RELAXED);
    return 0;
}

static struct uprobe_consumer entry_uc = {
    .handler = entry_hit,
    .ret_handler = nullptr,
    .filter = nullptr,
    .next = nullptr,
};

// The file offset of the entry point, through the load segment holding it.
static loff_t entry_file_offset(struct file *f)
{
    Elf32_Ehdr eh;
    if (kernel_read(f, 0, (char *)&eh, sizeof(eh)) != (int)sizeof(eh) ||
        memcmp(eh.e_ident, ELFMAG, SELFMAG) || eh.e_phentsize != sizeof(Elf32_Phdr))
        return -ENOEXEC;
    for (unsigned i = 0; i < eh.e_phnum && i < 32; i++) {
        Elf32_Phdr ph;
        if (kernel_read(f, eh.e_phoff + i * sizeof(ph), (char *)&ph, sizeof(ph)) !=
            (int)sizeof(ph))
            return -ENOEXEC;
        if (ph.p_type == PT_LOAD && eh.e_entry >= ph.p_vaddr &&
            eh.e_entry < ph.p_vaddr + ph.p_filesz)
            return (loff_t)(eh.e_entry - ph.p_vaddr + ph.p_offset);
    }
    return -ENOEXEC;
}

static int __init uprobe_ktestmod_init(void)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    entry_offset = entry_file_offset(f);
    filp_close(f, nullptr);
    if (entry_offset < 0)
        return (int)entry_offset;
    int err = kern_path(path, LOOKUP_FOLLOW, &probed);
    if (err)
        return err;
    err = uprobe_register(probed.dentry->d_inode, entry_offset, &entry_uc);
    if (err) {
        path_put(&probed);
        return err;
    }
    pr_info("uprobe_ktestmod: probe on %s+%#llx\n", path, (unsigned long long)entry_offset);
    return 0;
}

static void __exit uprobe_ktestmod_exit(void)
{
    uprobe_unregister(probed.dentry->d_inode, entry_offset, &entry_uc);
    path_put(&probed);
    pr_info("uprobe_ktestmod: removed after %d hits\n", hits);
}

module_init(uprobe_ktestmod_init);
module_exit(uprobe_ktestmod_exit);
