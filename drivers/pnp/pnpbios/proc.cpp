// /proc/bus/pnp: the PnP BIOS's node list, its ISA PnP, ESCD and static
// resource answers, and each node's data streams to read and rewrite.
#include "pnpbios.h"
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>

namespace {

struct proc_dir_entry *proc_pnp;
struct proc_dir_entry *proc_pnp_boot;

constexpr u32 ESCD_MAX = 32768;

int config_info_show(struct seq_file *m, void *v)
{
    struct pnp_isa_config_struc pnpisa;
    if (pnp_bios_isapnp_config(&pnpisa))
        return -EIO;
    seq_printf(m, "structure_revision %d\nnumber_of_CSNs %d\nISA_read_data_port 0x%x\n",
               pnpisa.revision, pnpisa.no_csns, pnpisa.isa_rd_data_port);
    return 0;
}

int escd_info_show(struct seq_file *m, void *v)
{
    struct escd_info_struc escd;
    if (pnp_bios_escd_info(&escd))
        return -EIO;
    seq_printf(m, "min_ESCD_write_size %d\nESCD_size %d\nNVRAM_base 0x%x\n",
               escd.min_escd_write_size, escd.escd_size, escd.nv_storage_base);
    return 0;
}

int escd_show(struct seq_file *m, void *v)
{
    struct escd_info_struc escd;
    if (pnp_bios_escd_info(&escd))
        return -EIO;
    if (escd.escd_size > ESCD_MAX) {
        printk(KERN_ERR "PnPBIOS: %s: ESCD size reported by BIOS escd_info call is too great\n",
               "escd_show");
        return -EFBIG;
    }
    // The firmware fills a whole transfer segment.
    auto *tmpbuf = (char *)kzalloc(65536, GFP_KERNEL);
    if (!tmpbuf)
        return -ENOMEM;
    int ret = 0;
    if (pnp_bios_read_escd(tmpbuf, escd.nv_storage_base)) {
        ret = -EIO;
    } else {
        u32 escd_size = (u8)tmpbuf[0] | (u8)tmpbuf[1] << 8;
        if (escd_size > ESCD_MAX) {
            printk(KERN_ERR "PnPBIOS: %s: ESCD size reported by BIOS read_escd call is too "
                            "great\n",
                   "escd_show");
            ret = -EFBIG;
        } else {
            seq_write(m, tmpbuf, escd_size);
        }
    }
    kfree(tmpbuf);
    return ret;
}

int legacy_show(struct seq_file *m, void *v)
{
    auto *buf = (char *)kzalloc(65536, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int ret = pnp_bios_get_stat_res(buf) ? -EIO : 0;
    if (!ret)
        seq_write(m, buf, 65536);
    kfree(buf);
    return ret;
}

int devices_show(struct seq_file *m, void *v)
{
    struct pnp_bios_node *node = pnpbios_alloc_node();
    if (!node)
        return -ENOMEM;
    u8 nodenum = 0;
    while (nodenum < 0xff) {
        u8 thisnodenum = nodenum;
        if (pnp_bios_get_dev_node(&nodenum, PNPMODE_DYNAMIC, node))
            break;
        seq_printf(m, "%02x\t%08x\t%02x:%02x:%02x\t%04x\n", node->handle, node->eisa_id,
                   node->type_code[0], node->type_code[1], node->type_code[2], node->flags);
        if (nodenum <= thisnodenum) {
            printk(KERN_ERR "%s Node number 0x%x is out of sequence following node 0x%x. "
                            "Aborting.\n",
                   "PnPBIOS: proc_read_devices:", (unsigned int)nodenum,
                   (unsigned int)thisnodenum);
            break;
        }
    }
    kfree(node);
    return 0;
}

// A node file's data: the node number, 0x100 for the boot configuration.
int node_show(struct seq_file *m, void *v)
{
    unsigned long data = (unsigned long)m->private_;
    u8 nodenum = (u8)data;
    int boot = (int)(data >> 8);
    struct pnp_bios_node *node = pnpbios_alloc_node();
    if (!node)
        return -ENOMEM;
    int ret = 0;
    if (pnp_bios_get_dev_node(&nodenum, (char)boot, node) || !pnpbios_node_fits(node))
        ret = -EIO;
    else
        seq_write(m, node->data, node->size - sizeof(*node));
    kfree(node);
    return ret;
}

ssize_t node_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
    unsigned long data = (unsigned long)PDE_DATA(file_inode(file));
    u8 nodenum = (u8)data;
    int boot = (int)(data >> 8);
    struct pnp_bios_node *node = pnpbios_alloc_node();
    if (!node)
        return -ENOMEM;
    ssize_t ret = (ssize_t)count;
    if (pnp_bios_get_dev_node(&nodenum, (char)boot, node) || !pnpbios_node_fits(node)) {
        ret = -EIO;
    } else if (count != node->size - sizeof(*node)) {
        ret = -EINVAL;
    } else if (copy_from_user(node->data, buf, count)) {
        ret = -EFAULT;
    } else if (pnp_bios_set_dev_node((u8)data, (char)boot, node)) {
        ret = -EINVAL;
    }
    kfree(node);
    return ret;
}

template <int (*Show)(struct seq_file *, void *)>
int open_show(struct inode *inode, struct file *file)
{
    return single_open(file, Show, PDE_DATA(inode));
}

template <int (*Show)(struct seq_file *, void *)>
constexpr struct file_operations show_fops()
{
    struct file_operations f = {};
    f.open = open_show<Show>;
    f.read = seq_read;
    f.llseek = seq_lseek;
    f.release = single_release;
    return f;
}

constexpr struct file_operations node_fops_make()
{
    struct file_operations f = show_fops<node_show>();
    f.write = node_write;
    return f;
}

constexpr struct file_operations config_info_fops = show_fops<config_info_show>();
constexpr struct file_operations escd_info_fops = show_fops<escd_info_show>();
constexpr struct file_operations escd_fops = show_fops<escd_show>();
constexpr struct file_operations legacy_fops = show_fops<legacy_show>();
constexpr struct file_operations devices_fops = show_fops<devices_show>();
constexpr struct file_operations node_fops = node_fops_make();

} // namespace

extern "C" {

int pnpbios_interface_attach_device(struct pnp_bios_node *node)
{
    char name[3];
    snprintf(name, sizeof(name), "%02x", node->handle);
    if (!proc_pnp)
        return -EIO;
    if (!pnpbios_dont_use_current_config)
        proc_create_data(name, 0644, proc_pnp, &node_fops, (void *)(unsigned long)node->handle);
    if (!proc_pnp_boot)
        return -EIO;
    if (proc_create_data(name, 0644, proc_pnp_boot, &node_fops,
                         (void *)(unsigned long)(node->handle + 0x100)))
        return 0;
    return -EIO;
}

int pnpbios_proc_init(void)
{
    proc_pnp = proc_mkdir("bus/pnp", nullptr);
    if (!proc_pnp)
        return -EIO;
    proc_pnp_boot = proc_mkdir("boot", proc_pnp);
    if (!proc_pnp_boot)
        return -EIO;
    proc_create_data("devices", 0, proc_pnp, &devices_fops, nullptr);
    proc_create_data("configuration_info", 0, proc_pnp, &config_info_fops, nullptr);
    proc_create_data("escd_info", 0, proc_pnp, &escd_info_fops, nullptr);
    proc_create_data("escd", S_IRUSR, proc_pnp, &escd_fops, nullptr);
    proc_create_data("legacy_device_resources", 0, proc_pnp, &legacy_fops, nullptr);
    return 0;
}

void pnpbios_proc_exit(void)
{
    proc_remove(proc_pnp);
    proc_pnp = nullptr;
    proc_pnp_boot = nullptr;
}

} // extern "C"
