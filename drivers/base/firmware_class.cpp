// The firmware loader. An image is looked up in the built-in table, read
// whole from the firmware directories of the root file system, or fed by
// user space through the "loading" and "data" files of a device of class
// "firmware". One shared buffer per name: concurrent requests load once.
#define MODULE_PARAM_PREFIX "firmware_class."
#include <tovra/reboot.h>
#include <tovra/notifier.h>
#include <tovra/firmware.h>
#include <tovra/completion.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/binfmts.h>
#include <tovra/highmem.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kmod.h>
#include <tovra/kobject.h>
#include <tovra/kstrtox.h>
#include <tovra/list.h>
#include <tovra/mm.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/namei.h>
#include <tovra/printk.h>
#include <tovra/capability.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/utsname.h>
#include <tovra/vmalloc.h>
#include <tovra/workqueue.h>
#include <tovra/async.h>
#include <tovra/pm.h>
#include <tovra/suspend.h>
#include <tovra/syscore_ops.h>
#include <uapi/tovra/fcntl.h>
#include "firmware_cache.h"

extern "C" {
// Hands firmware images to drivers through request_firmware and its variants, and takes them back
// through release_firmware. A request joins a buffer of the same name or makes one and loads it,
// first from the file system, then, if allowed, from user space through a temporary device.
// Buffers are counted and listed in fw_cache; their status bits change under fw_lock, and a
// completion wakes those waiting for a load. Before a system sleep, images that devices have used
// are loaded and held by an extra reference, which delayed work drops afterwards.
int loading_timeout = 60;
}

extern "C" {

// Request options.
constexpr unsigned FW_OPT_UEVENT = 1U << 0;
// Waits for the user-helper lock instead of failing at once, and shows up as ASYNC in the event.
constexpr unsigned FW_OPT_NOWAIT = 1U << 1;
// Lets a request whose direct load failed go on to the user-space device.
constexpr unsigned FW_OPT_FALLBACK = 1U << 2;

// Buffer status bits.
constexpr unsigned FW_STATUS_LOADING = 0;
// Set once the load is complete; from then on the data file refuses reads and writes.
constexpr unsigned FW_STATUS_DONE = 1;
// Final like DONE: the load has failed, and requests waiting on the buffer get -ENOENT.
constexpr unsigned FW_STATUS_ABORT = 2;

// The built-in images: none in this system.
static const struct builtin_fw builtin_fw_table[] = { { nullptr, nullptr, 0 } };

// The work item and the notifier start out empty; firmware_class_init fills them in before the
// notifier is registered.
struct firmware_cache fw_cache = { __SPIN_LOCK_UNLOCKED(fw_cache.lock),
                                   LIST_HEAD_INIT(fw_cache.head), 0,
                                   __SPIN_LOCK_UNLOCKED(fw_cache.name_lock),
                                   LIST_HEAD_INIT(fw_cache.fw_names), {}, {} };

// One image and the state of its load, shared by the requests for its name. It lives as long as a
// request, a struct firmware handed out or the sleep cache holds a reference; fw_free_buf frees it
// with the last one.
struct firmware_buf {
    int ref;                    // under the cache lock
    struct list_head list;
    // Completed with complete_all when DONE or ABORT is set, so later waiters pass straight
    // through as well.
    struct completion completion;
    struct firmware_cache *fwc;
    unsigned long status;
    // A vmalloc block after a direct load; after a user-space load a mapping of pages, made only
    // when 0 is written to the loading file.
    void *data;
    size_t size;
    // Tells fw_free_buf which way data was obtained, and so how to free it.
    bool is_paged_buf;
    // Set for loads announced to user space, which kill_requests_without_uevent then spares.
    bool need_uevent;
    struct page **pages;
    // Pages really allocated; the slots from here up to page_array_size are null.
    int nr_pages;
    int page_array_size;
    // On pending_fw_head while user space is awaited. It is initialised at creation, so
    // list_del_init does no harm on a buffer that was never queued.
    struct list_head pending_list;
    char fw_id[];
};

// Device resource that remembers an image name. The magic holds the address of fw_cache, by which
// the match functions recognise these records.
struct fw_name_devm {
    unsigned long magic;
    char name[];
};

// The loading device of one user-space load. Its struct device is embedded, so after
// device_initialize the whole record is freed by fw_dev_release on the last put_device, not by a
// direct kfree.
struct firmware_priv {
    struct delayed_work timeout_work;
    bool nowait;
    struct device dev;
    // Null once the load is detached; the file handlers then find nothing to load.
    struct firmware_buf *buf = nullptr;
    struct firmware *fw;
};

// Arguments of one request_firmware_nowait call, carried to the worker, which frees them.
// References on the module and the device are held until cont has returned.
struct firmware_work {
    struct work_struct work;
    struct module *module;
    // Only the pointer is kept, so the string must last until the request has run.
    const char *name;
    struct device *device;
    void *context;
    void (*cont)(const struct firmware *fw, void *context);
    unsigned opt_flags;
};

// Guards the status bits, pending_fw_head and the detaching of a loading device from its buffer.
// Where it is held together with the cache's spinlocks, it is taken first.
DEFINE_MUTEX(fw_lock);
// Buffers waiting for user space, so that a sleep or restart can end their loads without knowing
// the devices.
LIST_HEAD(pending_fw_head);

// The "path" parameter: one more directory, searched first.
char fw_path_para[256];

static int fw_path_set(const char *val, const struct kernel_param *kp)
{
    // A trailing newline counts here too: 255 characters plus a newline make 256 and get -ENOSPC.
    if (strlen(val) >= sizeof(fw_path_para))
        return -ENOSPC;
    strlcpy(fw_path_para, val, sizeof(fw_path_para));
    // A trailing newline from a write to the parameter file is not part of it.
    size_t n = strlen(fw_path_para);
    if (n && fw_path_para[n - 1] == '\n')
        fw_path_para[n - 1] = 0;
    return 0;
}

static int fw_path_get(char *buffer, const struct kernel_param *kp)
{
    // strlcpy returns the length of the source, which is under 256 and so equals the number of
    // characters copied.
    return (int)strlcpy(buffer, fw_path_para, PAGE_SIZE);
}

static const struct kernel_param_ops fw_path_ops = { 0, fw_path_set, fw_path_get, nullptr };
__module_param_call(MODULE_PARAM_PREFIX, path, &fw_path_ops, nullptr, 0644, -1);

// In ticks. Seconds beyond what a tick count holds wait for good: wrapped,
// they would read as a negative time-out, which the helpers' wait answers
// with an error that a request mistook for having its section.
unsigned long firmware_loading_timeout(void)
{
    // Zero and below mean no limit. Dividing the maximum avoids an overflowing product in the test
    // itself; with HZ at 100, 60 seconds become 6000 ticks.
    if (loading_timeout <= 0 || (unsigned long)loading_timeout > MAX_SCHEDULE_TIMEOUT / HZ)
        return MAX_SCHEDULE_TIMEOUT;
    return (unsigned long)loading_timeout * HZ;
}

static struct firmware_priv *to_firmware_priv(struct device *dev)
{
    return container_of(dev, struct firmware_priv, dev);
}

// A name that stays inside the search directories: relative, with no ".."
// component.
static bool fw_name_is_safe(const char *name)
{
    if (!name[0] || name[0] == '/')
        return false;
    // Goes component by component, so only a whole component of two dots is refused: "a/../b"
    // fails at its second part, while "a..b/c" passes. Empty components, as in "a//b", pass too.
    for (const char *p = name; *p;) {
        const char *end = strchr(p, '/');
        if (!end)
            end = p + strlen(p);
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return false;
        p = *end ? end + 1 : end;
    }
    return true;
}

// ---- buffers ----------------------------------------------------------------

static struct firmware_buf *__allocate_fw_buf(const char *fw_name, struct firmware_cache *fwc)
{
    size_t len = strlen(fw_name);
    // GFP_ATOMIC because the caller holds the cache spinlock and may not sleep. The zeroed memory
    // gives a clear status, no data and size 0.
    auto *buf = (struct firmware_buf *)kzalloc(sizeof(struct firmware_buf) + len + 1, GFP_ATOMIC);
    if (!buf)
        return nullptr;
    buf->ref = 1;
    buf->fwc = fwc;
    init_completion(&buf->completion);
    INIT_LIST_HEAD(&buf->pending_list);
    memcpy(buf->fw_id, fw_name, len + 1);
    pr_debug("%s: fw-%s buf=%p\n", __func__, fw_name, buf);
    return buf;
}

// The caller must hold fw_cache.lock. To use the result after unlocking it needs a reference,
// either taken under that lock or already held.
static struct firmware_buf *__fw_lookup_buf(const char *fw_name)
{
    struct firmware_buf *tmp;
    list_for_each_entry(tmp, &fw_cache.head, list)
        if (!strcmp(tmp->fw_id, fw_name))
            return tmp;
    return nullptr;
}

// 1 with a found buffer referenced, 0 with a new one listed, or -ENOMEM.
static int fw_lookup_and_allocate_buf(const char *fw_name, struct firmware_cache *fwc,
                               struct firmware_buf **buf)
{
    // Lookup and insertion share one hold of the lock; otherwise two requests could both miss the
    // name and list two buffers for it.
    spin_guard g(&fwc->lock);
    struct firmware_buf *tmp = __fw_lookup_buf(fw_name);
    if (tmp) {
        tmp->ref++;
        *buf = tmp;
        return 1;
    }
    tmp = __allocate_fw_buf(fw_name, fwc);
    if (!tmp)
        return -ENOMEM;
    list_add(&tmp->list, &fwc->head);
    *buf = tmp;
    return 0;
}

static void fw_free_buf(struct firmware_buf *buf)
{
    struct firmware_cache *fwc = buf->fwc;
    spin_lock(&fwc->lock);
    // The count drops and the buffer leaves the list under one hold of the lock, so a lookup
    // cannot find a buffer whose last reference is gone. The memory is freed after unlocking, as
    // vunmap and vfree may sleep.
    if (--buf->ref) {
        spin_unlock(&fwc->lock);
        return;
    }
    list_del(&buf->list);
    spin_unlock(&fwc->lock);

    pr_debug("%s: fw-%s buf=%p data=%p size=%u\n", __func__, buf->fw_id, buf, buf->data,
             (unsigned)buf->size);
    // A user-space load owns both a mapping and the pages behind it, a direct load just the
    // vmalloc block. After a load that failed early the pointers are null and nr_pages is 0, which
    // these calls accept.
    if (buf->is_paged_buf) {
        vunmap(buf->data);
        for (int i = 0; i < buf->nr_pages; i++)
            __free_page(buf->pages[i]);
        kfree(buf->pages);
    } else {
        vfree(buf->data);
    }
    kfree(buf);
}

// ---- direct loading -----------------------------------------------------------

// Test-only: runs once the size is known, before the file is read.
void (*fw_read_file_contents_sized_hook)(struct file *file);

// Reads a whole regular file into a vmalloc block. fw_buf is written only once everything has been
// read, so after an error the next directory starts with an untouched buffer.
static int fw_read_file_contents(struct file *file, struct firmware_buf *fw_buf)
{
    struct inode *inode = file_inode(file);
    if (!S_ISREG(inode->i_mode))
        return -ENOTTY;
    loff_t size = i_size_read(inode);
    // The result of kernel_read is kept in an int, so a size past INT_MAX could never match it.
    if (size > INT_MAX)
        return -EFBIG;
    if (size <= 0)
        return -EINVAL;
    if (fw_read_file_contents_sized_hook)
        fw_read_file_contents_sized_hook(file);
    char *buf = (char *)vmalloc((unsigned long)size);
    if (!buf)
        return -ENOMEM;
    int rc = kernel_read(file, 0, buf, (unsigned long)size);
    if (rc != size) {
        // Nothing read (a file cut short since its size was taken) is a
        // short read too, not an image.
        if (rc >= 0)
            rc = -EIO;
        vfree(buf);
        return rc;
    }
    fw_buf->data = buf;
    fw_buf->size = (size_t)size;
    return 0;
}

// The search list, in order; the two directories of this kernel's release
// are filled in at start-up.
static char fw_path_updates_release[80];
static char fw_path_release[80];
// Searched from front to back, so an image under updates wins over one of the same name in the
// plain directories.
const char *fw_path[] = { fw_path_para, fw_path_updates_release, "/lib/firmware/updates",
                          fw_path_release, "/lib/firmware" };

// Tries the directories until one read succeeds. A missing, empty or unreadable file moves the
// search on; if none succeeds, the result is the error of the last directory tried. Only a path
// that is too long stops the search early.
static int fw_get_filesystem_firmware(struct device *device, struct firmware_buf *buf)
{
    char *path = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!path)
        return -ENOMEM;
    int rc = -ENOENT;
    for (const char *dir : fw_path) {
        if (!dir[0])
            continue;
        // snprintf returns the length it needed without the terminator, so PATH_MAX itself already
        // means that the path was cut.
        if (snprintf(path, PATH_MAX, "%s/%s", dir, buf->fw_id) >= PATH_MAX) {
            rc = -ENAMETOOLONG;
            break;
        }
        struct file *file = filp_open(path, O_RDONLY, 0);
        if (IS_ERR(file)) {
            rc = (int)PTR_ERR(file);
            continue;
        }
        rc = fw_read_file_contents(file, buf);
        filp_close(file, nullptr);
        if (rc) {
            dev_dbg(device, "firmware, attempted to load %s, but failed with error %d\n", path,
                    rc);
            continue;
        }
        break;
    }
    kfree(path);
    if (!rc) {
        dev_dbg(device, "firmware: direct-loading firmware %s\n", buf->fw_id);
        printk(KERN_INFO "firmware: direct-loading firmware %s\n", buf->fw_id);
        // Status and completion change under one hold of fw_lock, so a request woken in
        // sync_cached_firmware_buf finds DONE set. After a failure nothing is signalled here, as
        // the user-space fallback may still fill the buffer.
        mutex_guard g(&fw_lock);
        set_bit(FW_STATUS_DONE, &buf->status);
        complete_all(&buf->completion);
    }
    return rc;
}

// ---- hand-over --------------------------------------------------------------------

static void fw_set_page_data(struct firmware_buf *buf, struct firmware *fw)
{
    // priv carries the request's buffer reference, which release_firmware gives back. The data is
    // not copied, so requests for one name share the same bytes.
    fw->priv = buf;
    fw->pages = buf->pages;
    fw->size = buf->size;
    fw->data = (const u8 *)buf->data;
}

static void fw_name_devm_release(struct device *dev, void *res)
{
    struct fw_name_devm *fwn = (struct fw_name_devm *)res;
    if (fwn->magic == (unsigned long)&fw_cache)
        pr_debug("%s: fw_name-%s devm-%p released\n", __func__, fwn->name, res);
}

static int fw_devm_match(struct device *dev, void *res, void *match_data)
{
    struct fw_name_devm *fwn = (struct fw_name_devm *)res;
    return fwn->magic == (unsigned long)&fw_cache && !strcmp(fwn->name, (const char *)match_data);
}

// Records on the device that it uses the image (for caching around sleep).
static int fw_add_devm_name(struct device *dev, const char *name)
{
    // A name is recorded once per device; 1 tells that it was there already.
    if (devres_find(dev, fw_name_devm_release, fw_devm_match, (void *)name))
        return 1;
    size_t len = strlen(name);
    auto *fwn = (struct fw_name_devm *)devres_alloc(
        fw_name_devm_release, sizeof(struct fw_name_devm) + len + 1, GFP_KERNEL);
    if (!fwn)
        return -ENOMEM;
    fwn->magic = (unsigned long)&fw_cache;
    memcpy(fwn->name, name, len + 1);
    // From here the record belongs to the device and goes when the device's resources are
    // released.
    devres_add(dev, fwn);
    return 0;
}

// 1 when name is new to the cache names and was added, 0 when it is there
// already, -ENOMEM.
static int fw_cache_add_name(struct firmware_cache *fwc, const char *name)
{
    size_t len = strlen(name);
    // Allocated before the spinlock is taken, because GFP_KERNEL may sleep; if the name turns out
    // to be listed, the spare entry is freed again.
    auto *fce = (struct fw_cache_entry *)kmalloc(sizeof(struct fw_cache_entry) + len + 1,
                                                 GFP_KERNEL);
    if (!fce)
        return -ENOMEM;
    memcpy(fce->name, name, len + 1);
    spin_guard g(&fwc->name_lock);
    struct fw_cache_entry *pos;
    list_for_each_entry(pos, &fwc->fw_names, list) {
        if (!strcmp(pos->name, name)) {
            kfree(fce);
            return 0;
        }
    }
    list_add(&fce->list, &fwc->fw_names);
    return 1;
}

static void fw_cache_remove_name(struct firmware_cache *fwc, const char *name)
{
    // The entry is unlinked under the lock and freed after it. If the name is not listed, found
    // stays null and kfree does nothing.
    struct fw_cache_entry *pos, *found = nullptr;
    {
        spin_guard g(&fwc->name_lock);
        list_for_each_entry(pos, &fwc->fw_names, list) {
            if (!strcmp(pos->name, name)) {
                list_del(&pos->list);
                found = pos;
                break;
            }
        }
    }
    kfree(found);
}

// Turns a finished load into the caller's result. This step also notices a user-space load that
// ended in an abort, since _request_firmware_load returns 0 for that too.
static int assign_firmware_buf(struct firmware *fw, struct device *device, unsigned opt_flags)
{
    struct firmware_buf *buf = (struct firmware_buf *)fw->priv;
    mutex_guard g(&fw_lock);
    // User space can write 1 and then 0 to the loading file without any data, which ends as DONE
    // with size 0; that counts as a failure.
    if (!buf->size || test_bit(FW_STATUS_ABORT, &buf->status))
        return -ENOENT;
    if (device && (opt_flags & FW_OPT_UEVENT))
        fw_add_devm_name(device, buf->fw_id);
    // While caching, every image loaded is kept too: one reference per name.
    if (buf->fwc->state == 1 && fw_cache_add_name(buf->fwc, buf->fw_id) > 0) {
        pr_debug("%s: fw: %s\n", "fw_cache_piggyback_on_request", buf->fw_id);
        spin_guard lg(&buf->fwc->lock);
        // This reference belongs to the cache entry just added, and device_uncache_fw_images drops
        // it. A name already listed adds none, so entries and references stay matched.
        buf->ref++;
    }
    fw_set_page_data(buf, fw);
    return 0;
}

// ---- user-space loading ------------------------------------------------------------

// Under fw_lock. Ends a load that is not done and detaches the buffer from
// the loading device.
static void fw_load_abort(struct firmware_priv *fw_priv)
{
    struct firmware_buf *buf = fw_priv->buf;
    if (!buf)
        return;
    // A finished image stays as it is: after DONE this call only detaches the device.
    if (!test_bit(FW_STATUS_DONE, &buf->status)) {
        list_del_init(&buf->pending_list);
        set_bit(FW_STATUS_ABORT, &buf->status);
        complete_all(&buf->completion);
    }
    fw_priv->buf = nullptr;
}

// A load that failed without an abort (a direct load only, helpers
// disabled, the loading device not made) ends the waiters on its buffer too.
static void fw_abort_failed_buf(struct firmware_buf *buf)
{
    mutex_guard g(&fw_lock);
    // DONE and ABORT are final. A user-space load that was aborted has already woken its waiters.
    if (test_bit(FW_STATUS_DONE, &buf->status) || test_bit(FW_STATUS_ABORT, &buf->status))
        return;
    list_del_init(&buf->pending_list);
    set_bit(FW_STATUS_ABORT, &buf->status);
    complete_all(&buf->completion);
}

// Under fw_lock: the buffer the loading device feeds, or none. An abort
// that could not reach the device (a sleep or restart ending loads that
// wait for user space) detaches the buffer here, so that no later write
// finishes a load its requester has already seen fail.
static struct firmware_buf *fw_loading_buf(struct firmware_priv *fw_priv)
{
    if (fw_priv->buf && test_bit(FW_STATUS_ABORT, &fw_priv->buf->status))
        fw_priv->buf = nullptr;
    return fw_priv->buf;
}

// Under fw_lock. Takes the buffer back to its state before the first write, so a new load can
// start in it; the pointers are cleared to keep fw_free_buf from freeing them a second time.
static void fw_free_pages(struct firmware_buf *buf)
{
    vunmap(buf->data);
    buf->data = nullptr;
    for (int i = 0; i < buf->nr_pages; i++)
        __free_page(buf->pages[i]);
    kfree(buf->pages);
    buf->pages = nullptr;
    buf->page_array_size = 0;
    buf->nr_pages = 0;
    buf->size = 0;
}

// A decimal number as the class files take it (leniently, text after it
// ignored), but one past what an int holds saturates: wrapped, a huge
// time-out would become a short one, a negative a long one, and a stray
// value a command.
static int fw_parse_int(const char *buf)
{
    bool neg = *buf == '-';
    unsigned long long v;
    unsigned rv = _parse_integer(buf + neg, 10, &v);
    // The negative range reaches one further: -2147483648 is taken as it is and -2147483649
    // becomes INT_MIN, while 2147483648 without a sign becomes INT_MAX.
    if ((rv & KSTRTOX_OVERFLOW) || v > (unsigned long long)INT_MAX + neg)
        return neg ? INT_MIN : INT_MAX;
    // Negated as a long long, because 2147483648 does not fit an int before the sign is applied.
    return neg ? (int)-(long long)v : (int)v;
}

static ssize_t firmware_timeout_show(struct class_ *cls, struct class_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", loading_timeout);
}

static ssize_t firmware_timeout_store(struct class_ *cls, struct class_attribute *attr,
                                      const char *buf,
                               size_t count)
{
    int v = fw_parse_int(buf);
    // Negative values are stored as 0, which firmware_loading_timeout takes as no limit.
    loading_timeout = v < 0 ? 0 : v;
    return (ssize_t)count;
}

static struct class_attribute firmware_class_attrs[] = {
    __ATTR(timeout, 0644, firmware_timeout_show, firmware_timeout_store),
    {},
};

static void fw_dev_release(struct device *dev)
{
    kfree(to_firmware_priv(dev));
}

static int firmware_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct firmware_priv *fw_priv = to_firmware_priv(dev);
    mutex_guard g(&fw_lock);
    // A detached device has no image name to report, so its event goes out without these
    // variables.
    if (!fw_priv->buf)
        return 0;
    if (add_uevent_var(env, "FIRMWARE=%s", fw_priv->buf->fw_id))
        return -ENOMEM;
    if (add_uevent_var(env, "TIMEOUT=%i", loading_timeout))
        return -ENOMEM;
    if (add_uevent_var(env, "ASYNC=%d", fw_priv->nowait))
        return -ENOMEM;
    return 0;
}

struct class_ firmware_class = {
    .name = "firmware",
    .class_attrs = firmware_class_attrs,
    .dev_uevent = firmware_uevent,
    .dev_release = fw_dev_release,
};

static ssize_t firmware_loading_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct firmware_priv *fw_priv = to_firmware_priv(dev);
    int loading = 0;
    mutex_guard g(&fw_lock);
    if (struct firmware_buf *fw_buf = fw_loading_buf(fw_priv))
        loading = test_bit(FW_STATUS_LOADING, &fw_buf->status);
    return sprintf(buf, "%d\n", loading);
}

// Steers a user-space load: 1 starts it, writes to the data file fill the pages, 0 finishes it and
// -1 gives up. The write is reported as fully taken whatever the outcome; the requester learns the
// result from the status bits.
static ssize_t firmware_loading_store(struct device *dev, struct device_attribute *attr,
                                      const char *buf,
                               size_t count)
{
    struct firmware_priv *fw_priv = to_firmware_priv(dev);
    int loading = fw_parse_int(buf);
    mutex_guard g(&fw_lock);
    struct firmware_buf *fw_buf = fw_loading_buf(fw_priv);
    if (!fw_buf)
        return (ssize_t)count;

    switch (loading) {
    case 1:
        // Anything written before starts over.
        if (!test_bit(FW_STATUS_DONE, &fw_buf->status)) {
            // Drops what an earlier attempt left, so a second 1 restarts with no pages and size 0.
            fw_free_pages(fw_buf);
            set_bit(FW_STATUS_LOADING, &fw_buf->status);
        }
        break;
    case 0:
        // A 0 counts only after a 1; without it the case falls through to the error message and
        // the abort below.
        if (test_bit(FW_STATUS_LOADING, &fw_buf->status)) {
            vunmap(fw_buf->data);
            // Pages allocated one by one become one contiguous read-only range. With no pages the
            // load still ends as DONE, and assign_firmware_buf turns the empty image down.
            fw_buf->data = fw_buf->nr_pages
                               ? vmap(fw_buf->pages, (unsigned)fw_buf->nr_pages, 0, PAGE_KERNEL_RO)
                               : nullptr;
            if (fw_buf->nr_pages && !fw_buf->data) {
                fw_load_abort(fw_priv);
                break;
            }
            set_bit(FW_STATUS_DONE, &fw_buf->status);
            clear_bit(FW_STATUS_LOADING, &fw_buf->status);
            // Off the pending list, so that a sleep or restart does not abort a load that is
            // already done.
            list_del_init(&fw_buf->pending_list);
            complete_all(&fw_buf->completion);
            break;
        }
        [[fallthrough]];
    default:
        dev_err(dev, "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
        [[fallthrough]];
    // The regular way for user space to give up, so it is not logged as other values are.
    case -1:
        fw_load_abort(fw_priv);
        break;
    }
    return (ssize_t)count;
}

DEVICE_ATTR(loading, 0644, firmware_loading_show, firmware_loading_store);

static ssize_t firmware_data_read(struct file *filp, struct kobject *kobj,
                                  struct bin_attribute *bin_attr,
                           char *buffer, loff_t offset, size_t count)
{
    struct firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
    mutex_guard g(&fw_lock);
    struct firmware_buf *buf = fw_loading_buf(fw_priv);
    if (!buf || test_bit(FW_STATUS_DONE, &buf->status))
        return -ENODEV;
    if (offset < 0)
        return -EINVAL;
    if ((size_t)offset >= buf->size)
        return 0;
    // offset is below size here, so the subtraction cannot wrap: at offset 8000 of 8192 bytes, a
    // request for 4096 is cut to 192.
    if (count > buf->size - (size_t)offset)
        count = buf->size - (size_t)offset;
    ssize_t ret = (ssize_t)count;
    while (count) {
        // The image is spread over separate pages: with 4096-byte pages, offset 5000 is byte 904
        // of page 1, and at most 3192 bytes are copied before the loop moves to the next page.
        int page_nr = (int)(offset >> PAGE_SHIFT);
        size_t page_ofs = (size_t)offset & (PAGE_SIZE - 1);
        size_t n = min(PAGE_SIZE - page_ofs, count);
        // The pages may come from high memory, which has no permanent kernel address, so each is
        // mapped just for its copy.
        void *page_data = kmap(buf->pages[page_nr]);
        memcpy(buffer, (char *)page_data + page_ofs, n);
        kunmap(buf->pages[page_nr]);
        buffer += n;
        offset += (loff_t)n;
        count -= n;
    }
    return ret;
}

// Grows the page array and allocates the pages for min_size bytes.
static int fw_realloc_buffer(struct firmware_priv *fw_priv, size_t min_size)
{
    struct firmware_buf *buf = fw_priv->buf;
    // Rounded up to whole pages: with 4096-byte pages, 4097 bytes need 2.
    int pages_needed = (int)(PAGE_ALIGN(min_size) >> PAGE_SHIFT);

    if (buf->page_array_size < pages_needed) {
        // At least doubling the array keeps copies rare when an image arrives in small writes: an
        // array of 4 that needs 5 slots grows to 8.
        int new_array_size = max(pages_needed, buf->page_array_size * 2);
        auto *new_pages = (struct page **)kmalloc(new_array_size * sizeof(void *), GFP_KERNEL);
        if (!new_pages) {
            // Running out of memory ends the whole load, not just this write: the abort wakes the
            // requester and detaches the device. Pages already allocated stay with the buffer
            // until fw_free_buf.
            fw_load_abort(fw_priv);
            return -ENOMEM;
        }
        if (buf->pages)
            memcpy(new_pages, buf->pages, buf->page_array_size * sizeof(void *));
        memset(&new_pages[buf->page_array_size], 0,
               sizeof(void *) * (new_array_size - buf->page_array_size));
        kfree(buf->pages);
        buf->pages = new_pages;
        buf->page_array_size = new_array_size;
    }
    while (buf->nr_pages < pages_needed) {
        buf->pages[buf->nr_pages] = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
        if (!buf->pages[buf->nr_pages]) {
            fw_load_abort(fw_priv);
            return -ENOMEM;
        }
        // Counted only after a successful allocation, so the freeing loops never meet a null page.
        buf->nr_pages++;
    }
    return 0;
}

// Stores a piece of the image at its offset, growing the pages as needed. The caller needs
// CAP_SYS_RAWIO besides the file's mode, and a load that is done or detached answers -ENODEV.
static ssize_t firmware_data_write(struct file *filp, struct kobject *kobj,
                            struct bin_attribute *bin_attr, char *buffer, loff_t offset,
                            size_t count)
{
    struct firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    mutex_guard g(&fw_lock);
    struct firmware_buf *buf = fw_loading_buf(fw_priv);
    if (!buf || test_bit(FW_STATUS_DONE, &buf->status))
        return -ENODEV;
    // An image larger than a signed 32-bit size is refused.
    if (offset < 0 || (u64)offset + count > INT_MAX)
        return -EFBIG;
    int retval = fw_realloc_buffer(fw_priv, (size_t)offset + count);
    if (retval)
        return retval;
    ssize_t ret = (ssize_t)count;
    while (count) {
        int page_nr = (int)(offset >> PAGE_SHIFT);
        size_t page_ofs = (size_t)offset & (PAGE_SIZE - 1);
        size_t n = min(PAGE_SIZE - page_ofs, count);
        void *page_data = kmap(buf->pages[page_nr]);
        memcpy((char *)page_data + page_ofs, buffer, n);
        kunmap(buf->pages[page_nr]);
        buffer += n;
        offset += (loff_t)n;
        count -= n;
    }
    // offset now stands at the end of this write. The larger value is kept so that rewriting
    // earlier bytes does not shorten the image: 100 bytes written at 0 leave a size of 8192 as it
    // is.
    buf->size = max(buf->size, (size_t)offset);
    return ret;
}

static struct bin_attribute firmware_attr_data = {
    .attr = { .name = "data", .mode = 0644 },
    .size = 0,
    .private_ = nullptr,
    .read = firmware_data_read,
    .write = firmware_data_write,
    .mmap = nullptr,
};

// The time limit of an announced load. If the image was finished just before this gets fw_lock,
// fw_load_abort leaves it intact.
static void firmware_class_timeout_work(struct work_struct *work)
{
    struct firmware_priv *fw_priv =
        container_of(work, struct firmware_priv, timeout_work.work);
    mutex_guard g(&fw_lock);
    fw_load_abort(fw_priv);
}

static struct firmware_priv *fw_create_instance(struct firmware *firmware, const char *fw_name,
                                         struct device *device, unsigned opt_flags)
{
    auto *fw_priv = (struct firmware_priv *)kzalloc(sizeof(struct firmware_priv), GFP_KERNEL);
    if (!fw_priv) {
        dev_err(device, "%s: kmalloc failed\n", "fw_create_instance");
        return (struct firmware_priv *)ERR_PTR(-ENOMEM);
    }
    fw_priv->nowait = !!(opt_flags & FW_OPT_NOWAIT);
    fw_priv->fw = firmware;
    // Initialised even if no timer will be started, because _request_firmware_load cancels it in
    // either case.
    INIT_DELAYED_WORK(&fw_priv->timeout_work, firmware_class_timeout_work);
    struct device *f_dev = &fw_priv->dev;
    device_initialize(f_dev);
    dev_set_name(f_dev, "%s", fw_name);
    f_dev->parent = device;
    f_dev->class_ = &firmware_class;
    return fw_priv;
}

// Test-only: runs when the requester of a user-space load has woken, while
// the loading device's files are still there.
void (*fw_load_woken_hook)(const char *name);

// Publishes the loading device, sleeps until the load ends and takes the device down again. The
// result tells only whether the device could be set up; whether the image arrived is in the
// buffer's status. The reference on fw_priv is used up on success and failure alike.
static int _request_firmware_load(struct firmware_priv *fw_priv, unsigned opt_flags, long timeout)
{
    struct device *f_dev = &fw_priv->dev;
    struct firmware_buf *buf = fw_priv->buf;
    int retval;

    // Announced (if at all) only once its files are there.
    f_dev->kobj.uevent_suppress = 1;
    // Set before user space can write, so that the pages are freed as pages even if the load fails
    // midway.
    buf->is_paged_buf = true;

    retval = device_add(f_dev);
    if (retval) {
        dev_err(f_dev, "%s: device_register failed\n", "_request_firmware_load");
        goto err_put_dev;
    }
    retval = device_create_bin_file(f_dev, &firmware_attr_data);
    if (retval) {
        dev_err(f_dev, "%s: sysfs_create_bin_file failed\n", "_request_firmware_load");
        goto err_del_dev;
    }
    {
        mutex_guard g(&fw_lock);
        // Listed before the loading file appears, since a write to that file may finish the load
        // and unlink the buffer at once.
        list_add(&buf->pending_list, &pending_fw_head);
    }
    retval = device_create_file(f_dev, &dev_attr_loading);
    if (retval) {
        mutex_lock(&fw_lock);
        // The buffer has to leave the list before the requester drops it, or pending_fw_head would
        // lead to freed memory.
        list_del_init(&buf->pending_list);
        mutex_unlock(&fw_lock);
        dev_err(f_dev, "%s: device_create_file failed\n", "_request_firmware_load");
        goto err_del_bin_attr;
    }

    if (opt_flags & FW_OPT_UEVENT) {
        buf->need_uevent = true;
        f_dev->kobj.uevent_suppress = 0;
        dev_dbg(f_dev, "firmware: requesting %s\n", buf->fw_id);
        // Only an announced load with a finite limit gets a timer; otherwise the wait below lasts
        // until something else ends the load.
        if (timeout != MAX_SCHEDULE_TIMEOUT)
            schedule_delayed_work(&fw_priv->timeout_work, (unsigned long)timeout);
        // Sent with fw_lock free, because firmware_uevent takes it to read the name.
        kobject_uevent(&fw_priv->dev.kobj, KOBJ_ADD);
    }

    wait_for_completion(&buf->completion);
    if (fw_load_woken_hook)
        fw_load_woken_hook(buf->fw_id);
    // Waits out a timer callback that is already running, because put_device below may free the
    // record that contains it. fw_lock must not be held here, as the callback takes it.
    cancel_delayed_work_sync(&fw_priv->timeout_work);

    device_remove_file(f_dev, &dev_attr_loading);
// The labels undo the set-up in reverse order, starting from the step that failed; a normal end
// runs through them all.
err_del_bin_attr:
    device_remove_bin_file(f_dev, &firmware_attr_data);
err_del_dev:
    device_del(f_dev);
err_put_dev:
    put_device(f_dev);
    return retval;
}

static int fw_load_from_user_helper(struct firmware *firmware, const char *name,
                                    struct device *device,
                             unsigned opt_flags, long timeout)
{
    struct firmware_priv *fw_priv = fw_create_instance(firmware, name, device, opt_flags);
    if (IS_ERR(fw_priv))
        return (int)PTR_ERR(fw_priv);
    // The device only borrows the buffer; the reference stays in firmware->priv until the
    // requester releases it.
    fw_priv->buf = (struct firmware_buf *)firmware->priv;
    return _request_firmware_load(fw_priv, opt_flags, timeout);
}

// ---- requests ------------------------------------------------------------------------

static bool fw_get_builtin_firmware(struct firmware *fw, const char *name)
{
    for (const struct builtin_fw *b = builtin_fw_table; b->name; b++) {
        if (!strcmp(name, b->name)) {
            fw->size = b->size;
            fw->data = (const u8 *)b->data;
            return true;
        }
    }
    return false;
}

static bool fw_is_builtin_firmware(const struct firmware *fw)
{
    for (const struct builtin_fw *b = builtin_fw_table; b->name; b++)
        if (fw->data == b->data)
            return true;
    return false;
}

// Waits for the buffer another request is loading.
static int sync_cached_firmware_buf(struct firmware_buf *buf)
{
    int ret = 0;
    mutex_lock(&fw_lock);
    while (!test_bit(FW_STATUS_DONE, &buf->status)) {
        if (test_bit(FW_STATUS_ABORT, &buf->status)) {
            ret = -ENOENT;
            break;
        }
        // The lock is let go while waiting, because whoever finishes the load needs it to set the
        // status.
        mutex_unlock(&fw_lock);
        wait_for_completion(&buf->completion);
        mutex_lock(&fw_lock);
    }
    // An empty image is a failure for its loader: the same for the others.
    if (!ret && !buf->size)
        ret = -ENOENT;
    mutex_unlock(&fw_lock);
    return ret;
}

// 1 with a built-in or shared image already in place, 0 to load, or an
// error.
static int _request_firmware_prepare(struct firmware **firmware_p, const char *name,
                              struct device *device)
{
    auto *firmware = (struct firmware *)kzalloc(sizeof(struct firmware), GFP_KERNEL);
    *firmware_p = firmware;
    if (!firmware) {
        dev_err(device, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
        return -ENOMEM;
    }
    if (fw_get_builtin_firmware(firmware, name)) {
        printk(KERN_INFO "firmware: using built-in firmware %s\n", name);
        return 1;
    }
    struct firmware_buf *buf = nullptr;
    int ret = fw_lookup_and_allocate_buf(name, &fw_cache, &buf);
    // Stored before the result is looked at: if waiting for the shared buffer fails,
    // release_firmware finds the reference here and drops it.
    firmware->priv = buf;
    if (ret > 0) {
        ret = sync_cached_firmware_buf(buf);
        if (!ret) {
            fw_set_page_data(buf, firmware);
            return 1;
        }
    }
    // ret 0: a new buffer to load.
    return ret;
}

static void firmware_free_data(const struct firmware *fw)
{
    // No buffer is attached if none could be allocated; data is then null, which vfree accepts.
    if (!fw->priv) {
        vfree((void *)fw->data);
        return;
    }
    fw_free_buf((struct firmware_buf *)fw->priv);
}

// The common path of the public calls. Success gives 0 and a record in *firmware_p; failure gives
// an error and leaves null there. The request that made the buffer is its loader and must bring it
// to DONE or ABORT, or the requests that joined it would wait for ever.
static int _request_firmware(const struct firmware **firmware_p, const char *name,
                      struct device *device, unsigned opt_flags)
{
    struct firmware *fw = nullptr;
    bool loader = false;
    long timeout;
    int ret;

    if (!firmware_p)
        return -EINVAL;
    *firmware_p = nullptr;
    // Nothing outside the firmware directories: no absolute names, no "..".
    if (!name || !fw_name_is_safe(name))
        return -EINVAL;

    ret = _request_firmware_prepare(&fw, name, device);
    if (ret < 0)
        goto out_err;
    if (ret > 0)
        goto out_ok;
    // This request loads the buffer; from here a failure must also end the
    // requests waiting on it.
    loader = true;

    timeout = (long)firmware_loading_timeout();
    if (opt_flags & FW_OPT_NOWAIT) {
        // An asynchronous request can wait here while user helpers are disabled. What remains of
        // its time limit is passed on to the user-space load.
        timeout = usermodehelper_read_lock_wait(timeout);
        if (!timeout) {
            dev_dbg(device, "firmware: %s loading timed out\n", name);
            printk(KERN_ERR "firmware: %s loading timed out\n", name);
            ret = -EBUSY;
            goto out_err;
        }
    } else {
        // A synchronous caller is not held up: with helpers disabled it gets -EAGAIN. The lock was
        // not taken, so the jump goes past the unlock.
        ret = usermodehelper_read_trylock();
        if (ret) {
            WARN_ON(ret);
            printk(KERN_WARNING "firmware: %s will not be loaded\n", name);
            ret = -EAGAIN;
            goto out_err;
        }
    }

    ret = fw_get_filesystem_firmware(device, (struct firmware_buf *)fw->priv);
    if (ret) {
        printk(KERN_ERR "firmware: failed to load %s (%d)\n", name, ret);
        if (opt_flags & FW_OPT_FALLBACK) {
            printk(KERN_WARNING "Direct firmware load failed with error %d\n", ret);
            printk(KERN_WARNING "Falling back to user helper\n");
            ret = fw_load_from_user_helper(fw, name, device, opt_flags, timeout);
        }
    }
    if (!ret)
        ret = assign_firmware_buf(fw, device, opt_flags);
    usermodehelper_read_unlock();
    if (ret)
        goto out_err;
out_ok:
    *firmware_p = fw;
    return 0;
out_err:
    // loader is set only once a buffer was obtained, so fw and its priv are valid here. The abort
    // has to come before release_firmware, which may free the buffer.
    if (loader)
        fw_abort_failed_buf((struct firmware_buf *)fw->priv);
    release_firmware(fw);
    return ret;
}

static void request_firmware_work_func(struct work_struct *work)
{
    struct firmware_work *fw_work = container_of(work, struct firmware_work, work);
    const struct firmware *fw;
    int ret = _request_firmware(&fw, fw_work->name, fw_work->device, fw_work->opt_flags);
    (void)ret;
    // cont runs after a failure as well, with fw null, because _request_firmware clears it first.
    fw_work->cont(fw, fw_work->context);
    // The device and module references are dropped only after cont has returned, as its code may
    // live in that module.
    put_device(fw_work->device);
    module_put(fw_work->module);
    kfree(fw_work);
}

} // extern "C"

extern "C" {

int request_firmware(const struct firmware **firmware_p, const char *name, struct device *device)
{
    return _request_firmware(firmware_p, name, device, FW_OPT_UEVENT | FW_OPT_FALLBACK);
}
EXPORT_SYMBOL(request_firmware);

int request_firmware_direct(const struct firmware **firmware_p, const char *name,
                            struct device *device)
{
    // Without the fallback, a failed direct load is reported without asking user space. The name
    // is still recorded for the sleep cache because of FW_OPT_UEVENT.
    return _request_firmware(firmware_p, name, device, FW_OPT_UEVENT);
}
EXPORT_SYMBOL_GPL(request_firmware_direct);

// Takes back a record from a request; null is accepted. The record is freed at once, but the image
// goes only with the buffer's last reference, so other holders keep their data.
void release_firmware(const struct firmware *fw)
{
    if (!fw)
        return;
    if (!fw_is_builtin_firmware(fw))
        firmware_free_data(fw);
    kfree((void *)fw);
}
EXPORT_SYMBOL(release_firmware);

// Queues the request and returns. After a return of 0 cont is called once from the worker; after
// an error it is not called.
int request_firmware_nowait(struct module *module, bool uevent, const char *name,
                            struct device *device, gfp_t gfp, void *context,
                            void (*cont)(const struct firmware *fw, void *context))
{
    auto *fw_work = (struct firmware_work *)kzalloc(sizeof(struct firmware_work), gfp);
    if (!fw_work)
        return -ENOMEM;
    fw_work->module = module;
    fw_work->name = name;
    fw_work->device = device;
    fw_work->context = context;
    fw_work->cont = cont;
    fw_work->opt_flags = FW_OPT_NOWAIT | FW_OPT_FALLBACK | (uevent ? FW_OPT_UEVENT : 0);
    // Keeps the module loaded until cont has run; a module that is already going away gets
    // -EFAULT.
    if (!try_module_get(module)) {
        kfree(fw_work);
        return -EFAULT;
    }
    get_device(fw_work->device);
    INIT_WORK(&fw_work->work, request_firmware_work_func);
    // From here the worker may run and free fw_work, so it is not touched again.
    schedule_work(&fw_work->work);
    return 0;
}
EXPORT_SYMBOL(request_firmware_nowait);

} // extern "C"

extern "C" {

// ---- caching around system sleep ------------------------------------------------

static ASYNC_DOMAIN_EXCLUSIVE(fw_cache_domain);

// One image into the cache: the request's buffer reference stays, only the
// firmware record goes.
static void __async_dev_cache_fw_image(void *data, async_cookie_t)
{
    auto *fce = (struct fw_cache_entry *)data;
    const struct firmware *fw;
    pr_debug("%s: %s\n", "cache_firmware", fce->name);
    // The name is in fw_names already, so assign_firmware_buf takes no extra reference and the
    // request's own becomes the cache's. With no device, nothing is recorded on one.
    int ret = request_firmware(&fw, fce->name, nullptr);
    if (!ret) {
        auto *f = (struct firmware *)fw;
        f->priv = nullptr;
        kfree(f);
    }
    pr_debug("%s: %s ret=%d\n", "cache_firmware", fce->name, ret);
    // A failed load leaves no reference behind, so its name has to go too, or the later clean-up
    // could drop a reference the cache does not own.
    if (ret)
        fw_cache_remove_name(&fw_cache, fce->name);
    kfree(fce);
}

static void dev_cache_fw_name(struct device *dev, void *res, void *)
{
    auto *fwn = (struct fw_name_devm *)res;
    size_t len = strlen(fwn->name);
    // The job's own copy: the cache entry may be gone before the job runs.
    auto *fce = (struct fw_cache_entry *)kmalloc(sizeof(struct fw_cache_entry) + len + 1,
                                                 GFP_KERNEL);
    if (!fce)
        return;
    memcpy(fce->name, fwn->name, len + 1);
    // An image that several devices use is loaded once: only the call that adds the name starts a
    // job, and the job then owns fce.
    if (fw_cache_add_name(&fw_cache, fce->name) > 0) {
        async_schedule_domain(__async_dev_cache_fw_image, fce, &fw_cache_domain);
        return;
    }
    kfree(fce);
}

static int fw_devm_match_any(struct device *, void *res, void *)
{
    return ((struct fw_name_devm *)res)->magic == (unsigned long)&fw_cache;
}

static void dev_cache_fw_images(struct device *dev, void *)
{
    devres_for_each_res(dev, fw_name_devm_release, fw_devm_match_any, nullptr, dev_cache_fw_name,
                        nullptr);
}

static void device_cache_fw_images(void)
{
    // A clean-up left from an earlier sleep would empty the cache while it is being filled. Names
    // still listed from then stay, and their images are not loaded again.
    cancel_delayed_work_sync(&fw_cache.work);
    int old_timeout = loading_timeout;
    // Requests read the limit when they start, so those of the jobs below wait for user space 10
    // seconds at most. The old value comes back once the jobs have ended.
    loading_timeout = 10;
    {
        mutex_guard g(&fw_lock);
        // Set before the devices are walked, so that an image a driver requests meanwhile is kept
        // too.
        fw_cache.state = 1;
    }
    dpm_for_each_dev(nullptr, dev_cache_fw_images);
    async_synchronize_full_domain(&fw_cache_domain);
    loading_timeout = old_timeout;
}

static void device_uncache_fw_images(struct work_struct *)
{
    pr_debug("%s\n", "device_uncache_fw_images");
    for (;;) {
        struct fw_cache_entry *fce = nullptr;
        {
            // One entry is taken per pass, because freeing a buffer may sleep and must not happen
            // under the spinlock. Once unlinked, the entry belongs to this loop.
            spin_guard g(&fw_cache.name_lock);
            if (!list_empty(&fw_cache.fw_names)) {
                fce = list_first_entry(&fw_cache.fw_names, struct fw_cache_entry, list);
                list_del(&fce->list);
            }
        }
        if (!fce)
            break;
        pr_debug("%s: %s\n", "uncache_firmware", fce->name);
        struct firmware_buf *buf;
        {
            spin_guard g(&fw_cache.lock);
            buf = __fw_lookup_buf(fce->name);
        }
        // Drops the cache's reference, which has kept buf valid since the lookup. A driver still
        // using the image holds one of its own.
        if (buf)
            fw_free_buf(buf);
        kfree(fce);
    }
}

// Under fw_lock: requests no event announced can never be answered while
// the system sleeps. Not static: tests end such loads without a sleep.
void kill_requests_without_uevent(void)
{
    struct firmware_buf *buf, *next;
    // Entries are unlinked during the walk, so the next one has to be fetched beforehand.
    list_for_each_entry_safe(buf, next, &pending_fw_head, pending_list) {
        if (buf->need_uevent)
            continue;
        list_del_init(&buf->pending_list);
        set_bit(FW_STATUS_ABORT, &buf->status);
        complete_all(&buf->completion);
    }
}

int fw_pm_notify(struct notifier_block *, unsigned long mode, void *)
{
    switch (mode) {
    case PM_HIBERNATION_PREPARE:
    case PM_SUSPEND_PREPARE:
    case PM_RESTORE_PREPARE:
        {
            mutex_guard g(&fw_lock);
            // Comes before the caching, which waits for its jobs and could otherwise join a load
            // that nobody will answer.
            kill_requests_without_uevent();
        }
        device_cache_fw_images();
        break;
    case PM_POST_SUSPEND:
    case PM_POST_HIBERNATION:
    case PM_POST_RESTORE:
        {
            mutex_guard g(&fw_lock);
            fw_cache.state = 0;
        }
        // The images stay for ten more seconds, so drivers can request them again after waking
        // without a new load. If the work is already queued, its delay starts over.
        mod_delayed_work(system_wq, &fw_cache.work, 10 * HZ);
        break;
    }
    return 0;
}

// Past the devices' suspend no request may join the cache.
static int fw_suspend(void)
{
    fw_cache.state = 0;
    return 0;
}

static struct syscore_ops fw_syscore_ops = {
    .suspend = fw_suspend,
};

// At a restart nobody will answer: every load still waiting for user space
// ends now.
static int fw_shutdown_notify(struct notifier_block *, unsigned long, void *)
{
    mutex_guard g(&fw_lock);
    // Each pass unlinks the first entry, and fw_lock keeps new ones out, so the loop ends.
    while (!list_empty(&pending_fw_head)) {
        struct firmware_buf *buf =
            list_first_entry(&pending_fw_head, struct firmware_buf, pending_list);
        list_del_init(&buf->pending_list);
        set_bit(FW_STATUS_ABORT, &buf->status);
        complete_all(&buf->completion);
    }
    return NOTIFY_DONE;
}

static struct notifier_block fw_shutdown_nb = {
    .notifier_call = fw_shutdown_notify,
    .next = nullptr,
    .priority = 0,
};

static int __init firmware_class_init(void)
{
    // Until this has run both entries are empty strings, which the search skips.
    snprintf(fw_path_updates_release, sizeof(fw_path_updates_release),
             "/lib/firmware/updates/%s", init_utsname()->release);
    snprintf(fw_path_release, sizeof(fw_path_release), "/lib/firmware/%s",
             init_utsname()->release);
    // The work has to be ready before the notifier is registered, since fw_pm_notify cancels and
    // queues it.
    INIT_DELAYED_WORK(&fw_cache.work, device_uncache_fw_images);
    fw_cache.pm_notify.notifier_call = fw_pm_notify;
    register_pm_notifier(&fw_cache.pm_notify);
    register_syscore_ops(&fw_syscore_ops);
    register_reboot_notifier(&fw_shutdown_nb);
    return class_register(&firmware_class);
}
fs_initcall(firmware_class_init);

} // extern "C"
