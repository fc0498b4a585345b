// The persistent store's core: the one backend, the dumper that saves the
// newest log lines at an oops or panic (each part deflated when that makes
// it smaller), and the read pass that turns the backend's records into
// files, inflating the compressed ones.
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
#define Z_SOLO
#define Z_PREFIX
#include <zlib.h>

namespace {

// The stream's parameters, shared by both directions.
constexpr int COMPR_LEVEL = 6;
constexpr int WINDOW_BITS = 12;
constexpr int MEM_LEVEL = 4;
// zlib's own figures: deflate takes (1 << (wbits + 2)) + (1 << (memlevel +
// 9)) bytes besides its state, inflate a window of 1 << wbits besides its
// state; each state stays below the slack.
constexpr size_t STATE_SLACK = 12288;
constexpr size_t DEFLATE_WS = (1u << (WINDOW_BITS + 2)) + (1u << (MEM_LEVEL + 9)) + STATE_SLACK;
constexpr size_t INFLATE_WS = (1u << WINDOW_BITS) + STATE_SLACK;
constexpr size_t ZLIB_WS = DEFLATE_WS > INFLATE_WS ? DEFLATE_WS : INFLATE_WS;

} // namespace

extern "C" {

struct pstore_info *psinfo;
DEFINE_SPINLOCK(pstore_lock);
unsigned long kmsg_bytes = 10240;
int oopscount;
// Set when an oops was saved while the file system is mounted.
int pstore_new_entry;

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
int update_ms = -1;
module_param(update_ms, int, 0600);

// The uncompressed staging buffer and the one zlib stream, with the
// workspace its allocations come from (never the allocator: the dumper runs
// in a panic). Both are used under the backend's buf_lock.
char *big_oops_buf;
size_t big_oops_buf_sz;
static z_stream stream;
static char *zlib_workspace;
static size_t zlib_workspace_used;

static voidpf zlib_ws_alloc(voidpf opaque, uInt items, uInt size)
{
    u64 n = ALIGN((u64)items * size, 16);
    if (n > ZLIB_WS - zlib_workspace_used)
        return Z_NULL;
    voidpf p = zlib_workspace + zlib_workspace_used;
    zlib_workspace_used += n;
    return p;
}

static void zlib_ws_free(voidpf opaque, voidpf p)
{
}

// A fresh stream over the whole workspace.
static void stream_reset(void)
{
    stream = {};
    stream.zalloc = zlib_ws_alloc;
    stream.zfree = zlib_ws_free;
    zlib_workspace_used = 0;
}

// Deflates inlen bytes into out: the compressed length, or -EIO when that
// is not a whole stream shorter than the input within outlen bytes.
static int pstore_compress(const void *in, void *out, size_t inlen, size_t outlen)
{
    stream_reset();
    if (deflateInit2(&stream, COMPR_LEVEL, Z_DEFLATED, WINDOW_BITS, MEM_LEVEL, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return -EIO;
    stream.next_in = (Bytef *)in;
    stream.avail_in = (uInt)inlen;
    stream.next_out = (Bytef *)out;
    stream.avail_out = (uInt)outlen;
    int err = deflate(&stream, Z_FINISH);
    int end = deflateEnd(&stream);
    if (err != Z_STREAM_END || end != Z_OK || !stream.total_out || stream.total_out >= inlen)
        return -EIO;
    return (int)stream.total_out;
}

// Inflates inlen bytes into out: the length, or -EIO.
static int pstore_decompress(const void *in, void *out, size_t inlen, size_t outlen)
{
    stream_reset();
    if (inflateInit2(&stream, WINDOW_BITS) != Z_OK)
        return -EIO;
    stream.next_in = (Bytef *)in;
    stream.avail_in = (uInt)inlen;
    stream.next_out = (Bytef *)out;
    stream.avail_out = (uInt)outlen;
    int err = inflate(&stream, Z_FINISH);
    int end = inflateEnd(&stream);
    if (err != Z_STREAM_END || end != Z_OK)
        return -EIO;
    return (int)stream.total_out;
}

static void allocate_buf_for_compression(struct pstore_info *psi)
{
    size_t cmpr;
    if (psi->bufsize >= 1000 && psi->bufsize <= 2000)
        cmpr = 56;
    else if (psi->bufsize > 2000 && psi->bufsize <= 3000)
        cmpr = 54;
    else if (psi->bufsize > 3000 && psi->bufsize < 4000)
        cmpr = 52;
    else if (psi->bufsize >= 4000 && psi->bufsize <= 10000)
        cmpr = 45;
    else
        cmpr = 60;
    big_oops_buf_sz = psi->bufsize * 100 / cmpr;
    big_oops_buf = (char *)kmalloc(big_oops_buf_sz, GFP_KERNEL);
    if (!big_oops_buf) {
        pr_err("No memory for uncompressed data; skipping compression\n");
        return;
    }
    zlib_workspace = (char *)kmalloc(ZLIB_WS, GFP_KERNEL);
    if (!zlib_workspace) {
        pr_err("pstore: No memory for compression workspace; skipping compression\n");
        kfree(big_oops_buf);
        big_oops_buf = nullptr;
    }
}

// A part that did not compress: the header, then as much of the newest
// text as the backend's buffer holds.
static size_t copy_kmsg_to_buffer(struct pstore_info *psi, size_t hsize, size_t len)
{
    size_t total = hsize + len;
    if (total <= psi->bufsize) {
        memcpy(psi->buf, big_oops_buf, total);
        return total;
    }
    size_t diff = total - psi->bufsize + hsize;
    memcpy(psi->buf, big_oops_buf, hsize);
    memcpy(psi->buf + hsize, big_oops_buf + diff, psi->bufsize - hsize);
    return psi->bufsize;
}

static void pstore_dowork(struct work_struct *work)
{
    pstore_get_records(1);
}
DECLARE_WORK(pstore_work, pstore_dowork);

static void pstore_timefunc(unsigned long dummy);
DEFINE_TIMER(pstore_timer, pstore_timefunc, 0, 0);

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
        char *dst = big_oops_buf ? big_oops_buf : psi->buf;
        size_t dst_size = big_oops_buf ? big_oops_buf_sz : psi->bufsize;
        size_t hsize = (size_t)scnprintf(dst, dst_size, "%s#%d Part%u\n", why, oopscount, part);
        size_t len;
        if (!kmsg_dump_get_buffer(dumper, true, dst + hsize, dst_size - hsize, &len))
            break;
        size_t size = hsize + len;
        bool compressed = false;
        if (big_oops_buf) {
            int zipped = pstore_compress(big_oops_buf, psi->buf, size, psi->bufsize);
            if (zipped > 0) {
                compressed = true;
                size = (size_t)zipped;
            } else {
                size = copy_kmsg_to_buffer(psi, hsize, len);
            }
        }
        u64 id;
        int ret = psi->write(PSTORE_TYPE_DMESG, reason, &id, part, oopscount, compressed, size, psi);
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
    allocate_buf_for_compression(psi);
    if (pstore_is_mounted())
        pstore_get_records(0);
    kmsg_dump_register(&pstore_dumper);
    if (update_ms >= 0)
        mod_timer(&pstore_timer, jiffies + msecs_to_jiffies(update_ms));
    pr_info("pstore: Registered %s as persistent store backend\n", psi->name);
    return 0;
}
EXPORT_SYMBOL_GPL(pstore_register);

// A compressed record inflated into a buffer of its own (*out): the
// length, or -1 without a staging buffer, or -EIO. The staging buffer and
// the stream belong to the dumper too, hence its lock.
static int inflate_record(struct pstore_info *psi, const char *in, size_t inlen, char **out)
{
    if (!big_oops_buf)
        return -1;
    char *copy = (char *)kmalloc(big_oops_buf_sz, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    unsigned long flags;
    raw_spin_lock_irqsave(&psi->buf_lock, flags);
    int len = pstore_decompress(in, big_oops_buf, inlen, big_oops_buf_sz);
    if (len > 0)
        memcpy(copy, big_oops_buf, (size_t)len);
    raw_spin_unlock_irqrestore(&psi->buf_lock, flags);
    if (len <= 0) {
        kfree(copy);
        return len;
    }
    *out = copy;
    return len;
}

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
        if (compressed && type == PSTORE_TYPE_DMESG) {
            char *unzipped = nullptr;
            int len = inflate_record(psi, buf, (size_t)size, &unzipped);
            if (len > 0) {
                kfree(buf);
                buf = unzipped;
                size = len;
                compressed = false;
            } else {
                pr_err("pstore: decompression failed;returned %d\n", len);
            }
        }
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
