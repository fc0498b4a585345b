// The power-capping class: control types and their trees of power zones
// as devices of the class "powercap", and the files that turn sysfs reads
// and writes into the driver's operations.
#include <tovra/powercap.h>
#include <tovra/device.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>

namespace {

// Guards powercap_cntrl_list.
DEFINE_MUTEX(powercap_cntrl_list_lock);
// The registered control types. An address found here is what makes a caller's pointer acceptable.
LIST_HEAD(powercap_cntrl_list);

// One set of files for all zones, filled once at init. Zones store pointers into it, so the
// entries must stay valid for as long as a zone exists.
struct powercap_constraint_attr constraint_attrs[POWERCAP_CONSTRAINTS_MAX];

// Holds for devices with a parent. A control type's device has none, and the code shared by both
// kinds uses that to tell them apart.
struct powercap_zone *to_zone(struct device *dev)
{
    return container_of(dev, struct powercap_zone, dev);
}

struct powercap_control_type *to_control_type(struct device *dev)
{
    return container_of(dev, struct powercap_control_type, dev);
}

// ---- zone files ----

#define zone_show(name)                                                                    \
    ssize_t name##_show(struct device *dev, struct device_attribute *, char *buf)          \
    {                                                                                      \
        struct powercap_zone *zone = to_zone(dev);                                         \
        u64 value;                                                                         \
        if (!zone->ops->get_##name || zone->ops->get_##name(zone, &value))                 \
            return -EINVAL;                                                                \
        return sprintf(buf, "%lld\n", (long long)value);                                   \
    }

// The macro pastes the name into both the function and the callback, so energy_uj gives
// energy_uj_show, which calls get_energy_uj. A missing callback and a failing one both read as
// -EINVAL, and value is used only after success.
zone_show(max_energy_range_uj)
zone_show(energy_uj)
zone_show(power_uw)
zone_show(max_power_range_uw)

ssize_t energy_uj_store(struct device *dev, struct device_attribute *, const char *buf,
                        size_t count)
{
    // Writing can do nothing but reset the counter, so 0 is the single number accepted.
    struct powercap_zone *zone = to_zone(dev);
    unsigned long long value;
    // "5" parses but is not zero and "abc" does not parse; both end in -EINVAL before the driver
    // is asked.
    if (kstrtoull(buf, 10, &value) || value)
        return -EINVAL;
    if (!zone->ops->reset_energy_uj || zone->ops->reset_energy_uj(zone))
        return -EINVAL;
    // Reports the whole write as consumed.
    return (ssize_t)count;
}

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", to_zone(dev)->name);
}

struct device_attribute dev_attr_name = __ATTR(name, 0444, name_show, nullptr);
struct device_attribute dev_attr_max_energy_range_uj = __ATTR_RO(max_energy_range_uj);
struct device_attribute dev_attr_energy_uj = __ATTR(energy_uj, 0644, energy_uj_show,
                                                    energy_uj_store);
// Same file name as the one above, without a store. A zone gets one of the two, depending on
// whether it can reset its counter.
struct device_attribute dev_attr_energy_uj_ro = __ATTR(energy_uj, 0444, energy_uj_show, nullptr);
struct device_attribute dev_attr_power_uw = __ATTR_RO(power_uw);
struct device_attribute dev_attr_max_power_range_uw = __ATTR_RO(max_power_range_uw);

// ---- constraint files ----

// The constraint a file's name stands for, checked against the zone.
int constraint_of(struct powercap_zone *zone, struct device_attribute *attr,
                  struct powercap_zone_constraint **pconst)
{
    // Zones share the attributes, so the file's name is the only thing that carries the constraint
    // number: "constraint_1_power_limit_uw" gives 1. The names made in create_constraint_attribute
    // must keep this form.
    int id;
    if (sscanf(attr->attr.name, "constraint_%d_", &id) != 1)
        return -EINVAL;
    // Names exist up to POWERCAP_CONSTRAINTS_MAX, but this zone may have fewer constraints, and
    // its array is no longer than its count.
    if (id < 0 || id >= zone->const_id_cnt)
        return -EINVAL;
    *pconst = &zone->constraints[id];
    if (!(*pconst)->ops)
        return -ENODATA;
    return id;
}

// The op parameter names the callback. Its error code is not passed on: a missing or failing one
// gives -ENODATA, while a bad id gives the error of constraint_of.
#define constraint_show(name, op)                                                          \
    ssize_t show_constraint_##name(struct device *dev, struct device_attribute *attr,      \
                                   char *buf)                                              \
    {                                                                                      \
        struct powercap_zone *zone = to_zone(dev);                                         \
        struct powercap_zone_constraint *pconst;                                           \
        int id = constraint_of(zone, attr, &pconst);                                       \
        if (id < 0)                                                                        \
            return id;                                                                     \
        u64 value;                                                                         \
        if (!pconst->ops->op || pconst->ops->op(zone, id, &value))                         \
            return -ENODATA;                                                               \
        return sprintf(buf, "%lld\n", (long long)value);                                   \
    }

// Parses before it looks up the constraint, so bad text gives -EINVAL and does not reach the
// driver. A value the driver refuses gives -ENODATA, whatever code the driver returned.
#define constraint_store(name, op)                                                         \
    ssize_t store_constraint_##name(struct device *dev, struct device_attribute *attr,     \
                                    const char *buf, size_t count)                         \
    {                                                                                      \
        struct powercap_zone *zone = to_zone(dev);                                         \
        struct powercap_zone_constraint *pconst;                                           \
        unsigned long long value;                                                          \
        if (kstrtoull(buf, 10, &value))                                                    \
            return -EINVAL;                                                                \
        int id = constraint_of(zone, attr, &pconst);                                       \
        if (id < 0)                                                                        \
            return id;                                                                     \
        if (!pconst->ops->op || pconst->ops->op(zone, id, value))                          \
            return -ENODATA;                                                               \
        return (ssize_t)count;                                                             \
    }

// The limit and the window can be read and written; the ranges below them can only be read.
constraint_show(power_limit_uw, get_power_limit_uw)
constraint_store(power_limit_uw, set_power_limit_uw)
constraint_show(time_window_us, get_time_window_us)
constraint_store(time_window_us, set_time_window_us)
constraint_show(max_power_uw, get_max_power_uw)
constraint_show(min_power_uw, get_min_power_uw)
constraint_show(max_time_window_us, get_max_time_window_us)
constraint_show(min_time_window_us, get_min_time_window_us)

ssize_t show_constraint_name(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct powercap_zone *zone = to_zone(dev);
    struct powercap_zone_constraint *pconst;
    int id = constraint_of(zone, attr, &pconst);
    if (id < 0)
        return id;
    // The callback is optional and may also return null for a constraint without a name.
    const char *name = pconst->ops->get_name ? pconst->ops->get_name(zone, id) : nullptr;
    if (!name)
        return -ENODATA;
    // snprintf returns the length the full text would have had, so a cut is seen by comparing it
    // with the buffer size. The file must report what was really written: "long_term" gives 10
    // with its newline, and a cut name gives the limit less one and loses the newline.
    return snprintf(buf, POWERCAP_CONSTRAINT_NAME_LEN, "%s\n", name) >=
                   POWERCAP_CONSTRAINT_NAME_LEN
               ? POWERCAP_CONSTRAINT_NAME_LEN - 1
               : (ssize_t)strlen(buf);
}

// Works on a half-filled table too: names not yet made are null, which kfree accepts. Clearing
// each pointer makes a second call harmless.
void free_constraint_attributes()
{
    for (auto &c : constraint_attrs) {
        struct device_attribute *all[] = { &c.power_limit_attr,     &c.time_window_attr,
                                           &c.max_power_attr,       &c.min_power_attr,
                                           &c.max_time_window_attr, &c.min_time_window_attr,
                                           &c.name_attr };
        for (struct device_attribute *a : all) {
            kfree((void *)a->attr.name);
            a->attr.name = nullptr;
        }
    }
}

// Builds one shared file. Id 1 and "max_power_uw" give "constraint_1_max_power_uw", a heap string
// owned by the table. The mode and callbacks are set only once the name exists.
int create_constraint_attribute(int id, const char *name, umode_t mode,
                                struct device_attribute *dev_attr,
                                ssize_t (*show)(struct device *, struct device_attribute *, char *),
                                ssize_t (*store)(struct device *, struct device_attribute *,
                                                 const char *, size_t))
{
    dev_attr->attr.name = kasprintf(GFP_KERNEL, "constraint_%d_%s", id, name);
    if (!dev_attr->attr.name)
        return -ENOMEM;
    dev_attr->attr.mode = mode;
    dev_attr->show = show;
    dev_attr->store = store;
    return 0;
}

// The chain of || stops at the first failure, and the files made so far, including those of lower
// ids, are then freed together.
int seed_constraint_attributes()
{
    for (int i = 0; i < POWERCAP_CONSTRAINTS_MAX; i++) {
        struct powercap_constraint_attr &c = constraint_attrs[i];
        if (create_constraint_attribute(i, "power_limit_uw", 0644, &c.power_limit_attr,
                                        show_constraint_power_limit_uw,
                                        store_constraint_power_limit_uw) ||
            create_constraint_attribute(i, "time_window_us", 0644, &c.time_window_attr,
                                        show_constraint_time_window_us,
                                        store_constraint_time_window_us) ||
            create_constraint_attribute(i, "name", 0444, &c.name_attr, show_constraint_name,
                                        nullptr) ||
            create_constraint_attribute(i, "max_power_uw", 0444, &c.max_power_attr,
                                        show_constraint_max_power_uw, nullptr) ||
            create_constraint_attribute(i, "min_power_uw", 0444, &c.min_power_attr,
                                        show_constraint_min_power_uw, nullptr) ||
            create_constraint_attribute(i, "max_time_window_us", 0444, &c.max_time_window_attr,
                                        show_constraint_max_time_window_us, nullptr) ||
            create_constraint_attribute(i, "min_time_window_us", 0444, &c.min_time_window_attr,
                                        show_constraint_min_time_window_us, nullptr)) {
            free_constraint_attributes();
            return -ENOMEM;
        }
    }
    return 0;
}

// The constraint files of a zone, appended at *count.
int create_constraints(struct powercap_zone *zone, int nr_constraints,
                       const struct powercap_zone_constraint_ops *const_ops)
{
    // Checked even when nr_constraints is 0, so a zone cannot be registered without the four basic
    // callbacks.
    if (!zone || !const_ops || !const_ops->get_power_limit_uw || !const_ops->set_power_limit_uw ||
        !const_ops->get_time_window_us || !const_ops->set_time_window_us)
        return -EINVAL;
    // Goes on from where the common files ended, so create_power_zone_common_attributes has to run
    // first. The caller must have made room for seven entries per constraint.
    int count = zone->zone_attr_count;
    for (int i = 0; i < nr_constraints; i++) {
        struct powercap_zone_constraint *pconst = &zone->constraints[i];
        struct powercap_constraint_attr &c = constraint_attrs[i];
        // constraint_of takes a constraint without ops as absent, so this is what brings it to
        // life.
        pconst->ops = const_ops;
        pconst->id = i;
        pconst->power_zone = zone;
        zone->zone_dev_attrs[count++] = &c.power_limit_attr.attr;
        zone->zone_dev_attrs[count++] = &c.time_window_attr.attr;
        // Optional files are listed only when their callback exists, so a zone shows no file that
        // could do nothing but fail.
        if (const_ops->get_name)
            zone->zone_dev_attrs[count++] = &c.name_attr.attr;
        if (const_ops->get_max_power_uw)
            zone->zone_dev_attrs[count++] = &c.max_power_attr.attr;
        if (const_ops->get_min_power_uw)
            zone->zone_dev_attrs[count++] = &c.min_power_attr.attr;
        if (const_ops->get_max_time_window_us)
            zone->zone_dev_attrs[count++] = &c.max_time_window_attr.attr;
        if (const_ops->get_min_time_window_us)
            zone->zone_dev_attrs[count++] = &c.min_time_window_attr.attr;
    }
    zone->zone_attr_count = count;
    return 0;
}

// Compares addresses and does not look into the argument, so any pointer may be passed. The lock
// is released on return, so the caller has to keep the type registered while it uses the answer.
bool control_type_valid(void *control_type)
{
    mutex_guard g(&powercap_cntrl_list_lock);
    struct powercap_control_type *pos;
    list_for_each_entry(pos, &powercap_cntrl_list, node)
        if (pos == control_type)
            return true;
    return false;
}

// Starts the list at 0 and adds at most five files, the number powercap_register_zone reckons
// with. A sixth file here needs a larger array there.
void create_power_zone_common_attributes(struct powercap_zone *zone)
{
    int count = 0;
    zone->zone_dev_attrs[count++] = &dev_attr_name.attr;
    if (zone->ops->get_max_energy_range_uj)
        zone->zone_dev_attrs[count++] = &dev_attr_max_energy_range_uj.attr;
    // Picks the writable file only if the driver can reset, so that a write to the other is
    // refused by its mode.
    if (zone->ops->get_energy_uj)
        zone->zone_dev_attrs[count++] = zone->ops->reset_energy_uj ? &dev_attr_energy_uj.attr
                                                                   : &dev_attr_energy_uj_ro.attr;
    if (zone->ops->get_power_uw)
        zone->zone_dev_attrs[count++] = &dev_attr_power_uw.attr;
    if (zone->ops->get_max_power_range_uw)
        zone->zone_dev_attrs[count++] = &dev_attr_max_power_range_uw.attr;
    zone->zone_attr_count = count;
}

// ---- "enabled", on every device of the class ----

ssize_t enabled_show(struct device *dev, struct device_attribute *, char *buf)
{
    // Stays true if there is no get_enable, so something without a switch reads as enabled. If the
    // callback fails the file shows 0.
    bool mode = true;
    if (dev->parent) {
        struct powercap_zone *zone = to_zone(dev);
        if (zone->ops->get_enable && zone->ops->get_enable(zone, &mode))
            mode = false;
    } else {
        struct powercap_control_type *ct = to_control_type(dev);
        // ops can be null here, because a control type allocated by the class may be registered
        // without any.
        if (ct->ops && ct->ops->get_enable && ct->ops->get_enable(ct, &mode))
            mode = false;
    }
    return sprintf(buf, "%d\n", mode);
}

ssize_t enabled_store(struct device *dev, struct device_attribute *, const char *buf,
                      size_t len)
{
    bool mode;
    // Text that strtobool does not know is refused before the driver's switch is touched.
    if (strtobool(buf, &mode))
        return -EINVAL;
    if (dev->parent) {
        struct powercap_zone *zone = to_zone(dev);
        // A missing switch and one that fails give the same -ENOSYS.
        if (!zone->ops->set_enable || zone->ops->set_enable(zone, mode))
            return -ENOSYS;
    } else {
        struct powercap_control_type *ct = to_control_type(dev);
        if (!ct->ops || !ct->ops->set_enable || ct->ops->set_enable(ct, mode))
            return -ENOSYS;
    }
    return (ssize_t)len;
}

struct device_attribute dev_attr_enabled = __ATTR_RW(enabled);

// Attached through the class, so that zones and control types both get the file; the parent test
// in the callbacks sorts them out.
struct attribute *powercap_attrs[] = {
    &dev_attr_enabled.attr,
    nullptr,
};
ATTRIBUTE_GROUPS(powercap);

// The owner's release may free the object: nothing of it is read after.
void powercap_release(struct device *dev)
{
    // Runs when the last reference to the device goes, which can be long after unregistration. The
    // parent pointer is copied first because the zone may be gone by the time it is needed.
    if (struct device *parent = dev->parent) {
        struct powercap_zone *zone = to_zone(dev);
        auto *ct = (struct powercap_control_type *)zone->control_type_inst;
        // Copied ahead, since ops->release may overwrite or free the zone.
        bool allocated = zone->allocated;
        {
            // The guard's block ends before the callback runs, so the driver is not called with
            // the lock held. The lock covers the id allocators of the type's whole tree.
            mutex_guard g(&ct->lock);
            idr_remove(zone->parent_idr, zone->id);
        }
        // What the class allocated goes first, while the zone's pointers can still be read.
        idr_destroy(&zone->idr);
        kfree(zone->name);
        kfree(zone->zone_dev_attrs);
        kfree(zone->constraints);
        // For a zone the class allocated, this callback must not free the zone itself, as that
        // follows right after.
        if (zone->ops->release)
            zone->ops->release(zone);
        if (allocated)
            kfree(zone);
        // Taken at registration: the parent's id allocator and the control
        // type's lock were used above.
        put_device(parent);
    } else {
        // Each zone holds a reference up to its type, so the type's release runs after those of
        // its zones and nobody needs the lock any more.
        struct powercap_control_type *ct = to_control_type(dev);
        bool allocated = ct->allocated;
        idr_destroy(&ct->idr);
        mutex_destroy(&ct->lock);
        if (ct->ops && ct->ops->release)
            ct->ops->release(ct);
        if (allocated)
            kfree(ct);
    }
}

// Gives each device of the class the enabled file and powercap_release, so neither register
// function sets them.
struct class_ powercap_class = {
    .name = "powercap",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_groups = powercap_groups,
    .dev_kobj = nullptr,
    .dev_uevent = nullptr,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = powercap_release,
    .suspend = nullptr,
    .resume = nullptr,
    .ns_type = nullptr,
    .namespace_ = nullptr,
    .pm = nullptr,
    .p = nullptr,
};

} // namespace

extern "C" {

// Checks the arguments, takes an id from the parent, builds the file list and registers the
// device, in that order. It returns the zone or an error pointer, never null, so callers must test
// with IS_ERR.
struct powercap_zone *powercap_register_zone(
    struct powercap_zone *power_zone, struct powercap_control_type *control_type,
    const char *name, struct powercap_zone *parent, const struct powercap_zone_ops *ops,
    int nr_constraints, const struct powercap_zone_constraint_ops *const_ops)
{
    // The list search comes last because it takes a lock, and until it succeeds control_type is
    // not dereferenced. const_ops is checked later, in create_constraints.
    if (!name || !control_type || !ops || nr_constraints < 0 ||
        nr_constraints > POWERCAP_CONSTRAINTS_MAX || (!ops->get_energy_uj && !ops->get_power_uw) ||
        !control_type_valid(control_type))
        return (struct powercap_zone *)ERR_PTR(-EINVAL);

    if (power_zone) {
        // The class does not free a caller's zone, so the release callback is the owner's only
        // sign that the memory may be used again.
        if (!ops->release)
            return (struct powercap_zone *)ERR_PTR(-EINVAL);
        // Wipes whatever was there, so a zone must not be registered again before its release has
        // run.
        memset(power_zone, 0, sizeof(*power_zone));
    } else {
        power_zone = (struct powercap_zone *)kzalloc(sizeof(*power_zone), GFP_KERNEL);
        if (!power_zone)
            return (struct powercap_zone *)ERR_PTR(-ENOMEM);
        power_zone->allocated = true;
    }
    power_zone->ops = ops;
    power_zone->control_type_inst = control_type;
    // Ids are counted per parent, so zones under different parents can share a number. A top zone
    // takes its id from the control type, a nested one from its parent zone.
    if (!parent) {
        power_zone->dev.parent = &control_type->dev;
        power_zone->parent_idr = &control_type->idr;
    } else {
        power_zone->dev.parent = &parent->dev;
        power_zone->parent_idr = &parent->idr;
    }
    power_zone->dev.class_ = &powercap_class;

    int result;
    int nr_attrs;
    // Held until the device is registered, so the id, the name made from it and the zone count
    // change together.
    mutex_lock(&control_type->lock);
    // Ids start at 0. The null pointer is enough because the allocator is used for numbers alone,
    // not for lookup.
    result = idr_alloc(power_zone->parent_idr, nullptr, 0, 0, GFP_KERNEL);
    if (result < 0)
        goto err_idr_alloc;
    power_zone->id = result;
    idr_init(&power_zone->idr);
    // Preset for the allocations below, which jump out without setting a code of their own.
    result = -ENOMEM;
    power_zone->name = kstrdup(name, GFP_KERNEL);
    if (!power_zone->name)
        goto err_name_alloc;
    // The id is printed in hexadecimal: under "ktest-pc" id 1 gives "ktest-pc:1" and id 10 gives
    // "ktest-pc:a".
    if (dev_set_name(&power_zone->dev, "%s:%x", dev_name(power_zone->dev.parent),
                     power_zone->id))
        goto err_dev_name;
    // At least one entry is asked for, so a zone without constraints takes the same path as the
    // others.
    power_zone->constraints = (struct powercap_zone_constraint *)kzalloc(
        sizeof(struct powercap_zone_constraint) * (size_t)(nr_constraints ? nr_constraints : 1),
        GFP_KERNEL);
    if (!power_zone->constraints)
        goto err_const_alloc;
    // Five zone files, seven per constraint, the end.
    nr_attrs = nr_constraints * 7 + 5 + 1;
    // Two constraints give 2 * 7 + 5 + 1 = 20 slots, the most such a zone can fill with the end
    // mark.
    power_zone->zone_dev_attrs =
        (struct attribute **)kzalloc(sizeof(void *) * (size_t)nr_attrs, GFP_KERNEL);
    if (!power_zone->zone_dev_attrs)
        goto err_attr_alloc;
    create_power_zone_common_attributes(power_zone);
    result = create_constraints(power_zone, nr_constraints, const_ops);
    if (result)
        goto err_dev_ret;
    // Set before the device appears, because its files can be read at once and constraint_of
    // checks against this count.
    power_zone->const_id_cnt = nr_constraints;
    power_zone->zone_dev_attrs[power_zone->zone_attr_count] = nullptr;
    // The group and its list live inside the zone, so they last as long as the device that points
    // to them.
    power_zone->dev_zone_attr_group.attrs = power_zone->zone_dev_attrs;
    power_zone->dev_attr_groups[0] = &power_zone->dev_zone_attr_group;
    power_zone->dev_attr_groups[1] = nullptr;
    power_zone->dev.groups = power_zone->dev_attr_groups;
    // The zone's release uses its parent (the id allocator, the control
    // type's lock), which the device core lets go at unregistration: a
    // zone held longer must keep it, up to the control type.
    get_device(power_zone->dev.parent);
    // From here on the device owns the cleanup, and the labels at the end must no longer be used.
    result = device_register(&power_zone->dev);
    if (result) {
        // The device's release undoes the rest once its last reference goes.
        mutex_unlock(&control_type->lock);
        // The lock has to be dropped before this, because powercap_release takes it to return the
        // id. A caller's release callback runs on this path, but not on the goto paths.
        put_device(&power_zone->dev);
        return (struct powercap_zone *)ERR_PTR(result);
    }
    // Counted only after success, so a failed registration does not block the type's
    // unregistration.
    control_type->nr_zones++;
    mutex_unlock(&control_type->lock);
    return power_zone;

// Undoes the steps in reverse, each label falling through to the next. A new allocation above
// needs its own label at the matching place.
err_dev_ret:
    kfree(power_zone->zone_dev_attrs);
err_attr_alloc:
    kfree(power_zone->constraints);
err_const_alloc:
    // The device was not initialised yet, so put_device cannot be used and the name from
    // dev_set_name is freed by hand.
    kfree(power_zone->dev.kobj.name);
    power_zone->dev.kobj.name = nullptr;
err_dev_name:
    kfree(power_zone->name);
err_name_alloc:
    // Returned while the lock is still held, so the next zone can get the same number.
    idr_remove(power_zone->parent_idr, power_zone->id);
    idr_destroy(&power_zone->idr);
err_idr_alloc:
    if (power_zone->allocated)
        kfree(power_zone);
    mutex_unlock(&control_type->lock);
    return (struct powercap_zone *)ERR_PTR(result);
}

int powercap_unregister_zone(struct powercap_control_type *control_type,
                             struct powercap_zone *power_zone)
{
    if (!power_zone || !control_type)
        return -EINVAL;
    {
        // The count goes down before the release, so a zone someone still holds does not stop the
        // type from being unregistered. The block ends first because the release may take this
        // lock in the next call.
        mutex_guard g(&control_type->lock);
        control_type->nr_zones--;
    }
    // May free the zone, so nothing of it can be touched afterwards.
    device_unregister(&power_zone->dev);
    return 0;
}

struct powercap_control_type *powercap_register_control_type(
    struct powercap_control_type *control_type, const char *name,
    const struct powercap_control_type_ops *ops)
{
    if (!name)
        return (struct powercap_control_type *)ERR_PTR(-EINVAL);
    if (control_type) {
        // A caller's object needs a release, as with zones. One allocated here may have null ops,
        // which is why users of ct->ops test it.
        if (!ops || !ops->release)
            return (struct powercap_control_type *)ERR_PTR(-EINVAL);
        memset(control_type, 0, sizeof(*control_type));
    } else {
        control_type = (struct powercap_control_type *)kzalloc(sizeof(*control_type), GFP_KERNEL);
        if (!control_type)
            return (struct powercap_control_type *)ERR_PTR(-ENOMEM);
        control_type->allocated = true;
    }
    // The lock and the allocator must be ready before device_register, since a failure there leads
    // to powercap_release, which destroys both.
    mutex_init(&control_type->lock);
    control_type->ops = ops;
    INIT_LIST_HEAD(&control_type->node);
    control_type->dev.class_ = &powercap_class;
    idr_init(&control_type->idr);
    // The device is not initialised yet, so the object is freed directly and the owner's release
    // is not called.
    if (dev_set_name(&control_type->dev, "%s", name)) {
        if (control_type->allocated)
            kfree(control_type);
        return (struct powercap_control_type *)ERR_PTR(-ENOMEM);
    }
    int result = device_register(&control_type->dev);
    if (result) {
        // The release (the class's) frees an allocated object.
        put_device(&control_type->dev);
        return (struct powercap_control_type *)ERR_PTR(result);
    }
    // Listed last, so zones cannot be added to a type whose device is not registered yet.
    mutex_guard g(&powercap_cntrl_list_lock);
    list_add_tail(&control_type->node, &powercap_cntrl_list);
    return control_type;
}

// Refuses with -ENODEV for an unknown type and with -EINVAL while zones are registered. The list
// lock is held throughout, so of two calls for one type the second no longer finds it.
int powercap_unregister_control_type(struct powercap_control_type *control_type)
{
    // Membership first: an unknown pointer is never dereferenced.
    mutex_guard g(&powercap_cntrl_list_lock);
    struct powercap_control_type *pos;
    bool found = false;
    list_for_each_entry(pos, &powercap_cntrl_list, node) {
        if (pos == control_type) {
            found = true;
            break;
        }
    }
    if (!found)
        return -ENODEV;
    {
        // This inner block ends before the device goes, because the release destroys the very lock
        // it holds.
        mutex_guard z(&control_type->lock);
        if (control_type->nr_zones) {
            dev_err(&control_type->dev, "Zones of this type still not freed\n");
            return -EINVAL;
        }
    }
    // Off the list first: once the object may be freed, a search must not reach it.
    list_del(&control_type->node);
    device_unregister(&control_type->dev);
    return 0;
}

} // extern "C"

// The constraint files are made before the class exists, so that the first zone registered finds
// them complete.
static int __init powercap_init(void)
{
    int result = seed_constraint_attributes();
    if (result)
        return result;
    return class_register(&powercap_class);
}
device_initcall(powercap_init);
