// PM QoS: constraint lists aggregated into one target value, the three
// system classes with their misc devices, the CPU latency helpers for the
// idle code and the frequency limits of the frequency core.
#include <tovra/pm_qos.h>
#include <tovra/miscdevice.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/kdev_t.h>
#include <tovra/libfs.h>
#include <tovra/uaccess.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/time.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/module.h>
#include <trace/events/power.h>

extern "C" {

// Guards every constraint list, the device lists included.
DEFINE_SPINLOCK(pm_qos_lock);

struct pm_qos_object {
    struct pm_qos_constraints *constraints;
    struct miscdevice pm_qos_power_miscdev;
    const char *name;
};

static void __pm_qos_update_request(struct pm_qos_request *req, s32 new_value);

}

namespace {

BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);

struct pm_qos_constraints cpu_dma_constraints = {
    .list = PLIST_HEAD_INIT(cpu_dma_constraints.list),
    .target_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    .default_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    .type = PM_QOS_MIN,
    .notifiers = &cpu_dma_lat_notifier,
};

struct pm_qos_constraints network_lat_constraints = {
    .list = PLIST_HEAD_INIT(network_lat_constraints.list),
    .target_value = PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
    .default_value = PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
    .type = PM_QOS_MIN,
    .notifiers = &network_lat_notifier,
};

struct pm_qos_constraints network_tput_constraints = {
    .list = PLIST_HEAD_INIT(network_tput_constraints.list),
    .target_value = PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    .default_value = PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    .type = PM_QOS_MAX,
    .notifiers = &network_throughput_notifier,
};

struct pm_qos_object null_pm_qos;
struct pm_qos_object cpu_dma_pm_qos = {
    .constraints = &cpu_dma_constraints, .pm_qos_power_miscdev = {}, .name = "cpu_dma_latency",
};
struct pm_qos_object network_lat_pm_qos = {
    .constraints = &network_lat_constraints, .pm_qos_power_miscdev = {}, .name = "network_latency",
};
struct pm_qos_object network_throughput_pm_qos = {
    .constraints = &network_tput_constraints, .pm_qos_power_miscdev = {},
    .name = "network_throughput",
};

} // namespace

extern "C" {

extern struct pm_qos_object *const pm_qos_array[PM_QOS_NUM_CLASSES] = {
    &null_pm_qos, &cpu_dma_pm_qos, &network_lat_pm_qos, &network_throughput_pm_qos,
};

} // extern "C"

namespace {

bool valid_class(int c) { return c > PM_QOS_RESERVED && c < PM_QOS_NUM_CLASSES; }

// Caller holds pm_qos_lock.
s32 pm_qos_get_value(const struct pm_qos_constraints *c)
{
    if (plist_head_empty(&c->list))
        return c->default_value;
    switch (c->type) {
    case PM_QOS_MIN:
        return plist_first(&c->list)->prio;
    case PM_QOS_MAX:
        return plist_last(&c->list)->prio;
    default:
        WARN(1, "Unknown PM QoS type in %s\n", __func__);
        return PM_QOS_DEFAULT_VALUE;
    }
}

s32 flags_effective(const struct pm_qos_flags *pqf)
{
    s32 v = 0;
    const struct pm_qos_flags_request *r;
    list_for_each_entry(r, &pqf->list, node)
        v |= r->flags;
    return v;
}

// A timed request's time is up: back to the class's default, as an update.
void pm_qos_work_fn(struct work_struct *work)
{
    auto *req = container_of(to_delayed_work(work), struct pm_qos_request, work);
    __pm_qos_update_request(req, PM_QOS_DEFAULT_VALUE);
}

void pm_qos_apply(struct pm_qos_request *req, enum pm_qos_req_action action, s32 value)
{
    pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, action,
                         value);
}

} // namespace

extern "C" {

static void __pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
    trace_pm_qos_update_request(req->pm_qos_class, new_value);
    if (new_value != req->node.prio)
        pm_qos_apply(req, PM_QOS_UPDATE_REQ, new_value);
}

s32 pm_qos_read_value(struct pm_qos_constraints *c)
{
    return READ_ONCE(c->target_value);
}

int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node,
                         enum pm_qos_req_action action, int value)
{
    s32 prev, curr;
    {
        spin_guard g(&pm_qos_lock);
        prev = pm_qos_get_value(c);
        int new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
        switch (action) {
        case PM_QOS_REMOVE_REQ:
            plist_del(node, &c->list);
            break;
        case PM_QOS_UPDATE_REQ:
            plist_del(node, &c->list);
            [[fallthrough]];
        case PM_QOS_ADD_REQ:
            plist_node_init(node, new_value);
            plist_add(node, &c->list);
            break;
        }
        curr = pm_qos_get_value(c);
        WRITE_ONCE(c->target_value, curr);
    }
    trace_pm_qos_update_target(action, prev, curr);
    if (prev == curr)
        return 0;
    if (c->notifiers)
        blocking_notifier_call_chain(c->notifiers, (unsigned long)curr, nullptr);
    return 1;
}

bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req,
                         enum pm_qos_req_action action, s32 val)
{
    spin_guard g(&pm_qos_lock);
    s32 prev = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
    switch (action) {
    case PM_QOS_REMOVE_REQ:
        list_del(&req->node);
        pqf->effective_flags = flags_effective(pqf);
        break;
    case PM_QOS_UPDATE_REQ:
        list_del(&req->node);
        pqf->effective_flags = flags_effective(pqf);
        [[fallthrough]];
    case PM_QOS_ADD_REQ:
        req->flags = val;
        INIT_LIST_HEAD(&req->node);
        list_add_tail(&req->node, &pqf->list);
        pqf->effective_flags |= val;
        break;
    }
    s32 curr = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
    trace_pm_qos_update_flags(action, prev, curr);
    return prev != curr;
}

int pm_qos_request(int pm_qos_class)
{
    if (!valid_class(pm_qos_class))
        return PM_QOS_DEFAULT_VALUE;
    return pm_qos_read_value(pm_qos_array[pm_qos_class]->constraints);
}

int pm_qos_request_active(struct pm_qos_request *req)
{
    return req->pm_qos_class != 0;
}

void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value)
{
    if (!req)
        return;
    if (pm_qos_request_active(req)) {
        WARN(1, "pm_qos_add_request() called for already added request\n");
        return;
    }
    // An unknown class would index past the table.
    if (WARN_ON(!valid_class(pm_qos_class)))
        return;
    req->pm_qos_class = pm_qos_class;
    INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
    trace_pm_qos_add_request(pm_qos_class, value);
    pm_qos_apply(req, PM_QOS_ADD_REQ, value);
}

void pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
    if (!req)
        return;
    if (!pm_qos_request_active(req)) {
        WARN(1, "pm_qos_update_request() called for unknown object\n");
        return;
    }
    cancel_delayed_work_sync(&req->work);
    __pm_qos_update_request(req, new_value);
}

void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value,
                                   unsigned long timeout_us)
{
    if (!req)
        return;
    if (WARN(!pm_qos_request_active(req), "%s called for unknown object.", __func__))
        return;
    cancel_delayed_work_sync(&req->work);
    if (new_value != req->node.prio)
        pm_qos_apply(req, PM_QOS_UPDATE_REQ, new_value);
    trace_pm_qos_update_request_timeout(req->pm_qos_class, new_value, timeout_us);
    schedule_delayed_work(&req->work, usecs_to_jiffies((unsigned int)timeout_us));
}

void pm_qos_remove_request(struct pm_qos_request *req)
{
    if (!req)
        return;
    if (!pm_qos_request_active(req)) {
        WARN(1, "pm_qos_remove_request() called for unknown object\n");
        return;
    }
    cancel_delayed_work_sync(&req->work);
    trace_pm_qos_remove_request(req->pm_qos_class, PM_QOS_DEFAULT_VALUE);
    pm_qos_apply(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
    memset(req, 0, sizeof(*req));
}

int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier)
{
    if (!valid_class(pm_qos_class))
        return -EINVAL;
    return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers,
                                            notifier);
}

int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier)
{
    if (!valid_class(pm_qos_class))
        return -EINVAL;
    return blocking_notifier_chain_unregister(
        pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}

s32 cpu_latency_qos_limit(void)
{
    return pm_qos_read_value(&cpu_dma_constraints);
}

bool cpu_latency_qos_request_active(struct pm_qos_request *req)
{
    return pm_qos_request_active(req);
}

void cpu_latency_qos_add_request(struct pm_qos_request *req, s32 value)
{
    pm_qos_add_request(req, PM_QOS_CPU_DMA_LATENCY, value);
}

void cpu_latency_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
    pm_qos_update_request(req, new_value);
}

void cpu_latency_qos_remove_request(struct pm_qos_request *req)
{
    pm_qos_remove_request(req);
}

// Frequency limits.

void freq_constraints_init(struct freq_constraints *qos)
{
    struct pm_qos_constraints *c = &qos->min_freq;
    plist_head_init(&c->list);
    c->target_value = FREQ_QOS_MIN_DEFAULT_VALUE;
    c->default_value = FREQ_QOS_MIN_DEFAULT_VALUE;
    c->type = PM_QOS_MAX;
    c->notifiers = &qos->min_freq_notifiers;
    BLOCKING_INIT_NOTIFIER_HEAD(c->notifiers);

    c = &qos->max_freq;
    plist_head_init(&c->list);
    c->target_value = FREQ_QOS_MAX_DEFAULT_VALUE;
    c->default_value = FREQ_QOS_MAX_DEFAULT_VALUE;
    c->type = PM_QOS_MIN;
    c->notifiers = &qos->max_freq_notifiers;
    BLOCKING_INIT_NOTIFIER_HEAD(c->notifiers);
}

static struct pm_qos_constraints *freq_list(struct freq_constraints *qos,
                                            enum freq_qos_req_type type)
{
    switch (type) {
    case FREQ_QOS_MIN:
        return &qos->min_freq;
    case FREQ_QOS_MAX:
        return &qos->max_freq;
    }
    return nullptr;
}

s32 freq_qos_read_value(struct freq_constraints *qos, enum freq_qos_req_type type)
{
    if (!qos)
        return type == FREQ_QOS_MAX ? FREQ_QOS_MAX_DEFAULT_VALUE : FREQ_QOS_MIN_DEFAULT_VALUE;
    struct pm_qos_constraints *c = freq_list(qos, type);
    return c ? pm_qos_read_value(c) : 0;
}

int freq_qos_add_request(struct freq_constraints *qos, struct freq_qos_request *req,
                         enum freq_qos_req_type type, s32 value)
{
    if (!qos || !req || value < 0 || !freq_list(qos, type))
        return -EINVAL;
    if (WARN(freq_qos_request_active(req), "%s() called for active request\n", __func__))
        return -EINVAL;
    req->qos = qos;
    req->type = type;
    return pm_qos_update_target(freq_list(qos, type), &req->pnode, PM_QOS_ADD_REQ, value);
}

int freq_qos_update_request(struct freq_qos_request *req, s32 new_value)
{
    if (!req || new_value < 0)
        return -EINVAL;
    if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", __func__))
        return -EINVAL;
    if (req->pnode.prio == new_value)
        return 0;
    return pm_qos_update_target(freq_list(req->qos, req->type), &req->pnode,
                                PM_QOS_UPDATE_REQ, new_value);
}

int freq_qos_remove_request(struct freq_qos_request *req)
{
    if (!req)
        return -EINVAL;
    if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", __func__))
        return -EINVAL;
    int ret = pm_qos_update_target(freq_list(req->qos, req->type), &req->pnode,
                                   PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
    req->qos = nullptr;
    req->type = (enum freq_qos_req_type)0;
    return ret;
}

int freq_qos_add_notifier(struct freq_constraints *qos, enum freq_qos_req_type type,
                          struct notifier_block *notifier)
{
    if (!qos || !notifier || !freq_list(qos, type))
        return -EINVAL;
    return blocking_notifier_chain_register(freq_list(qos, type)->notifiers, notifier);
}

int freq_qos_remove_notifier(struct freq_constraints *qos, enum freq_qos_req_type type,
                             struct notifier_block *notifier)
{
    if (!qos || !notifier || !freq_list(qos, type))
        return -EINVAL;
    return blocking_notifier_chain_unregister(freq_list(qos, type)->notifiers, notifier);
}

// The misc devices: one request per open file.

static int find_pm_qos_object_by_minor(int minor)
{
    for (int c = PM_QOS_CPU_DMA_LATENCY; c < PM_QOS_NUM_CLASSES; c++)
        if (pm_qos_array[c]->pm_qos_power_miscdev.this_device &&
            minor == pm_qos_array[c]->pm_qos_power_miscdev.minor)
            return c;
    return -1;
}

static int pm_qos_power_open(struct inode *inode, struct file *filp)
{
    int c = find_pm_qos_object_by_minor((int)MINOR(inode->i_rdev));
    if (c < 0)
        return -EPERM;
    auto *req = (struct pm_qos_request *)kzalloc(sizeof(struct pm_qos_request), GFP_KERNEL);
    if (!req)
        return -ENOMEM;
    pm_qos_add_request(req, c, PM_QOS_DEFAULT_VALUE);
    filp->private_data = req;
    return 0;
}

static int pm_qos_power_release(struct inode *, struct file *filp)
{
    auto *req = (struct pm_qos_request *)filp->private_data;
    pm_qos_remove_request(req);
    kfree(req);
    return 0;
}

static ssize_t pm_qos_power_read(struct file *filp, user_ptr<char> buf, size_t count,
                                 loff_t *f_pos)
{
    auto *req = (struct pm_qos_request *)filp->private_data;
    if (!req || !pm_qos_request_active(req))
        return -EINVAL;
    s32 value;
    {
        spin_guard g(&pm_qos_lock);
        value = pm_qos_get_value(pm_qos_array[req->pm_qos_class]->constraints);
    }
    return simple_read_from_buffer(buf, count, f_pos, &value, sizeof(s32));
}

static ssize_t pm_qos_power_write(struct file *filp, user_ptr<const char> buf, size_t count,
                                  loff_t *)
{
    s32 value;
    // Four bytes are a raw value on purpose, even when they spell text.
    if (count == sizeof(s32)) {
        if (copy_from_user(&value, buf, sizeof(s32)))
            return -EFAULT;
    } else {
        char text[16];
        if (count == 0 || count >= sizeof(text))
            return -EINVAL;
        if (copy_from_user(text, buf, count))
            return -EFAULT;
        text[count] = '\0';
        if (int err = kstrtoint(text, 16, &value); err < 0)
            return err;
    }
    pm_qos_update_request((struct pm_qos_request *)filp->private_data, value);
    return (ssize_t)count;
}

static const struct file_operations pm_qos_power_fops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = pm_qos_power_read,
    .write = pm_qos_power_write,
    .open = pm_qos_power_open,
    .release = pm_qos_power_release,
};

static int __init pm_qos_power_init(void)
{
    for (int c = PM_QOS_CPU_DMA_LATENCY; c < PM_QOS_NUM_CLASSES; c++) {
        struct pm_qos_object *o = pm_qos_array[c];
        o->pm_qos_power_miscdev.minor = MISC_DYNAMIC_MINOR;
        o->pm_qos_power_miscdev.name = o->name;
        o->pm_qos_power_miscdev.fops = &pm_qos_power_fops;
        if (int ret = misc_register(&o->pm_qos_power_miscdev); ret < 0) {
            pr_err("pm_qos_param: %s setup failed\n", o->name);
            return ret;
        }
    }
    return 0;
}
late_initcall(pm_qos_power_init);

}
