// /proc/consoles: each registered console with its abilities and flags,
// walked under the console lock.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/console.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/kdev_t.h>
#include <tovra/tty_driver.h>

extern "C" {

static int show_console_dev(struct seq_file *m, void *v)
{
    static const struct {
        int flag;
        char name;
    } con_flags[] = {
        { CON_ENABLED, 'E' },
        { CON_CONSDEV, 'C' },
        { CON_BOOT, 'B' },
        { CON_PRINTBUFFER, 'p' },
        { CON_BRL, 'b' },
        { CON_ANYTIME, 'a' },
    };
    char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
    auto *con = (struct console *)v;
    unsigned int a;
    for (a = 0; a < sizeof(con_flags) / sizeof(con_flags[0]); a++)
        flags[a] = (con->flags & con_flags[a].flag) ? con_flags[a].name : ' ';
    flags[a] = 0;

    int index = con->index;
    dev_t dev = 0;
    if (con->device) {
        struct tty_driver *driver = con->device(con, &index);
        if (driver)
            dev = MKDEV(driver->major, driver->minor_start) + index;
    }

    seq_setwidth(m, 20);
    seq_printf(m, "%s%d", con->name, con->index);
    seq_pad(m, ' ');
    seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-',
               con->unblank ? 'U' : '-', flags);
    if (dev)
        seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
    seq_putc(m, '\n');
    return 0;
}

static void *c_start(struct seq_file *m, loff_t *pos)
{
    struct console *con;
    loff_t off = 0;
    console_lock();
    for (con = console_drivers; con; con = con->next)
        if (off++ == *pos)
            break;
    return con;
}

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
    auto *con = (struct console *)v;
    ++*pos;
    return con->next;
}

static void c_stop(struct seq_file *m, void *v)
{
    console_unlock();
}

extern const struct seq_operations consoles_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_console_dev,
};

static int consoles_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &consoles_op);
}

extern const struct file_operations proc_consoles_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = consoles_open,
    .release = seq_release,
};

static int __init proc_consoles_init(void)
{
    proc_create("consoles", 0, nullptr, &proc_consoles_operations);
    return 0;
}

} // extern "C"

fs_initcall(proc_consoles_init);
