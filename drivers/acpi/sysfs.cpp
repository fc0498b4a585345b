// /sys/firmware/acpi: the firmware's tables, the interrupt counters of
// every GPE and fixed event with their switches, the hot-plug switch and
// the preferred power-management profile.
#define MODULE_PARAM_PREFIX "acpi."
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <acpi/acpi_system.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/kobject.h>
#include <tovra/kstrtox.h>
#include <tovra/libfs.h>
#include <tovra/list.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include "sysfs_internal.h"

// Spelled in hex so that param_get_acpica_version can print the digits as they stand here with %x,
// without the 0x.
#define ACPI_CA_VERSION 0x20131218

// counter_set gets here while it holds counter_set_lock, so a second writer to a GPE or fixed
// event waits at the lock for as long as the first is held at this point.
pause_point_of<u32> counter_set_status_pause;

extern "C" {

// --- Tables ----------------------------------------------------------------

struct acpi_table_attr {
    // Embedded, not pointed to, so that acpi_table_show can get from the bin_attribute sysfs hands
    // it back to this structure with container_of.
    struct bin_attribute attr;
    // The four signature characters, then the instance number where one is needed, as in "SSDT2".
    // Eight bytes leave room for three digits and the terminator. sysfs uses this buffer as the
    // file name, so it must live as long as the file.
    char name[8];
    // Counts from 1 among tables of the same signature, and is the instance acpi_table_show asks
    // the table manager for.
    int instance;
    struct list_head node;
};

// Holds the start-up tables and those loaded later alike, so numbering runs on across both
// directories: after SSDT1 and SSDT2 in "tables", the next one loaded appears as "dynamic/SSDT3".
LIST_HEAD(acpi_table_attr_list);
static struct kobject *tables_kobj;
// Parent of the files for tables loaded at run time. acpi_sysfs_table_handler uses it unchecked,
// so it must exist before that handler is installed.
struct kobject *dynamic_tables_kobj;

// No table pointer is kept between reads: each call looks the table up by signature and instance,
// maps it, copies the wanted part and unmaps it. A table that can no longer be found gives
// -ENODEV.
static ssize_t acpi_table_show(struct file *, struct kobject *, struct bin_attribute *bin_attr,
                               char *buf, loff_t offset, size_t count)
{
    auto *table_attr = container_of(bin_attr, struct acpi_table_attr, attr);
    char sig[ACPI_NAME_SIZE] = {};
    // Undoes the substitution made in acpi_table_attr_init: "NULL" there replaces a signature
    // whose first byte is zero, so the lookup gets zero bytes and not the letters.
    if (strncmp(table_attr->name, "NULL", 4) != 0)
        memcpy(sig, table_attr->name, ACPI_NAME_SIZE);
    struct acpi_table_header *table;
    acpi_size len = 0;
    if (ACPI_FAILURE(acpi_get_table_with_size(sig, (u32)table_attr->instance, &table, &len)))
        return -ENODEV;
    // Clips the request to the table: with a length of 100, a read of 16 bytes at offset 96
    // returns 4, and one at offset 100 returns 0, which ends the file.
    ssize_t r = memory_read_from_buffer(buf, count, &offset, table, table->length);
    acpi_os_unmap_memory(table, len);
    return r;
}

// Picks the instance number and file name and fills in the attribute. It only reads
// acpi_table_attr_list; the caller adds the entry once the file exists.
static void acpi_table_attr_init(struct acpi_table_attr *table_attr,
                                 struct acpi_table_header *table_header)
{
    // Signatures are four bytes with no terminator, so one more byte is needed before sig can be
    // printed with %s.
    char sig[ACPI_NAME_SIZE + 1];
    if (table_header->signature[0])
        memcpy(sig, table_header->signature, ACPI_NAME_SIZE);
    else
        memcpy(sig, "NULL", ACPI_NAME_SIZE);
    sig[ACPI_NAME_SIZE] = '\0';
    // Finds the highest instance already listed under this signature and takes the next. With none
    // listed the loop leaves 0 and the table becomes instance 1.
    table_attr->instance = 0;
    struct acpi_table_attr *a;
    list_for_each_entry(a, &acpi_table_attr_list, node)
        if (!memcmp(a->name, sig, ACPI_NAME_SIZE) && a->instance > table_attr->instance)
            table_attr->instance = a->instance;
    table_attr->instance++;

    bool numbered = table_attr->instance > 1;
    // A first table gets a bare name only if the table manager knows no second one yet. Two SSDTs
    // present at start-up become "SSDT1" and "SSDT2", while a lone one stays "SSDT" even if
    // "SSDT2" is loaded later.
    if (table_attr->instance == 1) {
        // The lookup needs the signature as the header has it; sig may hold the "NULL" substitute.
        char real[ACPI_NAME_SIZE];
        memcpy(real, table_header->signature, ACPI_NAME_SIZE);
        struct acpi_table_header *second;
        acpi_size len = 0;
        if (ACPI_SUCCESS(acpi_get_table_with_size(real, 2, &second, &len))) {
            // Only the existence of a second table matters, so its mapping is dropped at once.
            acpi_os_unmap_memory(second, len);
            numbered = true;
        }
    }
    if (numbered)
        snprintf(table_attr->name, sizeof(table_attr->name), "%s%d", sig, table_attr->instance);
    else
        snprintf(table_attr->name, sizeof(table_attr->name), "%s", sig);
    table_attr->attr.size = table_header->length;
    table_attr->attr.read = acpi_table_show;
    table_attr->attr.attr.name = table_attr->name;
    table_attr->attr.attr.mode = 0400;
}

// Called by the kit for a table loaded or unloaded at run time.
acpi_status acpi_sysfs_table_handler(u32 event, void *table, void *)
{
    switch (event) {
    // Event 0 adds a file under the dynamic directory; event 1 is accepted without touching the
    // files or the list.
    case 0: {
        auto *table_attr = (struct acpi_table_attr *)kzalloc(sizeof(struct acpi_table_attr), GFP_KERNEL);
        if (!table_attr)
            return AE_NO_MEMORY;
        acpi_table_attr_init(table_attr, (struct acpi_table_header *)table);
        if (sysfs_create_bin_file(dynamic_tables_kobj, &table_attr->attr)) {
            kfree(table_attr);
            return AE_ERROR;
        }
        // Listed only after the file was made, so a table that failed does not use up an instance
        // number.
        list_add_tail(&table_attr->node, &acpi_table_attr_list);
        return AE_OK;
    }
    case 1:
        return AE_OK;
    default:
        return AE_BAD_PARAMETER;
    }
}

// Makes the two directories, then one file for each table the manager can return, and installs the
// run-time handler last, when the directory and the list it relies on are in place.
static int acpi_tables_sysfs_init(void)
{
    tables_kobj = kobject_create_and_add("tables", acpi_kobj);
    if (!tables_kobj)
        return -ENOMEM;
    dynamic_tables_kobj = kobject_create_and_add("dynamic", tables_kobj);
    if (!dynamic_tables_kobj) {
        kobject_put(tables_kobj);
        return -ENOMEM;
    }
    for (u32 i = 0;; i++) {
        struct acpi_table_header *header;
        acpi_status st = acpi_get_table_by_index(i, &header);
        // This status marks the first index past the end of the table list and ends the loop. Any
        // other failure concerns one table, which is skipped.
        if (st == AE_BAD_PARAMETER)
            break;
        if (ACPI_FAILURE(st))
            continue;
        auto *table_attr = (struct acpi_table_attr *)kzalloc(sizeof(struct acpi_table_attr), GFP_KERNEL);
        if (!table_attr) {
            acpi_os_unmap_memory(header, header->length);
            return -ENOMEM;
        }
        acpi_table_attr_init(table_attr, header);
        // The name and length have been copied into table_attr and acpi_table_show maps the table
        // for itself, so this mapping is not needed past here.
        acpi_os_unmap_memory(header, header->length);
        int ret = sysfs_create_bin_file(tables_kobj, &table_attr->attr);
        if (ret) {
            kfree(table_attr);
            return ret;
        }
        list_add_tail(&table_attr->node, &acpi_table_attr_list);
    }
    // kobject_create_and_add sends no event itself. Announcing the directories after the loop
    // means a listener finds the files already there.
    kobject_uevent(tables_kobj, KOBJ_ADD);
    kobject_uevent(dynamic_tables_kobj, KOBJ_ADD);
    if (ACPI_FAILURE(acpi_install_table_handler(acpi_sysfs_table_handler, nullptr)))
        return -EINVAL;
    return 0;
}

// --- Interrupt counters ----------------------------------------------------

struct event_counter {
    u32 count;
    u32 flags;
};

// Kept outside the array so that GPEs are totalled even while all_counters is null; counter_show
// copies it into the "gpe_all" slot.
u32 acpi_gpe_count;
// One slot per GPE, then the fixed events, then the four totals. With 16 GPEs and 5 fixed events,
// slot 16 is "ff_pmtimer", 21 "gpe_all", 22 "sci", 23 "sci_not" and 24 "error".
struct event_counter *all_counters;
u32 num_gpes;
u32 num_counters;
struct attribute **all_attrs;
// Runs parallel to all_counters: the same index names the file and its count, which is how
// counter_show and counter_set find their slot.
struct kobj_attribute *counter_attrs;
struct attribute_group interrupt_stats_attr_group = {
    .name = "interrupts",
    .is_visible = nullptr,
    .attrs = nullptr,
    .bin_attrs = nullptr,
};

// Offsets of the totals behind the last fixed event. Their order must match the last four strings
// of names in acpi_irq_stats_init.
#define COUNT_GPE 0
#define COUNT_SCI 1
#define COUNT_SCI_NOT 2
#define COUNT_ERROR 3

// Also serves as the error path of acpi_irq_stats_init, so it copes with arrays that were never
// allocated and with GPE names not yet filled in, which are null from kcalloc.
static void delete_gpe_attr_array(void)
{
    // The pointer is cleared before the free because gpe_count and fixed_event_count test it on
    // entry and skip the array when it is null.
    struct event_counter *tmp = all_counters;
    all_counters = nullptr;
    kfree(tmp);
    if (counter_attrs) {
        // Stops at num_gpes because the names behind the GPEs are string constants, which must not
        // go to kfree.
        for (u32 i = 0; i < num_gpes; i++)
            kfree(counter_attrs[i].attr.name);
        kfree(counter_attrs);
        counter_attrs = nullptr;
    }
    kfree(all_attrs);
    all_attrs = nullptr;
}

static void gpe_count(u32 gpe_number)
{
    acpi_gpe_count++;
    if (!all_counters)
        return;
    // A number outside the known GPEs would land in a fixed event's slot or beyond the array, so
    // it is counted under "error" instead.
    if (gpe_number < num_gpes)
        all_counters[gpe_number].count++;
    else
        all_counters[num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_ERROR].count++;
}

static void fixed_event_count(u32 event_number)
{
    if (!all_counters)
        return;
    if (event_number < ACPI_NUM_FIXED_EVENTS)
        all_counters[num_gpes + event_number].count++;
    else
        all_counters[num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_ERROR].count++;
}

// Sorts each event by type into the GPE or fixed-event counters; other types are ignored.
void acpi_global_event_handler(u32 event_type, acpi_handle, u32 event_number, void *)
{
    if (event_type == ACPI_EVENT_TYPE_GPE)
        gpe_count(event_number);
    else if (event_type == ACPI_EVENT_TYPE_FIXED)
        fixed_event_count(event_number);
}

// Sets *handle for GPEs only, and leaves both outputs alone for the totals, for which it returns
// 0. Callers therefore initialise both before the call.
static int get_status(u32 index, acpi_event_status *status, acpi_handle *handle)
{
    if (index < num_gpes) {
        acpi_status st = acpi_get_gpe_device(index, handle);
        if (ACPI_FAILURE(st)) {
            pr_err("ACPI Exception: 0x%x, Invalid GPE 0x%x\n", st, index);
            return -ENODEV;
        }
        st = acpi_get_gpe_status(*handle, index, status);
        return ACPI_FAILURE(st) ? -ENODEV : 0;
    }
    if (index < num_gpes + ACPI_NUM_FIXED_EVENTS) {
        acpi_status st = acpi_get_event_status(index - num_gpes, status);
        return ACPI_FAILURE(st) ? -ENODEV : 0;
    }
    return 0;
}

static ssize_t counter_show(struct kobject *, struct kobj_attribute *attr, char *buf)
{
    // All the files share this function; the attribute's position in counter_attrs tells which one
    // is being read.
    u32 index = (u32)(attr - counter_attrs);
    // These three totals are gathered elsewhere, so they are copied in on every read before the
    // requested slot is printed.
    all_counters[num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_GPE].count = acpi_gpe_count;
    all_counters[num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_SCI].count = acpi_irq_handled;
    all_counters[num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_SCI_NOT].count = acpi_irq_not_handled;
    // The count is padded to eight columns and the state follows after three spaces: a count of 3
    // on an enabled GPE reads "       3   enabled".
    int size = sprintf(buf, "%8d", (int)all_counters[index].count);
    // Only GPEs and fixed events have a status.
    if (index >= num_gpes + ACPI_NUM_FIXED_EVENTS)
        return size + sprintf(buf + size, "\n");
    acpi_event_status status = 0;
    acpi_handle handle = nullptr;
    int r = get_status(index, &status, &handle);
    if (r)
        return r;
    // The order decides the word shown: without a handler the other flags are not looked at, and
    // an event that is both enabled and wake-enabled reads "enabled".
    if (!(status & ACPI_EVENT_FLAG_HAS_HANDLER))
        size += sprintf(buf + size, "   invalid");
    else if (status & ACPI_EVENT_FLAG_ENABLED)
        size += sprintf(buf + size, "   enabled");
    else if (status & ACPI_EVENT_FLAG_WAKE_ENABLED)
        size += sprintf(buf + size, "   wake_enabled");
    else
        size += sprintf(buf + size, "   disabled");
    return size + sprintf(buf + size, "\n");
}

// Each command is chosen by the status read just before it: two writers
// that both saw a GPE off would both enable it, and the kit counts each
// enable as a reference that one "disable" no longer takes back.
static DEFINE_MUTEX(counter_set_lock);

static ssize_t counter_set(struct kobject *, struct kobj_attribute *attr, const char *buf,
                           size_t size)
{
    u32 index = (u32)(attr - counter_attrs);
    // Any text written to "sci" resets every counter. The three separate totals must be cleared
    // too, or the next counter_show would copy the old values back.
    if (index == num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_SCI) {
        for (u32 i = 0; i < num_counters; i++)
            all_counters[i].count = 0;
        acpi_gpe_count = 0;
        acpi_irq_handled = 0;
        acpi_irq_not_handled = 0;
        return (ssize_t)size;
    }
    if (index >= num_gpes + ACPI_NUM_FIXED_EVENTS) {
        // "gpe_all", "sci_not", "error": whatever number leads the text.
        all_counters[index].count = (u32)simple_strtoul(buf, nullptr, 0);
        return (ssize_t)size;
    }
    mutex_guard g(&counter_set_lock);
    acpi_event_status status = 0;
    acpi_handle handle = nullptr;
    int r = get_status(index, &status, &handle);
    if (r)
        return r;
    counter_set_status_pause.reached(index);
    // Without a handler every write is refused, a plain number included.
    if (!(status & ACPI_EVENT_FLAG_HAS_HANDLER)) {
        pr_warn("ACPI: Can not change Invalid GPE/Fixed Event status\n");
        return -EINVAL;
    }
    bool gpe = index < num_gpes;
    // Fixed events are numbered from 0 by the kit, so the GPE slots are taken off: with 16 GPEs,
    // index 18 is fixed event 2.
    u32 event = gpe ? index : index - num_gpes;
    acpi_status st = AE_OK;
    // The match is exact and includes the newline that echo adds. A command that does not fit the
    // current state, such as "enable" on an enabled event, drops through to the number branch,
    // where kstrtoul rejects it and the writer gets -EINVAL.
    if (!strcmp(buf, "disable\n") && (status & ACPI_EVENT_FLAG_ENABLED)) {
        st = gpe ? acpi_disable_gpe(handle, event) : acpi_disable_event(event, ACPI_NOT_ISR);
    } else if (!strcmp(buf, "enable\n") && !(status & ACPI_EVENT_FLAG_ENABLED)) {
        st = gpe ? acpi_enable_gpe(handle, event) : acpi_enable_event(event, ACPI_NOT_ISR);
    } else if (!strcmp(buf, "clear\n") && (status & ACPI_EVENT_FLAG_SET)) {
        st = gpe ? acpi_clear_gpe(handle, event) : acpi_clear_event(event);
    } else {
        unsigned long tmp;
        // Base 0 accepts decimal, octal and hex, and kstrtoul allows one trailing newline:
        // "0x10\n" sets the count to 16.
        if (kstrtoul(buf, 0, &tmp))
            return -EINVAL;
        all_counters[index].count = (u32)tmp;
    }
    if (ACPI_FAILURE(st))
        return -EINVAL;
    return (ssize_t)size;
}

void acpi_irq_stats_init(void)
{
    // A non-null array means the counters are already set up. After a failure
    // delete_gpe_attr_array has cleared it, so a later call can try again.
    if (all_counters)
        return;
    num_gpes = acpi_current_gpe_count;
    num_counters = num_gpes + ACPI_NUM_FIXED_EVENTS + 4;
    // The extra slot stays null from kcalloc and ends the list that sysfs walks.
    all_attrs = (struct attribute **)kcalloc(num_counters + 1, sizeof(*all_attrs), GFP_KERNEL);
    if (!all_attrs)
        return;
    all_counters = (struct event_counter *)kcalloc(num_counters, sizeof(*all_counters),
                                                  GFP_KERNEL);
    if (!all_counters)
        goto fail;
    counter_attrs = (struct kobj_attribute *)kcalloc(num_counters, sizeof(*counter_attrs),
                                                    GFP_KERNEL);
    if (!counter_attrs)
        goto fail;
    for (u32 i = 0; i < num_counters; i++) {
        static const char *const names[] = { "ff_pmtimer", "ff_gbl_lock", "ff_pwr_btn",
                                             "ff_slp_btn", "ff_rt_clk", "gpe_all", "sci",
                                             "sci_not", "error" };
        char buffer[12];
        const char *name;
        if (i < num_gpes) {
            snprintf(buffer, sizeof(buffer), "gpe%02X", i);
            name = buffer;
        } else if (i - num_gpes < sizeof(names) / sizeof(names[0])) {
            name = names[i - num_gpes];
        } else {
            snprintf(buffer, sizeof(buffer), "bug%02X", i);
            name = buffer;
        }
        // Only the GPE names are allocated; the rest are constants.
        if (i < num_gpes) {
            // buffer is reused on the next pass, so each GPE name, such as "gpe0A" for index 10,
            // needs its own copy that lives as long as its file.
            name = kstrdup(name, GFP_KERNEL);
            if (!name)
                goto fail;
        }
        counter_attrs[i].attr.name = name;
        counter_attrs[i].attr.mode = 0644;
        counter_attrs[i].show = counter_show;
        counter_attrs[i].store = counter_set;
        all_attrs[i] = &counter_attrs[i].attr;
    }
    interrupt_stats_attr_group.attrs = all_attrs;
    if (!acpi_kobj || sysfs_create_group(acpi_kobj, &interrupt_stats_attr_group))
        goto fail;
    // Last: once installed, the handler counts from interrupts on any CPU
    // into the arrays, which a later failure would free under it.
    if (acpi_install_global_event_handler(acpi_global_event_handler, nullptr) == AE_OK)
        return;
    // The files must go before the arrays their handlers index.
    sysfs_remove_group(acpi_kobj, &interrupt_stats_attr_group);
fail:
    delete_gpe_attr_array();
}

void interrupt_stats_exit(void)
{
    // Removing the files first keeps counter_show and counter_set from being entered once
    // counter_attrs and all_counters are freed.
    sysfs_remove_group(acpi_kobj, &interrupt_stats_attr_group);
    delete_gpe_attr_array();
}

// --- Hot-plug switch, power profile, kit parameters ------------------------

bool acpi_force_hot_remove;
// Null until acpi_sysfs_init has made the directory; acpi_sysfs_add_hotplug_profile reports an
// error for profiles added before that.
struct kobject *hotplug_kobj;

static ssize_t force_remove_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", acpi_force_hot_remove);
}

static ssize_t force_remove_store(struct kobject *, struct kobj_attribute *, const char *buf,
                                  size_t size)
{
    bool val;
    if (strtobool(buf, &val) < 0)
        return -EINVAL;
    // The flag changes only under the device hot-plug lock, so code holding that lock sees one
    // value throughout.
    lock_device_hotplug();
    acpi_force_hot_remove = val;
    unlock_device_hotplug();
    return (ssize_t)size;
}

static struct kobj_attribute force_remove_attr = __ATTR(force_remove, 0644, force_remove_show,
                                                        force_remove_store);

static ssize_t pm_profile_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", acpi_gbl_FADT.preferred_profile);
}

// The macro forms the name pm_profile_show from its argument, so the function and the attribute
// must be renamed together.
static struct kobj_attribute pm_profile_attr = __ATTR_RO(pm_profile);

static int param_get_acpica_version(char *buffer, const struct kernel_param *)
{
    return sprintf(buffer, "%x", ACPI_CA_VERSION);
}

static const struct kernel_param_ops param_ops_acpica_version = {
    .flags = 0,
    .set = nullptr,
    .get = param_get_acpica_version,
    .free = nullptr,
};
// Only gives module_param_named a variable to refer to. The third argument selects
// param_ops_acpica_version, whose get function ignores this value and prints the macro.
static int acpica_version;
module_param_named(acpica_version, acpica_version, acpica_version, 0444);
module_param_named(aml_debug_output, acpi_gbl_enable_aml_debug_object, byte, 0644);

static ssize_t enabled_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    auto *hotplug = container_of(kobj, struct acpi_hotplug_profile, kobj);
    return sprintf(buf, "%d\n", hotplug->enabled);
}

static ssize_t enabled_store(struct kobject *kobj, struct kobj_attribute *, const char *buf,
                             size_t size)
{
    auto *hotplug = container_of(kobj, struct acpi_hotplug_profile, kobj);
    unsigned int val;
    // Only decimal 0 and 1 pass; "2" or "yes" gives -EINVAL and leaves the profile as it was.
    if (kstrtouint(buf, 10, &val) || val > 1)
        return -EINVAL;
    acpi_scan_hotplug_enabled(hotplug, val);
    return (ssize_t)size;
}

static struct kobj_attribute hotplug_enabled_attr = __ATTR(enabled, 0644, enabled_show, enabled_store);
static struct attribute *hotplug_profile_attrs[] = {&hotplug_enabled_attr.attr, nullptr};

// The profiles live in their scan handlers, which are never freed.
static void hotplug_profile_release(struct kobject *) {}

struct kobj_type acpi_hotplug_profile_ktype = {
    .release = hotplug_profile_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = hotplug_profile_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// Makes the directory called name under "hotplug", with its "enabled" file coming from the default
// attributes of acpi_hotplug_profile_ktype. A failure is only logged, as the caller gets no
// result.
void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name)
{
    if (hotplug_kobj) {
        if (!kobject_init_and_add(&hotplug->kobj, &acpi_hotplug_profile_ktype, hotplug_kobj,
                                  "%s", name)) {
            kobject_uevent(&hotplug->kobj, KOBJ_ADD);
            return;
        }
        // The name given to the directory that could not be made.
        kobject_put(&hotplug->kobj);
    }
    pr_err("ACPI: Unable to add hotplug profile '%s'\n", name);
}

// Needs acpi_kobj to exist. The tables come first, then the "hotplug" directory with its
// force_remove file, then pm_profile; the first error ends the sequence and is returned.
int acpi_sysfs_init(void)
{
    if (!acpi_kobj)
        return -ENOMEM;
    int result = acpi_tables_sysfs_init();
    if (result)
        return result;
    hotplug_kobj = kobject_create_and_add("hotplug", acpi_kobj);
    if (!hotplug_kobj)
        return -ENOMEM;
    result = sysfs_create_file(hotplug_kobj, &force_remove_attr.attr);
    if (result)
        return result;
    return sysfs_create_file(acpi_kobj, &pm_profile_attr.attr);
}

}  // extern "C"
