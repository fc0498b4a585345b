// /proc/bus/isapnp: per card a directory, per logical device a file of its
// 256 configuration registers read from the card.
#include "isapnp.h"
#include "../base.h"
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/proc_fs.h>
#include <tovra/uaccess.h>

namespace {

// Serves as file size, read limit and buffer size. Its signed type lets it be compared directly
// with file positions.
constexpr loff_t REGISTERS = 256;

struct proc_dir_entry *isapnp_proc_bus_dir;

// The pointer is the one given to proc_create_data when the file was made.
struct pnp_dev *file_dev(struct file *file)
{
    return (struct pnp_dev *)PDE_DATA(file_inode(file));
}

} // namespace

extern "C" {

static loff_t isapnp_proc_bus_lseek(struct file *file, loff_t off, int whence)
{
    return fixed_size_llseek(file, off, whence, REGISTERS);
}

static ssize_t isapnp_proc_bus_read(struct file *file, user_ptr<char> buf, size_t count,
                                    loff_t *ppos)
{
    struct pnp_dev *dev = file_dev(file);
    loff_t pos = *ppos;
    if (pos < 0 || pos >= REGISTERS)
        return 0;
    // Keeps the read inside both the register space and regs: at position 250 a request for 100
    // bytes gives 6.
    size_t n = min(count, (size_t)(REGISTERS - pos));
    if (!access_ok(VERIFY_WRITE, buf, n))
        return -EINVAL;
    unsigned char regs[REGISTERS];
    // If this fails, nothing is read and isapnp_cfg_end is not called.
    if (int err = isapnp_cfg_begin(dev->card->number, (int)dev->number); err)
        return err;
    for (size_t i = 0; i < n; i++)
        regs[i] = isapnp_read_byte((unsigned char)(pos + i));
    // Configuration ends before the copy to user space, which may fault and sleep. The bytes wait
    // in regs until then.
    isapnp_cfg_end();
    if (copy_to_user(buf, regs, n))
        return -EFAULT;
    *ppos = pos + (loff_t)n;
    return (ssize_t)n;
}

} // extern "C"

namespace {

const struct file_operations isapnp_proc_bus_file_operations = {
    .llseek = isapnp_proc_bus_lseek,
    .read = isapnp_proc_bus_read,
};

int isapnp_proc_attach_device(struct pnp_dev *dev)
{
    struct pnp_card *card = dev->card;
    // The first device of a card creates the directory and later ones share it. Device 1 of card 3
    // becomes 03/01.
    if (!card->procdir) {
        char name[16];
        snprintf(name, sizeof(name), "%02x", card->number);
        card->procdir = proc_mkdir(name, isapnp_proc_bus_dir);
        if (!card->procdir)
            return -EINVAL;
    }
    char name[16];
    snprintf(name, sizeof(name), "%02x", dev->number);
    struct proc_dir_entry *de = proc_create_data(name, S_IFREG | S_IRUGO, card->procdir,
                                                 &isapnp_proc_bus_file_operations, dev);
    if (!de)
        return -ENOMEM;
    proc_set_size(de, REGISTERS);
    // Marks the device as done, so another isapnp_proc_init passes it by.
    dev->procent = de;
    return 0;
}

} // namespace

// Can be called again: an existing directory is kept and just the devices without a file get one.
extern "C" void isapnp_proc_init(void)
{
    if (!isapnp_proc_bus_dir)
        isapnp_proc_bus_dir = proc_mkdir("bus/isapnp", nullptr);
    if (!isapnp_proc_bus_dir)
        return;
    struct pnp_dev *dev;
    list_for_each_entry(dev, &isapnp_protocol.devices, protocol_list) {
        // The card test comes first because attaching dereferences dev->card. A device that fails
        // keeps a null procent, and the loop goes on to the next.
        if (dev->card && !dev->procent)
            isapnp_proc_attach_device(dev);
    }
}
