// What the input core publishes about its devices and handlers: the files
// of /proc/bus/input, the sysfs attributes of class "input" and the
// variables of the devices' hot-plug events with their module alias.
#define pr_fmt(fmt) "input: " fmt
#include <tovra/input.h>
#include <tovra/errno.h>
#include <tovra/fs_file.h>
#include <tovra/kobject.h>
#include <tovra/poll.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include "input_internal.h"

extern "C" {

struct proc_dir_entry *proc_bus_input_dir;

static int room(int size, int len)
{
    return len < size ? size - len : 0;
}

// Words from the highest down, leading zero words left out, "0" when empty.
// Returns the length the text needs, like snprintf.
int input_print_bitmap(char *buf, int buf_size, const unsigned long *bitmap, int max, int add_cr)
{
    int len = 0;
    bool skip_empty = true;
    for (int i = (int)BITS_TO_LONGS(max) - 1; i >= 0; i--) {
        if (skip_empty && !bitmap[i])
            continue;
        len += snprintf(buf + len, (size_t)room(buf_size, len), skip_empty ? "%lx" : " %lx",
                        bitmap[i]);
        skip_empty = false;
    }
    if (!len)
        len += snprintf(buf, (size_t)room(buf_size, len), "%d", 0);
    if (add_cr)
        len += snprintf(buf + len, (size_t)room(buf_size, len), "\n");
    return len;
}

static int input_print_modalias_bits(char *buf, int size, char name, const unsigned long *bm,
                                     unsigned int min_bit, unsigned int max_bit)
{
    int len = snprintf(buf, (size_t)room(size, 0), "%c", name);
    for (unsigned int i = min_bit; i < max_bit; i++)
        if (bm[BIT_WORD(i)] & BIT_MASK(i))
            len += snprintf(buf + len, (size_t)room(size, len), "%X,", i);
    return len;
}

int input_print_modalias(char *buf, int size, const struct input_dev *id, int add_cr)
{
    int len = snprintf(buf, (size_t)room(size, 0), "input:b%04Xv%04Xp%04Xe%04X-",
                       id->id.bustype, id->id.vendor, id->id.product, id->id.version);
    struct bits {
        char name;
        const unsigned long *bm;
        unsigned int min, max;
    };
    // Keys below 0x71 (the common keyboard keys) would only make the alias long.
    const bits lists[] = {
        { 'e', id->evbit, 0, EV_MAX },   { 'k', id->keybit, 0x71, KEY_MAX },
        { 'r', id->relbit, 0, REL_MAX }, { 'a', id->absbit, 0, ABS_MAX },
        { 'm', id->mscbit, 0, MSC_MAX }, { 'l', id->ledbit, 0, LED_MAX },
        { 's', id->sndbit, 0, SND_MAX }, { 'f', id->ffbit, 0, FF_MAX },
        { 'w', id->swbit, 0, SW_MAX },
    };
    for (const bits &b : lists)
        len += input_print_modalias_bits(len < size ? buf + len : buf + size, room(size, len),
                                         b.name, b.bm, b.min, b.max);
    if (add_cr)
        len += snprintf(len < size ? buf + len : buf + size, (size_t)room(size, len), "\n");
    return len;
}

// --- /proc/bus/input ---------------------------------------------------------------

struct input_seq_state {
    unsigned short pos;
    bool mutex_acquired;
    int input_devices_state;
};

static void *input_seq_start(struct seq_file *seq, loff_t *pos, struct list_head *list)
{
    auto *state = (struct input_seq_state *)seq->private_;
    int error = mutex_lock_interruptible(&input_mutex);
    if (error) {
        state->mutex_acquired = false;
        return ERR_PTR(error);
    }
    state->mutex_acquired = true;
    return seq_list_start(list, *pos);
}

static void input_seq_stop(struct seq_file *seq, void *)
{
    auto *state = (struct input_seq_state *)seq->private_;
    if (state->mutex_acquired)
        mutex_unlock(&input_mutex);
}

static void *input_devices_seq_start(struct seq_file *seq, loff_t *pos)
{
    return input_seq_start(seq, pos, &input_dev_list);
}

static void *input_devices_seq_next(struct seq_file *, void *v, loff_t *pos)
{
    return seq_list_next(v, &input_dev_list, pos);
}

static void input_seq_print_bitmap(struct seq_file *seq, const char *name,
                                   const unsigned long *bitmap, int max)
{
    char buf[BITS_TO_LONGS(KEY_CNT) * 9 + 2];
    input_print_bitmap(buf, sizeof(buf), bitmap, max, 0);
    seq_printf(seq, "B: %s=%s\n", name, buf);
}

static int input_devices_seq_show(struct seq_file *seq, void *v)
{
    struct input_dev *dev = container_of((struct list_head *)v, struct input_dev, node);
    char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
    seq_printf(seq, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype,
               dev->id.vendor, dev->id.product, dev->id.version);
    seq_printf(seq, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
    seq_printf(seq, "P: Phys=%s\n", dev->phys ? dev->phys : "");
    seq_printf(seq, "S: Sysfs=%s\n", path ? path : "");
    seq_printf(seq, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
    seq_puts(seq, "H: Handlers=");
    struct input_handle *handle;
    list_for_each_entry(handle, &dev->h_list, d_node)
        seq_printf(seq, "%s ", handle->name);
    seq_putc(seq, '\n');

    input_seq_print_bitmap(seq, "PROP", dev->propbit, INPUT_PROP_CNT);
    input_seq_print_bitmap(seq, "EV", dev->evbit, EV_CNT);
    struct cap {
        unsigned int type;
        const char *name;
        const unsigned long *bm;
        int cnt;
    };
    const cap caps[] = {
        { EV_KEY, "KEY", dev->keybit, KEY_CNT }, { EV_REL, "REL", dev->relbit, REL_CNT },
        { EV_ABS, "ABS", dev->absbit, ABS_CNT }, { EV_MSC, "MSC", dev->mscbit, MSC_CNT },
        { EV_LED, "LED", dev->ledbit, LED_CNT }, { EV_SND, "SND", dev->sndbit, SND_CNT },
        { EV_FF, "FF", dev->ffbit, FF_CNT },     { EV_SW, "SW", dev->swbit, SW_CNT },
    };
    for (const cap &c : caps)
        if (test_bit(c.type, dev->evbit))
            input_seq_print_bitmap(seq, c.name, c.bm, c.cnt);
    seq_putc(seq, '\n');
    kfree(path);
    return 0;
}

static const struct seq_operations input_devices_seq_ops = {
    .start = input_devices_seq_start,
    .stop = input_seq_stop,
    .next = input_devices_seq_next,
    .show = input_devices_seq_show,
};

static int input_proc_devices_open(struct inode *, struct file *file)
{
    return seq_open_private(file, &input_devices_seq_ops, sizeof(struct input_seq_state));
}

static unsigned int input_proc_devices_poll(struct file *file, poll_table *wait)
{
    auto *seq = (struct seq_file *)file->private_data;
    auto *state = (struct input_seq_state *)seq->private_;
    poll_wait(file, &input_devices_poll_wait, wait);
    if (state->input_devices_state != input_devices_state) {
        state->input_devices_state = input_devices_state;
        return POLLIN | POLLRDNORM;
    }
    return 0;
}

static const struct file_operations input_devices_fileops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = input_proc_devices_poll,
    .open = input_proc_devices_open,
    .release = seq_release_private,
};

static void *input_handlers_seq_start(struct seq_file *seq, loff_t *pos)
{
    auto *state = (struct input_seq_state *)seq->private_;
    state->pos = (unsigned short)*pos;
    return input_seq_start(seq, pos, &input_handler_list);
}

static void *input_handlers_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *state = (struct input_seq_state *)seq->private_;
    state->pos = (unsigned short)(*pos + 1);
    return seq_list_next(v, &input_handler_list, pos);
}

static int input_handlers_seq_show(struct seq_file *seq, void *v)
{
    struct input_handler *handler = container_of((struct list_head *)v, struct input_handler, node);
    auto *state = (struct input_seq_state *)seq->private_;
    seq_printf(seq, "N: Number=%u Name=%s", state->pos, handler->name);
    if (handler->filter)
        seq_puts(seq, " (filter)");
    if (handler->legacy_minors)
        seq_printf(seq, " Minor=%d", handler->minor);
    seq_putc(seq, '\n');
    return 0;
}

static const struct seq_operations input_handlers_seq_ops = {
    .start = input_handlers_seq_start,
    .stop = input_seq_stop,
    .next = input_handlers_seq_next,
    .show = input_handlers_seq_show,
};

static int input_proc_handlers_open(struct inode *, struct file *file)
{
    return seq_open_private(file, &input_handlers_seq_ops, sizeof(struct input_seq_state));
}

static const struct file_operations input_handlers_fileops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = input_proc_handlers_open,
    .release = seq_release_private,
};

int input_proc_init(void)
{
    proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
    if (!proc_bus_input_dir)
        return -ENOMEM;
    if (!proc_create("devices", 0, proc_bus_input_dir, &input_devices_fileops))
        goto fail;
    if (!proc_create("handlers", 0, proc_bus_input_dir, &input_handlers_fileops)) {
        remove_proc_entry("devices", proc_bus_input_dir);
        goto fail;
    }
    return 0;
fail:
    remove_proc_entry("bus/input", nullptr);
    return -ENOMEM;
}

void input_proc_exit(void)
{
    remove_proc_entry("devices", proc_bus_input_dir);
    remove_proc_entry("handlers", proc_bus_input_dir);
    remove_proc_entry("bus/input", nullptr);
}

// --- sysfs -------------------------------------------------------------------------

static ssize_t input_dev_show_text(char *buf, const char *text)
{
    return scnprintf(buf, PAGE_SIZE, "%s\n", text ? text : "");
}

static ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
    return input_dev_show_text(buf, to_input_dev(dev)->name);
}
static ssize_t phys_show(struct device *dev, struct device_attribute *, char *buf)
{
    return input_dev_show_text(buf, to_input_dev(dev)->phys);
}
static ssize_t uniq_show(struct device *dev, struct device_attribute *, char *buf)
{
    return input_dev_show_text(buf, to_input_dev(dev)->uniq);
}
static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
    int len = input_print_modalias(buf, PAGE_SIZE, to_input_dev(dev), 1);
    return len < (int)PAGE_SIZE ? len : (ssize_t)PAGE_SIZE;
}
static ssize_t properties_show(struct device *dev, struct device_attribute *, char *buf)
{
    int len = input_print_bitmap(buf, PAGE_SIZE, to_input_dev(dev)->propbit, INPUT_PROP_CNT, 1);
    return len < (int)PAGE_SIZE ? len : (ssize_t)PAGE_SIZE;
}
static DEVICE_ATTR_RO(name);
static DEVICE_ATTR_RO(phys);
static DEVICE_ATTR_RO(uniq);
static DEVICE_ATTR_RO(modalias);
static DEVICE_ATTR_RO(properties);

static struct attribute *input_dev_attrs[] = {
    &dev_attr_name.attr, &dev_attr_phys.attr, &dev_attr_uniq.attr,
    &dev_attr_modalias.attr, &dev_attr_properties.attr, nullptr,
};
static const struct attribute_group input_dev_attr_group = { .attrs = input_dev_attrs };

#define INPUT_DEV_ID_ATTR(field)                                                        \
    static ssize_t id_##field##_show(struct device *dev, struct device_attribute *, char *buf) \
    {                                                                                   \
        return scnprintf(buf, PAGE_SIZE, "%04x\n", to_input_dev(dev)->id.field);        \
    }                                                                                   \
    static struct device_attribute dev_attr_id_##field = {                              \
        .attr = { .name = #field, .mode = 0444 }, .show = id_##field##_show, .store = nullptr }

INPUT_DEV_ID_ATTR(bustype);
INPUT_DEV_ID_ATTR(vendor);
INPUT_DEV_ID_ATTR(product);
INPUT_DEV_ID_ATTR(version);

static struct attribute *input_dev_id_attrs[] = {
    &dev_attr_id_bustype.attr, &dev_attr_id_vendor.attr, &dev_attr_id_product.attr,
    &dev_attr_id_version.attr, nullptr,
};
static const struct attribute_group input_dev_id_attr_group = { .name = "id", .attrs = input_dev_id_attrs };

#define INPUT_DEV_CAP_ATTR(ev, bm)                                                      \
    static ssize_t cap_##bm##_show(struct device *dev, struct device_attribute *, char *buf) \
    {                                                                                   \
        int len = input_print_bitmap(buf, PAGE_SIZE, to_input_dev(dev)->bm##bit,        \
                                     ev##_CNT, 1);                                      \
        return len < (int)PAGE_SIZE ? len : (ssize_t)PAGE_SIZE;                         \
    }                                                                                   \
    static struct device_attribute dev_attr_cap_##bm = {                                \
        .attr = { .name = #bm, .mode = 0444 }, .show = cap_##bm##_show, .store = nullptr }

INPUT_DEV_CAP_ATTR(EV, ev);
INPUT_DEV_CAP_ATTR(KEY, key);
INPUT_DEV_CAP_ATTR(REL, rel);
INPUT_DEV_CAP_ATTR(ABS, abs);
INPUT_DEV_CAP_ATTR(MSC, msc);
INPUT_DEV_CAP_ATTR(LED, led);
INPUT_DEV_CAP_ATTR(SND, snd);
INPUT_DEV_CAP_ATTR(FF, ff);
INPUT_DEV_CAP_ATTR(SW, sw);

static struct attribute *input_dev_caps_attrs[] = {
    &dev_attr_cap_ev.attr, &dev_attr_cap_key.attr, &dev_attr_cap_rel.attr,
    &dev_attr_cap_abs.attr, &dev_attr_cap_msc.attr, &dev_attr_cap_led.attr,
    &dev_attr_cap_snd.attr, &dev_attr_cap_ff.attr, &dev_attr_cap_sw.attr, nullptr,
};
static const struct attribute_group input_dev_caps_attr_group = {
    .name = "capabilities", .attrs = input_dev_caps_attrs,
};

const struct attribute_group *input_dev_attr_groups[] = {
    &input_dev_attr_group, &input_dev_id_attr_group, &input_dev_caps_attr_group, nullptr,
};

// --- Hot-plug variables -------------------------------------------------------------

int input_dev_uevent(struct device *device, struct kobj_uevent_env *env)
{
    struct input_dev *dev = to_input_dev(device);
    int err = add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor,
                             dev->id.product, dev->id.version);
    if (!err && dev->name)
        err = add_uevent_var(env, "NAME=\"%s\"", dev->name);
    if (!err && dev->phys)
        err = add_uevent_var(env, "PHYS=\"%s\"", dev->phys);
    if (!err && dev->uniq)
        err = add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq);
    if (err)
        return err;

    // A text the environment buffer cannot hold cannot be a variable either.
    auto *buf = (char *)kmalloc(UEVENT_BUFFER_SIZE, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    struct cap {
        int type;           // -1: always
        const char *name;
        const unsigned long *bm;
        int cnt;
    };
    const cap caps[] = {
        { -1, "PROP", dev->propbit, INPUT_PROP_CNT }, { -1, "EV", dev->evbit, EV_CNT },
        { EV_KEY, "KEY", dev->keybit, KEY_CNT }, { EV_REL, "REL", dev->relbit, REL_CNT },
        { EV_ABS, "ABS", dev->absbit, ABS_CNT }, { EV_MSC, "MSC", dev->mscbit, MSC_CNT },
        { EV_LED, "LED", dev->ledbit, LED_CNT }, { EV_SND, "SND", dev->sndbit, SND_CNT },
        { EV_FF, "FF", dev->ffbit, FF_CNT },     { EV_SW, "SW", dev->swbit, SW_CNT },
    };
    for (const cap &c : caps) {
        if (c.type >= 0 && !test_bit(c.type, dev->evbit))
            continue;
        input_print_bitmap(buf, UEVENT_BUFFER_SIZE, c.bm, c.cnt, 0);
        err = add_uevent_var(env, "%s=%s", c.name, buf);
        if (err)
            goto out;
    }
    if (input_print_modalias(buf, UEVENT_BUFFER_SIZE, dev, 0) >= UEVENT_BUFFER_SIZE)
        err = -ENOMEM;
    else
        err = add_uevent_var(env, "MODALIAS=%s", buf);
out:
    kfree(buf);
    return err;
}

}
