// The persistent store's core: the one backend, the dumper that saves the
// newest log lines at an oops or panic, and the read pass that turns the
// backend's records into files.
#define MODULE_PARAM_PREFIX "pstore."
#include <tovra/pstore.h>
#include <tovra/export.h>
#include <tovra/hardirq.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/timer.h>
#include <tovra/workqueue.h>
#include <tovra/jiffies.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "internal.h"

extern "C" {

struct pstore_info *psinfo;
static DEFINE_SPINLOCK(pstore_lock);
unsigned long kmsg_bytes = 10240;
static int oopscount;
// Set when an oops was saved while the file system is mounted.
static int pstore_new_entry;

// Only a backend of this name may register ("pstore.backend=").
static char backend[32];
static int __init pstore_backend_setup(char *str)
{
    strlcpy(backend, str, sizeof(backend));
    return 1;
}
__setup("pstore.backend=", pstore_backend_setup);

// Milliseconds between checks for records saved by a running system's
// oops; negative: never ("pstore.update_ms").
static int update_ms = -1;
module_param(update_ms, int, 0600);

static void pstore_dowork(struct work_struct *work)
{
    pstore_get_records(1);
}
static DECLARE_WORK(pstore_work, pstore_dowork);

static void pstore_timefunc(unsigned long dummy);
static DEFINE_TIMER(pstore_timer, pstore_timefunc, 0, 0);

static void pstore_timefunc(unsigned long dummy)
{
    if (pstore_new_entry) {
        pstore_new_entry = 0;
        schedule_work(&pstore_work);
    }
    int ms = READ_ONCE(update_ms);
    if (ms >= 0)
        mod_timer(&pstore_timer, jiffies + msecs_to_jiffies(ms));
}

void pstore_set_kmsg_bytes(int bytes)
{
    kmsg_bytes = bytes;
}

static const char *get_reason_str(enum kmsg_dump_reason reason)
{
    switch (reason) {
    case KMSG_DUMP_PANIC: return "Panic";
    case KMSG_DUMP_OOPS: return "Oops";
    case KMSG_DUMP_EMERG: return "Emergency";
    case KMSG_DUMP_RESTART: return "Restart";
    case KMSG_DUMP_HALT: return "Halt";
    case KMSG_DUMP_POWEROFF: return "Poweroff";
    default: return "Unknown";
    }
}

bool pstore_cannot_block_path(enum kmsg_dump_reason reason)
{
    if (in_nmi())
        return true;
    return reason == KMSG_DUMP_PANIC || reason == KMSG_DUMP_EMERG;
}
EXPORT_SYMBOL_GPL(pstore_cannot_block_path);

// No compressor is built in: every part is stored as text. Records a
// backend returns compressed stay compressed (".enc.z").
static void pstore_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
    struct pstore_info *psi = psinfo;
    const char *why = get_reason_str(reason);
    unsigned long flags;

    if (pstore_cannot_block_path(reason)) {
        if (!raw_spin_trylock_irqsave(&psi->buf_lock, flags)) {
            // The holder is writing a record into the one buffer: this one
            // is dropped rather than mixed into it.
            pr_err("pstore dump routine blocked in %s path, may corrupt error record\n",
                   in_nmi() ? "NMI" : why);
            return;
        }
    } else {
        raw_spin_lock_irqsave(&psi->buf_lock, flags);
    }
    oopscount++;
    unsigned long total = 0;
    unsigned int part = 1;
    while (total < kmsg_bytes) {
        int hsize = scnprintf(psi->buf, psi->bufsize, "%s#%d Part%u\n", why, oopscount, part);
        size_t len;
        if (!kmsg_dump_get_buffer(dumper, true, psi->buf + hsize, psi->bufsize - hsize, &len))
            break;
        size_t size = hsize + len;
        u64 id;
        int ret = psi->write(PSTORE_TYPE_DMESG, reason, &id, part, oopscount, false, size, psi);
        if (ret == 0 && reason == KMSG_DUMP_OOPS && pstore_is_mounted())
            pstore_new_entry = 1;
        total += size;
        part++;
    }
    raw_spin_unlock_irqrestore(&psi->buf_lock, flags);
}

static struct kmsg_dumper pstore_dumper = {
    .dump = pstore_dump,
};

// The default write: the backend's own buffer through write_buf.
static int pstore_write_compat(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
                               unsigned int part, int count, bool compressed, size_t size,
                               struct pstore_info *psi)
{
    return psi->write_buf(type, reason, id, part, psi->buf, compressed, size, psi);
}

int pstore_register(struct pstore_info *psi)
{
    if (backend[0] && strcmp(backend, psi->name))
        return -EPERM;
    {
        spin_guard g(&pstore_lock);
        if (psinfo)
            return -EBUSY;
        if (!psi->write)
            psi->write = pstore_write_compat;
        mutex_init(&psi->read_mutex);
        psinfo = psi;
    }
    if (!try_module_get(psi->owner)) {
        spin_guard g(&pstore_lock);
        psinfo = nullptr;
        return -EINVAL;
    }
    if (pstore_is_mounted())
        pstore_get_records(0);
    kmsg_dump_register(&pstore_dumper);
    if (update_ms >= 0)
        mod_timer(&pstore_timer, jiffies + msecs_to_jiffies(update_ms));
    pr_info("pstore: Registered %s as persistent store backend\n", psi->name);
    return 0;
}
EXPORT_SYMBOL_GPL(pstore_register);

void pstore_get_records(int quiet)
{
    struct pstore_info *psi = psinfo;
    if (!psi)
        return;
    mutex_guard g(&psi->read_mutex);
    if (psi->open && psi->open(psi))
        return;
    int failed = 0;
    for (;;) {
        u64 id = 0;
        enum pstore_type_id type = PSTORE_TYPE_UNKNOWN;
        int count = 0;
        struct timespec time = {};
        char *buf = nullptr;
        bool compressed = false;
        ssize_t size = psi->read(&id, &type, &count, &time, &buf, &compressed, psi);
        if (size <= 0)
            break;
        if (compressed && type == PSTORE_TYPE_DMESG)
            pr_err("pstore: decompression failed;returned %d\n", -1);
        int rc = pstore_mkfile(type, psi->name, id, count, buf, compressed, (size_t)size, time, psi);
        kfree(buf);
        if (rc && (rc != -EEXIST || !quiet))
            failed++;
    }
    if (psi->close)
        psi->close(psi);
    if (failed)
        pr_warn("pstore: failed to load %d record(s) from '%s'\n", failed, psi->name);
}

} // extern "C"
