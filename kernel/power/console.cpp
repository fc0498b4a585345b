// The virtual-console switch around system sleep: the console moves to the
// last virtual console, and kernel messages with it, unless every driver
// that registered says its device survives sleep without one.
#include <tovra/suspend.h>
#include <tovra/console.h>
#include <tovra/vt_kern.h>
#include <tovra/tty.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/export.h>

namespace {

constexpr int SUSPEND_CONSOLE = MAX_NR_CONSOLES - 1;

struct pm_vt_switch {
    struct list_head head;
    struct device *dev;
    bool required;
};

LIST_HEAD(pm_vt_switch_list);

} // namespace

extern "C" {

DEFINE_MUTEX(vt_switch_mutex);
int orig_fgconsole, orig_kmsg;

} // extern "C"

namespace {

bool pm_vt_switch(void)
{
    mutex_guard g(&vt_switch_mutex);
    if (list_empty(&pm_vt_switch_list) || !console_suspend_enabled)
        return true;
    struct pm_vt_switch *entry;
    list_for_each_entry(entry, &pm_vt_switch_list, head)
        if (entry->required)
            return true;
    return false;
}

} // namespace

extern "C" {

void pm_vt_switch_required(struct device *dev, bool required)
{
    mutex_guard g(&vt_switch_mutex);
    struct pm_vt_switch *entry;
    list_for_each_entry(entry, &pm_vt_switch_list, head) {
        if (entry->dev == dev) {
            entry->required = required;
            return;
        }
    }
    entry = (struct pm_vt_switch *)kmalloc(sizeof(*entry), GFP_KERNEL);
    if (!entry)
        return;
    entry->required = required;
    entry->dev = dev;
    list_add(&entry->head, &pm_vt_switch_list);
}
EXPORT_SYMBOL(pm_vt_switch_required);

void pm_vt_switch_unregister(struct device *dev)
{
    mutex_guard g(&vt_switch_mutex);
    struct pm_vt_switch *entry, *tmp;
    list_for_each_entry_safe(entry, tmp, &pm_vt_switch_list, head) {
        if (entry->dev == dev) {
            list_del(&entry->head);
            kfree(entry);
            break;
        }
    }
}
EXPORT_SYMBOL(pm_vt_switch_unregister);

int pm_prepare_console(void)
{
    if (!pm_vt_switch())
        return 0;
    orig_fgconsole = vt_move_to_console(SUSPEND_CONSOLE, 1);
    if (orig_fgconsole < 0)
        return 1;
    orig_kmsg = vt_kmsg_redirect(SUSPEND_CONSOLE);
    return 0;
}

void pm_restore_console(void)
{
    if (!pm_vt_switch())
        return;
    if (orig_fgconsole >= 0) {
        vt_move_to_console((unsigned int)orig_fgconsole, 0);
        vt_kmsg_redirect(orig_kmsg);
    }
}

} // extern "C"
