// The events/ tree of every trace array (a directory per system and per
// event), the arrival and removal of events (built in, module, run time),
// start-up and "trace_event=".
#include <tovra/trace_events.h>
#include <tovra/trace.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <tovra/notifier.h>
#include <tovra/init.h>
#include <tovra/debugfs.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_file.h>
#include <tovra/fs_iops.h>
#include <tovra/libfs.h>
#include <tovra/dcache.h>
#include <tovra/rcupdate.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include "trace_events_internal.h"
#include <tovra/trace_events_filter.h>
#include <tovra/trace_events_trigger.h>

extern "C" {
extern struct ftrace_event_call *const __start_ftrace_events[];
extern struct ftrace_event_call *const __stop_ftrace_events[];
}

using namespace trace_events;

namespace {

// --- Systems ---------------------------------------------------------------------------

void __put_system(struct event_subsystem *system)
{
    WARN_ON_ONCE(!(system->ref_count & ~SYSTEM_FL_FREE_NAME));
    if (--system->ref_count & ~SYSTEM_FL_FREE_NAME)
        return;
    list_del(&system->list);
    free_event_filter(system->filter);
    if (system->ref_count & SYSTEM_FL_FREE_NAME)
        kfree(system->name);
    kfree(system);
}

struct event_subsystem *create_new_subsystem(const char *name)
{
    auto *system = (struct event_subsystem *)kzalloc(sizeof(struct event_subsystem), GFP_KERNEL);
    if (!system)
        return nullptr;
    // The system may outlive the event that named it (open files hold it):
    // it keeps a copy of the name.
    system->ref_count = 1 | SYSTEM_FL_FREE_NAME;
    system->name = kstrdup(name, GFP_KERNEL);
    if (!system->name) {
        kfree(system);
        return nullptr;
    }
    list_add(&system->list, &event_subsystems);
    return system;
}

// The array's directory of the event's system, made on first use.
struct dentry *event_subsystem_dir(struct trace_array *tr, const char *name,
                                   struct ftrace_event_file *file, struct dentry *parent)
{
    struct ftrace_subsystem_dir *dir;
    list_for_each_entry(dir, &tr->systems, list) {
        if (strcmp(dir->subsystem->name, name) == 0) {
            dir->nr_events++;
            file->system = dir;
            return dir->entry;
        }
    }
    dir = (struct ftrace_subsystem_dir *)kmalloc(sizeof(*dir), GFP_KERNEL);
    struct event_subsystem *system = nullptr;
    if (dir) {
        struct event_subsystem *s;
        list_for_each_entry(s, &event_subsystems, list) {
            if (strcmp(s->name, name) == 0) {
                system = s;
                system->ref_count++;
                break;
            }
        }
        if (!system)
            system = create_new_subsystem(name);
    }
    if (!system) {
        pr_warn("No memory to create event subsystem %s\n", name);
        kfree(dir);
        return nullptr;
    }
    dir->entry = debugfs_create_dir(name, parent);
    if (IS_ERR_OR_NULL(dir->entry)) {
        pr_warn("Failed to create system directory %s\n", name);
        __put_system(system);
        kfree(dir);
        return nullptr;
    }
    dir->tr = tr;
    dir->ref_count = 1;
    dir->nr_events = 1;
    dir->subsystem = system;
    file->system = dir;
    if (!trace_create_file("filter", 0644, dir->entry, dir, &ftrace_subsystem_filter_fops))
        pr_warn("Could not create debugfs '%s/filter' entry\n", name);
    trace_create_file("enable", 0644, dir->entry, dir, &ftrace_system_enable_fops);
    list_add(&dir->list, &tr->systems);
    return dir->entry;
}

// Clears the private pointers of a directory's files: open files answer
// -ENODEV from now on. Under event_mutex.
void clear_dir_private(struct dentry *d)
{
    if (!d || !d->d_inode)
        return;
    struct dentry *child;
    list_for_each_entry(child, &d->d_subdirs, d_u.d_child) {
        if (child->d_inode)
            WRITE_ONCE(child->d_inode->i_private, nullptr);
    }
    WRITE_ONCE(d->d_inode->i_private, nullptr);
}

void remove_subsystem(struct ftrace_subsystem_dir *dir)
{
    if (!dir)
        return;
    if (!--dir->nr_events) {
        clear_dir_private(dir->entry);
        debugfs_remove_recursive(dir->entry);
        dir->entry = nullptr;
        list_del(&dir->list);
        put_system(dir);
    }
}

// --- Event directories ---------------------------------------------------------------------

// An event directory's files are made when the directory is first looked
// into (a lookup in it, or an open of it), not with the directory: most are
// never read. Until then its inode's i_private is the event's file, under
// the directory's i_mutex; the files take the directory's times, so that
// nothing tells them from files made with it.
void event_dir_fill(struct dentry *dir)
{
    struct inode *inode = dir->d_inode;
    auto *file = (struct ftrace_event_file *)inode->i_private;
    if (!file)
        return;
    inode->i_private = nullptr;
    struct ftrace_event_call *call = file->event_call;
    bool has_fields = !list_empty(trace_get_fields(call)) || !call->event_class->define_fields;
    const struct {
        const char *name;
        umode_t mode;
        bool made;
        void *data;
        const struct file_operations *fops;
    } files[] = {
        { "enable", 0644, call->event_class->reg && !(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE),
          file, &ftrace_enable_fops },
        { "id", 0444, call->event.type && call->event_class->reg, call, &ftrace_event_id_fops },
        { "filter", 0644, has_fields, file, &ftrace_event_filter_fops },
        { "trigger", 0644, has_fields, file, &event_trigger_fops },
        { "format", 0444, has_fields, call, &ftrace_event_format_fops },
    };
    for (const auto &f : files) {
        if (!f.made)
            continue;
        struct dentry *d = debugfs_create_file_locked(f.name, f.mode, dir, f.data, f.fops);
        if (!d) {
            pr_warn("Could not create debugfs '%s' entry\n", f.name);
            continue;
        }
        d->d_inode->i_atime = inode->i_atime;
        d->d_inode->i_mtime = inode->i_mtime;
        d->d_inode->i_ctime = inode->i_ctime;
    }
}

// Under the directory's i_mutex.
struct dentry *event_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    if (dir->i_private) {
        event_dir_fill(dentry->d_parent);
        if (struct dentry *made = d_lookup(dentry->d_parent, &dentry->d_name))
            return made;
    }
    return simple_lookup(dir, dentry, flags);
}

int event_dir_open(struct inode *inode, struct file *filp)
{
    mutex_lock(&inode->i_mutex);
    event_dir_fill(filp->f_path.dentry);
    mutex_unlock(&inode->i_mutex);
    return dcache_dir_open(inode, filp);
}

const struct inode_operations event_dir_inode_operations = {
    .lookup = event_dir_lookup,
};

const struct file_operations event_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .open = event_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

} // namespace

extern "C" {

static int event_create_dir(struct dentry *parent, struct ftrace_event_file *file)
{
    struct ftrace_event_call *call = file->event_call;
    struct trace_array *tr = file->tr;
    const char *system = call->event_class->system;
    struct dentry *d_events = parent;
    if (!is_placeholder_system(system)) {
        d_events = event_subsystem_dir(tr, system, file, parent);
        if (!d_events)
            return -ENOMEM;
    }
    file->dir = debugfs_create_dir(call->name, d_events);
    if (IS_ERR_OR_NULL(file->dir)) {
        pr_warn("Could not create debugfs '%s' directory\n", call->name);
        file->dir = nullptr;
        return -1;
    }
    struct inode *inode = file->dir->d_inode;
    inode->i_op = &event_dir_inode_operations;
    inode->i_fop = &event_dir_operations;
    // Fields are declared once per class, the first time a directory needs them.
    if (list_empty(trace_get_fields(call)) && call->event_class->define_fields) {
        if (int ret = call->event_class->define_fields(call); ret < 0) {
            pr_warn("Could not initialize trace point events/%s\n", call->name);
            // Its enable and id files only, as a directory made whole.
            mutex_lock(&inode->i_mutex);
            inode->i_private = file;
            event_dir_fill(file->dir);
            mutex_unlock(&inode->i_mutex);
            return ret;
        }
    }
    mutex_lock(&inode->i_mutex);
    inode->i_private = file;
    mutex_unlock(&inode->i_mutex);
    return 0;
}

} // extern "C"

namespace {

void remove_event_file_dir(struct ftrace_event_file *file)
{
    if (file->dir) {
        // Under the directory's lock: a fill in progress ends first, and
        // none starts after.
        struct inode *inode = file->dir->d_inode;
        mutex_lock(&inode->i_mutex);
        clear_dir_private(file->dir);
        mutex_unlock(&inode->i_mutex);
        debugfs_remove_recursive(file->dir);
    }
    list_del(&file->list);
    remove_subsystem(file->system);
    // A call's own filter serves every array (an instance going must leave
    // it to the others); it goes with the call.
    if (!(file->event_call->flags & TRACE_EVENT_FL_USE_CALL_FILTER))
        destroy_preds(file);
    kmem_cache_free(file_cachep, file);
}

struct ftrace_event_file *trace_create_new_event(struct ftrace_event_call *call,
                                                 struct trace_array *tr)
{
    auto *file = (struct ftrace_event_file *)kmem_cache_alloc(file_cachep, GFP_KERNEL);
    if (!file)
        return nullptr;
    memset(file, 0, sizeof(*file));
    file->event_call = call;
    file->tr = tr;
    INIT_LIST_HEAD(&file->triggers);
    atomic_set(&file->sm_ref, 0);
    atomic_set(&file->tm_ref, 0);
    list_add(&file->list, &tr->events);
    return file;
}

int __trace_add_new_event(struct ftrace_event_call *call, struct trace_array *tr)
{
    struct ftrace_event_file *file = trace_create_new_event(call, tr);
    if (!file)
        return -ENOMEM;
    return event_create_dir(tr->event_dir, file);
}

// Before the file system exists: the file only, its directory comes later.
int __trace_early_add_new_event(struct ftrace_event_call *call, struct trace_array *tr)
{
    return trace_create_new_event(call, tr) ? 0 : -ENOMEM;
}

// Under event_mutex: files and directories in every array.
void __add_event_to_tracers(struct ftrace_event_call *call)
{
    struct trace_array *tr;
    list_for_each_entry(tr, &ftrace_trace_arrays, list)
        __trace_add_new_event(call, tr);
}

int __register_event(struct ftrace_event_call *call, struct module *mod)
{
    int ret = event_init(call);
    if (ret < 0)
        return ret;
    list_add(&call->list, &ftrace_events);
    call->mod = mod;
    return 0;
}

bool event_in_use(struct ftrace_event_call *call)
{
    if (call->perf_refcount)
        return true;
    struct trace_array *tr;
    list_for_each_entry(tr, &ftrace_trace_arrays, list) {
        struct ftrace_event_file *file;
        list_for_each_entry(file, &tr->events, list) {
            if (file->event_call == call &&
                (file->flags & (FTRACE_EVENT_FL_ENABLED | FTRACE_EVENT_FL_SOFT_MODE)))
                return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

// Under event_mutex and trace_event_sem (write).
static void __trace_remove_event_call(struct ftrace_event_call *call)
{
    struct trace_array *tr;
    list_for_each_entry(tr, &ftrace_trace_arrays, list) {
        struct ftrace_event_file *file;
        list_for_each_entry(file, &tr->events, list) {
            if (file->event_call == call) {
                // Its triggers hold it in soft mode, where a plain disable
                // leaves the probe attached to a file about to be freed.
                clear_file_triggers(file);
                ftrace_event_enable_disable(file, 0);
                break;
            }
        }
    }
    // Only a registered output event has a number to give back.
    if (call->event.type)
        __unregister_ftrace_event(&call->event);
    list_for_each_entry(tr, &ftrace_trace_arrays, list) {
        struct ftrace_event_file *file, *next;
        list_for_each_entry_safe(file, next, &tr->events, list) {
            if (file->event_call == call) {
                remove_event_file_dir(file);
                break;
            }
        }
    }
    list_del(&call->list);
    trace_destroy_fields(call);
    destroy_call_preds(call);
}

} // extern "C"

void trace_events::put_system(struct ftrace_subsystem_dir *dir)
{
    if (--dir->ref_count)
        return;
    __put_system(dir->subsystem);
    kfree(dir);
}

extern "C" int trace_add_event_call(struct ftrace_event_call *call)
{
    mutex_guard t(&trace_types_lock);
    mutex_guard g(&event_mutex);
    int ret = __register_event(call, nullptr);
    if (ret >= 0)
        __add_event_to_tracers(call);
    return ret;
}

extern "C" int trace_remove_event_call(struct ftrace_event_call *call)
{
    mutex_guard t(&trace_types_lock);
    mutex_guard g(&event_mutex);
    event_sem_write w;
    if (event_in_use(call))
        return -EBUSY;
    __trace_remove_event_call(call);
    return 0;
}

extern "C" struct ftrace_event_file *find_event_file(struct trace_array *tr, const char *system,
                                                     const char *event)
{
    struct ftrace_event_file *file;
    list_for_each_entry(file, &tr->events, list) {
        struct ftrace_event_call *call = file->event_call;
        if (!event_can_enable(call))
            continue;
        if (strcmp(event, call->name) == 0 && strcmp(system, call->event_class->system) == 0)
            return file;
    }
    return nullptr;
}

extern "C" struct trace_array *top_trace_array(void)
{
    if (list_empty(&ftrace_trace_arrays))
        return nullptr;
    auto *tr = list_entry(ftrace_trace_arrays.prev, struct trace_array, list);
    WARN_ON(!(tr->flags & TRACE_ARRAY_FL_GLOBAL));
    return tr;
}

// The function record's format-only event of the built-in records.
extern "C" bool ftrace_event_is_function(struct ftrace_event_call *call)
{
    return call->event_class && !strcmp(call->event_class->system, "ftrace") &&
           call->name && !strcmp(call->name, "function");
}

// --- Arrays ------------------------------------------------------------------------------------

namespace {

int create_event_toplevel_files(struct dentry *parent, struct trace_array *tr)
{
    if (!trace_create_file("set_event", 0644, parent, tr, &ftrace_set_event_fops)) {
        pr_warn("Could not create debugfs 'set_event' entry\n");
        return -ENOMEM;
    }
    struct dentry *d_events = debugfs_create_dir("events", parent);
    if (IS_ERR_OR_NULL(d_events)) {
        pr_warn("Could not create debugfs 'events' directory\n");
        return -ENOMEM;
    }
    trace_create_file("header_page", 0444, d_events, (void *)ring_buffer_print_page_header,
                      &ftrace_show_header_fops);
    trace_create_file("header_event", 0444, d_events, (void *)ring_buffer_print_entry_header,
                      &ftrace_show_header_fops);
    trace_create_file("enable", 0644, d_events, tr, &ftrace_tr_enable_fops);
    tr->event_dir = d_events;
    return 0;
}

void __trace_add_event_dirs(struct trace_array *tr)
{
    struct ftrace_event_call *call;
    list_for_each_entry(call, &ftrace_events, list) {
        if (__trace_add_new_event(call, tr) < 0)
            pr_warn("Could not create directory for event %s\n", call->name);
    }
}

void __trace_remove_event_dirs(struct trace_array *tr)
{
    struct ftrace_event_file *file, *next;
    list_for_each_entry_safe(file, next, &tr->events, list)
        remove_event_file_dir(file);
}

} // namespace

// Under trace_types_lock.
extern "C" int event_trace_add_tracer(struct dentry *parent, struct trace_array *tr)
{
    mutex_guard g(&event_mutex);
    if (int ret = create_event_toplevel_files(parent, tr))
        return ret;
    event_sem_write w;
    __trace_add_event_dirs(tr);
    return 0;
}

// Under trace_types_lock.
extern "C" int event_trace_del_tracer(struct trace_array *tr)
{
    {
        mutex_guard g(&event_mutex);
        clear_event_triggers(tr);
        struct ftrace_event_file *file;
        list_for_each_entry(file, &tr->events, list)
            ftrace_event_enable_disable(file, 0);
    }
    // No probe of this array may still be running.
    synchronize_sched();
    mutex_guard g(&event_mutex);
    {
        event_sem_write w;
        __trace_remove_event_dirs(tr);
        clear_dir_private(tr->event_dir);
        debugfs_remove_recursive(tr->event_dir);
    }
    tr->event_dir = nullptr;
    return 0;
}

// --- Modules -----------------------------------------------------------------------------------

namespace {

void trace_module_add_events(struct module *mod)
{
    if (!mod->num_trace_events)
        return;
    if (trace_module_has_bad_taint(mod)) {
        pr_err("%s: module has bad taint, not creating trace events\n", mod->name);
        return;
    }
    for (unsigned i = 0; i < mod->num_trace_events; i++) {
        struct ftrace_event_call *call = mod->trace_events[i];
        if (__register_event(call, mod) == 0)
            __add_event_to_tracers(call);
    }
}

// Under trace_types_lock and event_mutex. Whether any of its events had
// ever been on: their records could no longer be printed.
bool trace_module_remove_events(struct module *mod)
{
    bool clear_trace = false;
    event_sem_write w;
    struct ftrace_event_call *call, *p;
    list_for_each_entry_safe(call, p, &ftrace_events, list) {
        if (call->mod == mod) {
            if (call->flags & TRACE_EVENT_FL_WAS_ENABLED)
                clear_trace = true;
            __trace_remove_event_call(call);
        }
    }
    return clear_trace;
}

} // namespace

int trace_events::trace_module_notify(struct notifier_block *self, unsigned long val, void *data)
{
    auto *mod = (struct module *)data;
    bool clear_trace = false;
    {
        mutex_guard t(&trace_types_lock);
        mutex_guard g(&event_mutex);
        switch (val) {
        case MODULE_STATE_COMING:
            trace_module_add_events(mod);
            break;
        case MODULE_STATE_GOING:
            clear_trace = trace_module_remove_events(mod);
            break;
        }
    }
    // The reset takes trace_types_lock itself.
    if (clear_trace)
        tracing_reset_all_online_cpus();
    return 0;
}

namespace {

struct notifier_block trace_module_nb = {
    .notifier_call = trace_module_notify,
    .priority = 0,
};

// --- Start-up ----------------------------------------------------------------------------------

constexpr size_t COMMAND_LINE_SIZE_EVENTS = 2048;
char bootup_event_buf[COMMAND_LINE_SIZE_EVENTS] __initdata;

int __init setup_trace_event(char *str)
{
    strlcpy(bootup_event_buf, str, COMMAND_LINE_SIZE_EVENTS);
    ring_buffer_expanded = true;
    tracing_selftest_disabled = true;
    return 1;
}
__setup("trace_event=", setup_trace_event);

int __init event_trace_memsetup(void)
{
    field_cachep = kmem_cache_create("ftrace_event_field", sizeof(struct ftrace_event_field),
                                     0, SLAB_PANIC, nullptr);
    file_cachep = kmem_cache_create("ftrace_event_file", sizeof(struct ftrace_event_file), 0,
                                    SLAB_PANIC, nullptr);
    return 0;
}
early_initcall(event_trace_memsetup);

int __init event_trace_enable(void)
{
    struct trace_array *tr = top_trace_array();
    if (!tr)
        return -ENODEV;
    for (struct ftrace_event_call *const *iter = __start_ftrace_events;
         iter < __stop_ftrace_events; iter++) {
        struct ftrace_event_call *call = *iter;
        if (event_init(call) == 0)
            list_add(&call->list, &ftrace_events);
    }
    {
        mutex_guard g(&event_mutex);
        struct ftrace_event_call *call;
        list_for_each_entry(call, &ftrace_events, list) {
            if (WARN_ON_ONCE(call->mod))
                continue;
            if (__trace_early_add_new_event(call, tr))
                pr_warn("Could not create early event %s\n", call->name);
        }
    }
    char *buf = bootup_event_buf;
    while (char *token = strsep(&buf, ",")) {
        if (!*token)
            continue;
        if (ftrace_set_clr_event(tr, token, 1))
            pr_warn("Failed to enable trace event: %s\n", token);
    }
    // Buffers made before the global array existed could not start it.
    trace_printk_start_comm();
    register_trigger_cmds();
    return 0;
}
core_initcall(event_trace_enable);

int __init event_trace_init(void)
{
    struct trace_array *tr = top_trace_array();
    if (!tr)
        return -ENODEV;
    struct dentry *d_tracer = tracing_init_dentry();
    if (!d_tracer)
        return 0;
    if (!trace_create_file("available_events", 0444, d_tracer, tr, &ftrace_avail_fops))
        pr_warn("Could not create debugfs 'available_events' entry\n");
    if (trace_define_common_fields())
        pr_warn("tracing: Failed to allocate common fields");
    {
        mutex_guard g(&event_mutex);
        if (create_event_toplevel_files(d_tracer, tr))
            return 0;
        event_sem_write w;
        struct ftrace_event_file *file;
        list_for_each_entry(file, &tr->events, list) {
            if (event_create_dir(tr->event_dir, file) < 0)
                pr_warn("Could not create directory for event %s\n", file->event_call->name);
        }
    }
    if (register_module_notifier(&trace_module_nb))
        pr_warn("Failed to register trace events module notifier\n");
    return 0;
}
fs_initcall_sync(event_trace_init);

} // namespace
