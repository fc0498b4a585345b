// /proc/mtrr: the registers as text, changes by writing text or by
// requests; ranges a file added are counted per open file and deleted when
// it is closed.
#include "mtrr.h"
#include <tovra/capability.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/mutex.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

extern "C" {

// The open files' counts: threads sharing a file add and delete at once,
// and a count must move with the register change it stands for.
static DEFINE_MUTEX(mtrr_file_mutex);

// Counted add: byte requests are converted; the open file's count of the
// register rises.
static int mtrr_file_add(unsigned long base, unsigned long size, unsigned int type,
                         bool increment, struct file *file, int page)
{
    struct seq_file *seq = (struct seq_file *)file->private_data;
    mutex_guard g(&mtrr_file_mutex);
    unsigned int *fcount = (unsigned int *)seq->private_;
    // single_open left private_ null, so the counts are allocated at the first add. Under the
    // mutex, two threads sharing the file cannot both allocate.
    if (!fcount) {
        fcount = (unsigned int *)kcalloc(MTRR_MAX_VAR_RANGES, sizeof(*fcount), GFP_KERNEL);
        if (!fcount)
            return -ENOMEM;
        seq->private_ = fcount;
    }
    if (!page) {
        // Shifting an unaligned value would silently select other pages, so it is refused.
        // 0xE0000000 becomes page 0xE0000.
        if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
            return -EINVAL;
        base >>= PAGE_SHIFT;
        size >>= PAGE_SHIFT;
    }
    int reg = mtrr_add_page(base, size, type, true);
    // Success returns a register index. The count follows it, so mtrr_close can drop as many
    // references as this file took.
    if (reg >= 0)
        ++fcount[reg];
    return reg;
}

static int mtrr_file_del(unsigned long base, unsigned long size, struct file *file, int page)
{
    struct seq_file *seq = (struct seq_file *)file->private_data;
    mutex_guard g(&mtrr_file_mutex);
    unsigned int *fcount = (unsigned int *)seq->private_;
    if (!page) {
        if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
            return -EINVAL;
        base >>= PAGE_SHIFT;
        size >>= PAGE_SHIFT;
    }
    // -1 asks for a search by exact base and size. Passing fcount makes the delete fail when this
    // file holds no count of the register found, so the decrement below cannot go under zero.
    int reg = mtrr_del_page_counted(-1, base, size, fcount);
    if (reg >= 0 && fcount)
        --fcount[reg];
    return reg;
}

// "base=... size=... type=..." or "disable=N"; the write's last byte is
// never looked at.
static ssize_t mtrr_write(struct file *file, user_ptr<const char> buf, size_t len, loff_t *ppos)
{
    // Text requests go straight to mtrr_add_page and mtrr_del_page and leave the file's counts
    // alone, so a range added this way outlives the close.
    char line[80];
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // An empty write would make len - 1 below wrap to a huge number.
    if (!len)
        return -EINVAL;
    memset(line, 0, sizeof(line));
    // At most 79 bytes go into the zeroed 80, so the string stays terminated; longer input is cut.
    size_t n = min(len - 1, sizeof(line) - 1);
    if (copy_from_user(line, buf, n))
        return -EFAULT;
    size_t linelen = strlen(line);
    if (linelen && line[linelen - 1] == '\n')
        line[linelen - 1] = '\0';

    char *ptr;
    if (!strncmp(line, "disable=", 8)) {
        int reg = (int)simple_strtoul(line + 8, &ptr, 0);
        int err = mtrr_del_page(reg, 0, 0);
        return err < 0 ? err : (ssize_t)len;
    }
    if (strncmp(line, "base=", 5))
        return -EINVAL;
    unsigned long long base = simple_strtoull(line + 5, &ptr, 0);
    ptr = skip_spaces(ptr);
    if (strncmp(ptr, "size=", 5))
        return -EINVAL;
    unsigned long long size = simple_strtoull(ptr + 5, &ptr, 0);
    if ((base & 0xfff) || (size & 0xfff))
        return -EINVAL;
    // A page number that does not fit would be cut down to another range.
    if ((base >> PAGE_SHIFT) > ULONG_MAX || (size >> PAGE_SHIFT) > ULONG_MAX)
        return -EINVAL;
    ptr = skip_spaces(ptr);
    if (strncmp(ptr, "type=", 5))
        return -EINVAL;
    ptr = skip_spaces(ptr + 5);
    // The rest of the line must equal a name exactly, so trailing text fails. The names come from
    // the table used for printing, so a type shown by /proc/mtrr can be written back.
    for (int i = 0; i < MTRR_NUM_TYPES; i++) {
        if (strcmp(ptr, mtrr_attrib_to_str(i)))
            continue;
        // "?" names no type.
        if (i == 2 || i == 3)
            break;
        int err = mtrr_add_page((unsigned long)(base >> PAGE_SHIFT),
                                (unsigned long)(size >> PAGE_SHIFT), i, true);
        return err < 0 ? err : (ssize_t)len;
    }
    return -EINVAL;
}

static long mtrr_ioctl(struct file *file, unsigned int cmd, unsigned long __arg)
{
    user_ptr<void> arg(__arg);
    struct mtrr_sentry sentry = {};
    struct mtrr_gentry gentry = {};
    long err = 0;

    // cmd is examined twice: here the argument is fetched in the layout the command uses and
    // unknown commands are turned away; the second switch acts on it.
    switch (cmd) {
    case MTRRIOC_ADD_ENTRY: case MTRRIOC_SET_ENTRY: case MTRRIOC_DEL_ENTRY:
    case MTRRIOC_KILL_ENTRY: case MTRRIOC_ADD_PAGE_ENTRY: case MTRRIOC_SET_PAGE_ENTRY:
    case MTRRIOC_DEL_PAGE_ENTRY: case MTRRIOC_KILL_PAGE_ENTRY:
        if (copy_from_user(&sentry, arg, sizeof(sentry)))
            return -EFAULT;
        break;
    case MTRRIOC_GET_ENTRY: case MTRRIOC_GET_PAGE_ENTRY:
        if (copy_from_user(&gentry, arg, sizeof(gentry)))
            return -EFAULT;
        break;
    default:
        return -ENOTTY;
    }
    // Reading a register is open to whoever could open the file; the other commands change
    // registers and need the capability.
    if (cmd != MTRRIOC_GET_ENTRY && cmd != MTRRIOC_GET_PAGE_ENTRY && !capable(CAP_SYS_ADMIN))
        return -EPERM;

    switch (cmd) {
    case MTRRIOC_ADD_ENTRY:
        err = mtrr_file_add(sentry.base, sentry.size, sentry.type, true, file, 0);
        break;
    case MTRRIOC_SET_ENTRY:
        // Unlike ADD, this bypasses the file's counts: closing the file does not undo it, and with
        // increment false an existing match keeps its use count.
        err = mtrr_add(sentry.base, sentry.size, sentry.type, false);
        break;
    case MTRRIOC_DEL_ENTRY:
        err = mtrr_file_del(sentry.base, sentry.size, file, 0);
        break;
    case MTRRIOC_KILL_ENTRY:
        err = mtrr_del(-1, sentry.base, sentry.size);
        break;
    case MTRRIOC_ADD_PAGE_ENTRY:
        err = mtrr_file_add(sentry.base, sentry.size, sentry.type, true, file, 1);
        break;
    case MTRRIOC_SET_PAGE_ENTRY:
        err = mtrr_add_page(sentry.base, sentry.size, sentry.type, false);
        break;
    case MTRRIOC_DEL_PAGE_ENTRY:
        err = mtrr_file_del(sentry.base, sentry.size, file, 1);
        break;
    case MTRRIOC_KILL_PAGE_ENTRY:
        err = mtrr_del_page(-1, sentry.base, sentry.size);
        break;
    case MTRRIOC_GET_ENTRY:
    case MTRRIOC_GET_PAGE_ENTRY: {
        if (gentry.regnum >= num_var_ranges)
            return -EINVAL;
        unsigned long base, size;
        mtrr_type type;
        mtrr_if->get(gentry.regnum, &base, &size, &type);
        // With a 32-bit size field the limit is 0x100000 pages. Base 0 with size 0x100000 ends at
        // 0xfffff and passes the first test, but 4 GiB does not fit the field, hence the second.
        // For an unused register base + size - 1 wraps to the largest value, so it reports zeros
        // too.
        if (cmd == MTRRIOC_GET_ENTRY) {
            // Byte values cannot hold a range at or above 4 GiB.
            if (base + size - 1 >= (1UL << (8 * sizeof(gentry.size) - PAGE_SHIFT)) ||
                size >= (1UL << (8 * sizeof(gentry.size) - PAGE_SHIFT))) {
                gentry.base = 0;
                gentry.size = 0;
                gentry.type = 0;
            } else {
                gentry.base = base << PAGE_SHIFT;
                gentry.size = size << PAGE_SHIFT;
                gentry.type = type;
            }
        } else {
            // Page numbers are handed out unconverted, so ranges above 4 GiB can be read this way.
            gentry.base = base;
            gentry.size = size;
            gentry.type = type;
        }
        if (copy_to_user(arg, &gentry, sizeof(gentry)))
            return -EFAULT;
        return 0;
    }
    }
    return err;
}

static int mtrr_close(struct inode *ino, struct file *file)
{
    struct seq_file *seq = (struct seq_file *)file->private_data;
    unsigned int *fcount = (unsigned int *)seq->private_;
    // Gives back the references this file still holds, one per mtrr_del. Base and size zero pass
    // its alignment check and are then ignored, because the register is named. The count falls
    // whether or not the delete works, so the loop ends.
    if (fcount) {
        for (unsigned int i = 0; i < num_var_ranges; i++)
            for (; fcount[i]; fcount[i]--)
                mtrr_del(i, 0, 0);
        kfree(fcount);
        seq->private_ = nullptr;
    }
    return single_release(ino, file);
}

// Test-only: runs between finding register reg empty and clearing its
// count.
void (*mtrr_seq_show_empty_hook)(unsigned int reg);

static int mtrr_seq_show(struct seq_file *seq, void *offset)
{
    // Clearing the count of a register seen empty must not overtake an add
    // that fills it meanwhile: that range would be left with no count.
    mutex_guard g(&mtrr_mutex);
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        unsigned long base, size;
        mtrr_type type;
        mtrr_if->get(i, &base, &size, &type);
        if (size == 0) {
            if (auto hook = READ_ONCE(mtrr_seq_show_empty_hook))
                hook(i);
            // init_table gave unused registers a count of one as well; an empty register is
            // brought to zero here.
            mtrr_usage_table[i] = 0;
            continue;
        }
        char factor;
        // Below 256 pages the size prints in KiB: 0x40 pages are 0x40 << 2 = 256K, while 0x10000
        // pages are 0x10000 >> 8 = 256M.
        if (size < (0x100000 >> PAGE_SHIFT)) {
            factor = 'K';
            size <<= PAGE_SHIFT - 10;
        } else {
            factor = 'M';
            size >>= 20 - PAGE_SHIFT;
        }
        seq_printf(seq, "reg%02i: base=0x%06lx000 (%5luMB), size=%5lu%cB, count=%d: %s\n", i,
                   base, base >> (20 - PAGE_SHIFT), size, factor, mtrr_usage_table[i],
                   mtrr_attrib_to_str(type));
    }
    return 0;
}

static int mtrr_open(struct inode *inode, struct file *file)
{
    // The proc entry depends on CPU features alone, so it can exist with no driver chosen;
    // refusing here keeps mtrr_seq_show and mtrr_ioctl from using a null mtrr_if.
    if (!mtrr_if)
        return -EIO;
    if (!mtrr_if->get)
        return -ENXIO;
    return single_open(file, mtrr_seq_show, nullptr);
}

static const struct file_operations mtrr_fops = {
    .owner = nullptr,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = mtrr_write,
    .unlocked_ioctl = mtrr_ioctl,
    .compat_ioctl = mtrr_ioctl,
    .open = mtrr_open,
    .release = mtrr_close,
};

static int __init mtrr_if_init(void)
{
    const struct cpuinfo_x86 *c = &boot_cpu_data;
    // These are the four features mtrr_bp_init looks for when it picks a driver; with none of them
    // no file is made.
    if (!cpu_has(c, X86_FEATURE_MTRR) && !cpu_has(c, X86_FEATURE_K6_MTRR) &&
        !cpu_has(c, X86_FEATURE_CYRIX_ARR) && !cpu_has(c, X86_FEATURE_CENTAUR_MCR))
        return -ENODEV;
    proc_create("mtrr", S_IWUSR | S_IRUGO, nullptr, &mtrr_fops);
    return 0;
}
arch_initcall(mtrr_if_init);

}
