// The console-driver registry: up to 16 drivers, which of them serves each
// console, moving consoles between drivers, and /sys/class/vtconsole.
#include "vt_internal.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/kstrtox.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {
struct con_driver registered_con_driver[MAX_NR_CON_DRIVER];
const struct consw *con_driver_map[MAX_NR_CONSOLES];
}

extern "C" {

struct class_ *vtconsole_class;

} // extern "C"

namespace {

struct con_driver *find_entry(const struct consw *csw)
{
    for (auto &d : registered_con_driver)
        if (d.con == csw)
            return &d;
    return nullptr;
}

// The entry registered without the MODULE flag: it takes consoles back.
struct con_driver *system_driver()
{
    for (auto &d : registered_con_driver)
        if (d.con && !(d.flag & CON_DRIVER_FLAG_MODULE))
            return &d;
    return nullptr;
}

ssize_t show_bind(struct device *dev, struct device_attribute *, char *buf)
{
    struct con_driver *con = (struct con_driver *)dev_get_drvdata(dev);
    console_lock();
    int bind = con_is_bound(con->con);
    console_unlock();
    return snprintf(buf, PAGE_SIZE, "%i\n", bind);
}

ssize_t show_name(struct device *dev, struct device_attribute *, char *buf)
{
    struct con_driver *con = (struct con_driver *)dev_get_drvdata(dev);
    return snprintf(buf, PAGE_SIZE, "%s %s\n", (con->flag & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)",
                    con->desc);
}

bool range_in_graphics(const struct con_driver *con)
{
    for (int i = con->first; i <= con->last; i++)
        if (vc_cons[i].d && vc_cons[i].d->vc_mode == KD_GRAPHICS)
            return true;
    return false;
}

// The first run of consecutive consoles in [first, last] served by csw.
bool first_run(const struct consw *csw, int first, int last, int *run_first, int *run_last)
{
    for (int i = first; i <= last; i++) {
        if (con_driver_map[i] != csw)
            continue;
        int j = i;
        while (j + 1 <= last && con_driver_map[j + 1] == csw)
            j++;
        *run_first = i;
        *run_last = j;
        return true;
    }
    return false;
}

} // namespace

extern "C" {

static ssize_t store_bind(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct con_driver *con = (struct con_driver *)dev_get_drvdata(dev);
    unsigned long bind;
    if (kstrtoul(buf, 0, &bind))
        return count;
    console_lock();
    if (!con->con || !(con->flag & CON_DRIVER_FLAG_MODULE) || range_in_graphics(con)) {
        console_unlock();
        return count;
    }
    const struct consw *csw = con->con;
    int cfirst = con->first, clast = con->last;
    console_unlock();
    for (;;) {
        console_lock();
        struct con_driver *sys = system_driver();
        int first, last;
        if (!sys || !first_run(bind ? sys->con : csw, cfirst, clast, &first, &last)) {
            console_unlock();
            break;
        }
        int deflt = first == 0 && last == MAX_NR_CONSOLES - 1;
        int err = bind ? do_bind_con_driver(csw, first, last, deflt)
                       : do_unbind_con_driver(csw, first, last, deflt);
        console_unlock();
        if (err)
            break;
    }
    return count;
}

} // extern "C"

namespace {

struct device_attribute device_attrs[] = {
    __ATTR(bind, 0644, show_bind, store_bind),
    __ATTR(name, 0444, show_name, nullptr),
};

void vtconsole_init_device(struct con_driver *con)
{
    dev_set_drvdata(con->dev, con);
    for (auto &attr : device_attrs)
        if (device_create_file(con->dev, &attr) < 0)
            return;
    con->flag |= CON_DRIVER_FLAG_ATTR;
}

void vtconsole_deinit_device(struct con_driver *con)
{
    for (auto &attr : device_attrs)
        device_remove_file(con->dev, &attr);
    con->flag &= ~CON_DRIVER_FLAG_ATTR;
}

void create_device(struct con_driver *con)
{
    struct device *dev = device_create(vtconsole_class, nullptr, MKDEV(0, con->node), nullptr,
                                       "vtcon%i", con->node);
    if (IS_ERR(dev)) {
        printk(KERN_WARNING "Unable to create device for %s; errno = %ld\n", con->desc, PTR_ERR(dev));
        con->dev = nullptr;
        return;
    }
    con->dev = dev;
    vtconsole_init_device(con);
}

int do_register_con_driver(const struct consw *csw, int first, int last)
{
    WARN_CONSOLE_UNLOCKED();
    if (find_entry(csw))
        return -EBUSY;
    const char *desc = csw->con_startup();
    if (!desc)
        return -ENODEV;
    int i = 0;
    for (; i < MAX_NR_CON_DRIVER; i++)
        if (!registered_con_driver[i].con)
            break;
    if (i == MAX_NR_CON_DRIVER)
        return -EINVAL;
    struct con_driver *con = &registered_con_driver[i];
    con->con = csw;
    con->desc = desc;
    con->node = i;
    con->flag = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
    con->first = first;
    con->last = last;
    if (vtconsole_class)
        create_device(con);
    return 0;
}

} // namespace

namespace vt {

void register_system_driver(const struct consw *csw, const char *desc)
{
    for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
        struct con_driver *con = &registered_con_driver[i];
        if (con->con)
            continue;
        con->con = csw;
        con->desc = desc;
        con->node = i;
        con->flag = CON_DRIVER_FLAG_INIT;
        con->first = 0;
        con->last = MAX_NR_CONSOLES - 1;
        break;
    }
    for (int i = 0; i < MAX_NR_CONSOLES; i++)
        con_driver_map[i] = csw;
}

} // namespace vt

extern "C" {

int con_is_bound(const struct consw *csw)
{
    WARN_CONSOLE_UNLOCKED();
    for (auto *m : con_driver_map)
        if (m == csw)
            return 1;
    return 0;
}

int do_bind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
    WARN_CONSOLE_UNLOCKED();
    if (!try_module_get(csw->owner))
        return -ENODEV;
    struct con_driver *con = find_entry(csw);
    if (!con) {
        module_put(csw->owner);
        return -ENODEV;
    }
    if (!(con->flag & CON_DRIVER_FLAG_INIT)) {
        csw->con_startup();
        con->flag |= CON_DRIVER_FLAG_INIT;
    }
    if (deflt) {
        if (conswitchp)
            module_put(conswitchp->owner);
        __module_get(csw->owner);
        conswitchp = csw;
    }
    first = max(first, con->first);
    last = min(last, con->last);
    struct vc_data *visible = nullptr, *last_vc = nullptr;
    for (int i = first; i <= last; i++) {
        if (con_driver_map[i])
            module_put(con_driver_map[i]->owner);
        __module_get(csw->owner);
        con_driver_map[i] = csw;
        struct vc_data *vc = vc_cons[i].d;
        if (!vc || !vc->vc_sw)
            continue;
        last_vc = vc;
        if (con_is_visible(vc)) {
            visible = vc;
            save_screen(vc);
        }
        int old_was_color = vc->vc_can_do_color;
        vc->vc_sw->con_deinit(vc);
        vt::set_origin_raw(vc);
        vt::visual_init(vc, i, 0);
        set_origin(vc);
        update_attr(vc);
        if (old_was_color != vc->vc_can_do_color)
            clear_buffer_attributes(vc);
    }
    char range[32] = "";
    if (!deflt)
        snprintf(range, sizeof(range), "consoles %d-%d ", first + 1, last + 1);
    if (last_vc)
        printk(KERN_INFO "Console: switching %sto %s %s %dx%d\n", range,
               last_vc->vc_can_do_color ? "colour" : "mono", con->desc, last_vc->vc_cols,
               last_vc->vc_rows);
    else
        printk(KERN_INFO "Console: switching %sto %s\n", range, con->desc);
    if (visible)
        redraw_screen(visible, 0);
    module_put(csw->owner);
    return 0;
}

int do_unbind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
    WARN_CONSOLE_UNLOCKED();
    if (!try_module_get(csw->owner))
        return -ENODEV;
    struct con_driver *con = find_entry(csw);
    struct con_driver *sys = system_driver();
    if (!con || !(con->flag & CON_DRIVER_FLAG_MODULE) || !sys) {
        module_put(csw->owner);
        return -ENODEV;
    }
    if (!con_is_bound(csw)) {
        module_put(csw->owner);
        return 0;
    }
    first = max(first, con->first);
    last = min(last, con->last);
    for (int i = first; i <= last; i++) {
        if (con_driver_map[i] == csw) {
            module_put(csw->owner);
            con_driver_map[i] = nullptr;
        }
    }
    if (!con_is_bound(sys->con)) {
        const struct consw *defcsw = conswitchp;
        sys->con->con_startup();
        conswitchp = defcsw;
        sys->flag |= CON_DRIVER_FLAG_INIT;
    }
    if (!con_is_bound(csw))
        con->flag &= ~CON_DRIVER_FLAG_INIT;
    do_bind_con_driver(sys->con, first, last, deflt);
    module_put(csw->owner);
    return 0;
}

int do_unregister_con_driver(const struct consw *csw)
{
    WARN_CONSOLE_UNLOCKED();
    if (con_is_bound(csw))
        return -ENODEV;
    for (auto &con : registered_con_driver) {
        if (con.con != csw || !(con.flag & CON_DRIVER_FLAG_MODULE))
            continue;
        if (con.flag & CON_DRIVER_FLAG_ATTR)
            vtconsole_deinit_device(&con);
        if (con.dev)
            device_destroy(vtconsole_class, MKDEV(0, con.node));
        con = {};
        return 0;
    }
    return -ENODEV;
}

void give_up_console(const struct consw *csw)
{
    console_lock();
    do_unregister_con_driver(csw);
    console_unlock();
}

int do_take_over_console(const struct consw *csw, int first, int last, int deflt)
{
    WARN_CONSOLE_UNLOCKED();
    if (!try_module_get(csw->owner))
        return -ENODEV;
    int err = do_register_con_driver(csw, first, last);
    module_put(csw->owner);
    // Already registered: a driver may be unbound without being unregistered.
    if (err == -EBUSY)
        err = 0;
    else if (err == -ENODEV)
        return 0;   // no hardware: nothing registered or bound
    if (err)
        return err;
    do_bind_con_driver(csw, first, last, deflt);
    return 0;
}

static int __init vtconsole_class_init(void)
{
    vtconsole_class = class_create(THIS_MODULE, "vtconsole");
    if (IS_ERR(vtconsole_class)) {
        printk(KERN_WARNING "Unable to create vt console class; errno = %ld\n",
               PTR_ERR(vtconsole_class));
        vtconsole_class = nullptr;
    }
    console_lock();
    for (auto &con : registered_con_driver)
        if (con.con && !con.dev && vtconsole_class)
            create_device(&con);
    console_unlock();
    return 0;
}
postcore_initcall(vtconsole_class_init);

} // extern "C"
