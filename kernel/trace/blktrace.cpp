// Block I/O tracing: per-queue traces made by the trace ioctls, whose probes
// on the block tracepoints write binary records into per-CPU relay files
// under debugfs block/<dev>/; the block trace events and the flag and
// command texts they share with the records.
#include <tovra/blktrace_api.h>
#include <tovra/blkdev.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/partitions.h>
#include <tovra/relay.h>
#include <tovra/debugfs.h>
#include <tovra/libfs.h>
#include <tovra/fs_file.h>
#include <tovra/percpu.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/sched.h>
#include <tovra/rcupdate.h>
#include <tovra/timekeeping.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/uaccess.h>
#include <tovra/byteorder.h>
#include <tovra/export.h>
#include <tovra/trace.h>
#include <tovra/trace_seq.h>
#include <tovra/seq_file.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/preempt.h>
#include <tovra/capability.h>
#include <tovra/kstrtox.h>
#include <tovra/device.h>
#include <tovra/sysfs.h>
#include <tovra/blk-cgroup.h>
#include <tovra/cgroup.h>
#include <tovra/mm.h>
#include <tovra/dcache.h>
#include <tovra/fs.h>
#include <stdarg.h>

#define TRACE_EVENTS_DEFINE
#include <trace/events/block.h>

extern "C" {

// Spells request flags as a short text, in a fixed order. The first 'F' means flush and a later
// one, after the direction letter, means FUA: flush + write + FUA + sync gives "FWFS". At most
// seven letters and the terminator are stored, so the caller's buffer needs eight bytes.
void blk_fill_rwbs(char *rwbs, u64 rw, int bytes)
{
    int i = 0;
    if (rw & REQ_FLUSH)
        rwbs[i++] = 'F';
    // One direction letter is chosen, and write is tested before discard: a request with both
    // flags shows 'W'. 'N' is left for a request with no data and neither flag.
    if (rw & REQ_WRITE)
        rwbs[i++] = 'W';
    else if (rw & REQ_DISCARD)
        rwbs[i++] = 'D';
    else if (bytes)
        rwbs[i++] = 'R';
    else
        rwbs[i++] = 'N';
    if (rw & REQ_FUA)
        rwbs[i++] = 'F';
    if (rw & REQ_RAHEAD)
        rwbs[i++] = 'A';
    if (rw & REQ_SYNC)
        rwbs[i++] = 'S';
    if (rw & REQ_META)
        rwbs[i++] = 'M';
    if (rw & REQ_SECURE)
        rwbs[i++] = 'E';
    rwbs[i] = '\0';
}
EXPORT_SYMBOL_GPL(blk_fill_rwbs);

// Dumps a packet command as hex bytes and shortens a tail of zeros. The caller's buffer needs
// three bytes per command byte, up to 3 * BLK_MAX_CDB, which also covers the " .." ending and the
// terminator. For requests that are not packet commands, or have no command bytes, the text is
// empty.
void blk_dump_cmd(char *buf, struct request *rq)
{
    buf[0] = '\0';
    if (rq->cmd_type != REQ_TYPE_BLOCK_PC || !rq->cmd_len)
        return;
    int len = rq->cmd_len < BLK_MAX_CDB ? rq->cmd_len : BLK_MAX_CDB;
    // One trailing zero stands for all of them.
    int end = len - 1;
    while (end >= 0 && !rq->cmd[end])
        end--;
    // The loop stops at the last non-zero byte, or at -1 if all are zero; this moves on to the
    // first trailing zero, but not past the last byte. For 28 00 00 00, end goes from 0 to 1 and
    // the text is "28 00 ..".
    end = end + 1 < len ? end + 1 : len - 1;
    char *p = buf;
    // The limit of 4 holds a space, two digits and the terminator. scnprintf returns what it
    // stored without the terminator, so the next byte overwrites it: p moves by 2 the first time
    // and by 3 after that.
    for (int i = 0; i <= end; i++)
        p += scnprintf(p, 4, "%s%02x", i ? " " : "", rq->cmd[i]);
    // Four bytes are copied so that the terminator comes along with the three visible characters.
    if (end < len - 1)
        memcpy(p, " ..", 4);
}
EXPORT_SYMBOL_GPL(blk_dump_cmd);

} // extern "C"

namespace {

// Opens every record and note sent to a relay channel. Records in the tracer's buffer don't store
// it; blk_trace_event_print_binary puts the same value back when it writes them out.
constexpr u32 kRecordMagic = BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION;
// Largest payload: a message note's text.
constexpr unsigned kMaxPdu = BLK_TN_MAX_MSG;

} // namespace

extern "C" {

// Number of installed traces over all queues. The tracepoint probes are registered while it is
// above zero; it changes under blk_probe_mutex.
atomic_t blk_probes_ref = ATOMIC_INIT(0);
// Generation number of trace starts, raised by blk_trace_startstop. A task whose btrace_seq
// differs has its name announced before its next relay record. Starting at 1 makes a task whose
// number is still 0 count as not announced.
unsigned int blktrace_seq = 1;
// Traces between start and stop, linked through running_list; trace_note_tsk walks it to announce
// a task's name to each of them.
LIST_HEAD(running_trace_list);
// Guards running_trace_list. The probe path takes it with interrupts already off, so the start,
// stop and remove paths must turn them off too: a probe run from an interrupt on the same CPU
// would otherwise spin forever on a lock its own CPU holds.
DEFINE_RAW_SPINLOCK(running_trace_lock);
// Guards the creation of blk_tree_root and the i_private pointer of the "dropped" and "msg"
// inodes, so that an open either gets a reference to the trace or sees it gone.
DEFINE_MUTEX(blk_tree_mutex);

} // extern "C"

namespace {

// Makes the count and the registration one step. Without it a second trace could return from
// get_probe_ref before the probes are in place, or a first get could overlap with the last put.
DEFINE_MUTEX(blk_probe_mutex);

} // namespace

extern "C" {

struct dentry *blk_tree_root;
// Chooses where records go: into the tracer's ring buffer when true, into the trace's relay
// channel when false. It applies to all queues at once.
bool blk_tracer_enabled;
struct trace_array *blk_tr;

} // extern "C"

namespace {

// In the tracer's buffer the common header takes the place of magic,
// sequence and time.
static_assert(sizeof(struct trace_entry) == __builtin_offsetof(struct blk_io_trace, sector));

// A type-13 record in the tracer's array; the caller fills it from sector on.
struct blk_io_trace *tracer_reserve(unsigned len, struct ring_buffer **buffer,
                                    struct ring_buffer_event **event, int *pc)
{
    // Null until the tracer is first selected. The test also covers a CPU that sees
    // blk_tracer_enabled set before it sees this pointer.
    struct trace_array *tr = READ_ONCE(blk_tr);
    if (!tr)
        return nullptr;
    *buffer = tr->trace_buffer.buffer;
    *pc = (int)(preempt_count() & ~PREEMPT_NEED_RESCHED);
    *event = trace_buffer_lock_reserve(*buffer, TRACE_BLK, sizeof(struct blk_io_trace) + len, 0,
                                       *pc);
    // A reservation can fail, and then the record is dropped without being counted. A non-null
    // result has to be committed by the caller with the same buffer, event and pc.
    return *event ? (struct blk_io_trace *)ring_buffer_event_data(*event) : nullptr;
}

// Copies a finished record into the ring buffer. The part before sector belongs to the ring
// buffer's own entry header and must not be overwritten, so magic, sequence and time set in t are
// not carried over.
void tracer_record(const struct blk_io_trace *t, const void *pdu, unsigned len)
{
    struct ring_buffer *buffer;
    struct ring_buffer_event *event;
    int pc;
    struct blk_io_trace *r = tracer_reserve(len, &buffer, &event, &pc);
    if (!r)
        return;
    memcpy(&r->sector, &t->sector, sizeof(*t) - __builtin_offsetof(struct blk_io_trace, sector));
    r->pdu_len = (u16)len;
    // The payload lies directly behind the fixed part, where pdu_start looks for it.
    if (len)
        memcpy(r + 1, pdu, len);
    trace_buffer_unlock_commit(buffer, event, 0, pc);
}

bool trace_live(const struct blk_trace *bt)
{
    return READ_ONCE(bt->trace_state) == Blktrace_running;
}

// Builds the record on the stack and writes it into this CPU's relay
// buffer; interrupts off. A full channel loses it (counted by the callback).
void relay_record(struct blk_trace *bt, struct blk_io_trace *t, const void *pdu, unsigned len)
{
    struct {
        struct blk_io_trace t;
        unsigned char pdu[kMaxPdu];
    } rec;
    // Cuts the payload to the room on the stack; pdu_len is set after this, so the stored length
    // matches the bytes that follow.
    if (len > kMaxPdu)
        len = kMaxPdu;
    rec.t = *t;
    rec.t.pdu_len = (u16)len;
    if (len)
        memcpy(rec.pdu, pdu, len);
    // Writes the fixed part and the payload in a single call, so that a record is not split
    // between sub-buffers. The unused end of the stack buffer isn't written.
    __relay_write(bt->rchan, &rec, sizeof(rec.t) + len);
}

} // namespace

extern "C" {

// Writes a note, a record with no sector, byte count or sequence number, whose data is in the
// payload. It doesn't test whether the trace is running; callers do that or pick running traces.
// The caller must have interrupts off, since the CPU number and the per-CPU channel buffer have to
// stay the same throughout.
static void trace_note(struct blk_trace *bt, pid_t pid, u32 action, const void *data, unsigned len)
{
    // Read once, so that the test and the branch at the end agree. With two reads, a tracer
    // switched off in between could send a message of a trace without a channel to relay_record.
    bool tracer = READ_ONCE(blk_tracer_enabled);
    // The tracer's text shows messages only: process and time notes are for
    // the relay collector, and would print as actions.
    if (tracer ? action != BLK_TN_MESSAGE : !bt->rchan)
        return;
    struct blk_io_trace t = {};
    t.magic = kRecordMagic;
    t.time = (u64)ktime_to_ns(ktime_get());
    t.device = bt->dev;
    t.action = action;
    t.pid = (u32)pid;
    t.cpu = (u32)smp_processor_id();
    if (tracer)
        tracer_record(&t, data, len);
    else
        relay_record(bt, &t, data, len);
}

} // extern "C"

namespace {

// Announces the task's name to every running trace once per generation.
void trace_note_tsk(struct task_struct *tsk)
{
    // The caller has interrupts off, so the plain lock below is enough. Setting the number here
    // keeps the task's later records from repeating the announcement until another trace is
    // started.
    tsk->btrace_seq = READ_ONCE(blktrace_seq);
    raw_spin_guard g(&running_trace_lock);
    struct blk_trace *bt;
    list_for_each_entry(bt, &running_trace_list, running_list)
        trace_note(bt, tsk->pid, BLK_TN_PROCESS, tsk->comm, sizeof(tsk->comm));
}

// Gives the collector a wall-clock time as seconds and nanoseconds, to set against the monotonic
// time in the records. The note itself carries ktime_get() as its time, so the two clocks can be
// matched.
void trace_note_time(struct blk_trace *bt)
{
    struct timespec now;
    getnstimeofday(&now);
    u32 words[2] = { (u32)now.tv_sec, (u32)now.tv_nsec };
    unsigned long flags;
    local_irq_save(flags);
    trace_note(bt, 0, BLK_TN_TIMESTAMP, words, sizeof(words));
    local_irq_restore(flags);
}

// Formats a message and writes it as a note. A trace that isn't running still takes messages while
// the tracer is on, and the action mask must include BLK_TC_NOTIFY. The caller keeps the trace
// alive, by having preemption disabled.
void trace_note_vmessage(struct blk_trace *bt, const char *fmt, va_list args)
{
    if ((!trace_live(bt) && !READ_ONCE(blk_tracer_enabled)) || !(bt->act_mask & BLK_TC_NOTIFY))
        return;
    unsigned long flags;
    local_irq_save(flags);
    // One text buffer per CPU is enough because interrupts stay off until the note is written:
    // nothing else on this CPU can format into it in the meantime.
    char *buf = per_cpu_ptr(bt->msg_data, smp_processor_id());
    // vscnprintf returns the number of characters stored, not the length the full text would have
    // had. The note therefore carries just the text, without a terminator, cut to BLK_TN_MAX_MSG -
    // 1 characters if longer.
    int n = vscnprintf(buf, BLK_TN_MAX_MSG, fmt, args);
    trace_note(bt, 0, BLK_TN_MESSAGE, buf, (unsigned)n);
    local_irq_restore(flags);
}

// Decides whether an event passes the trace's filters; all three must agree.
bool act_log_check(const struct blk_trace *bt, u32 what, u64 sector, pid_t pid)
{
    // One shared category is enough. The upper half of what holds the event's categories, so
    // act_mask is shifted up to meet them; a mask of 0 lets nothing through.
    if (((u32)bt->act_mask << BLK_TC_SHIFT & what) == 0)
        return false;
    // Sector 0 passes whatever the limits are, because events without a position, such as plug,
    // unplug and packet commands, are given as sector 0.
    if (sector && (sector < bt->start_lba || sector > bt->end_lba))
        return false;
    // A pid of 0 in the trace means no filter. The pid compared is that of the task running now,
    // so an event raised from an interrupt is matched against whichever task was interrupted.
    if (bt->pid && (u32)pid != bt->pid)
        return false;
    return true;
}

struct flag_cat {
    u64 flag;
    u32 cat;
};
// Request flags that add a category to a record's action. Read or write is added separately, as
// one of those two always applies.
constexpr flag_cat kFlagCats[] = {
    { REQ_SYNC, BLK_TC_SYNC },       { REQ_RAHEAD, BLK_TC_AHEAD }, { REQ_META, BLK_TC_META },
    { REQ_DISCARD, BLK_TC_DISCARD }, { REQ_FLUSH, BLK_TC_FLUSH },  { REQ_FUA, BLK_TC_FUA },
};

} // namespace

extern "C" {

// Common end of the block event probes: adds the categories from the request flags, applies the
// filters and writes the record to the tracer or the relay channel. The caller holds off
// preemption, which keeps bt from being freed while it is in use.
static void __blk_add_trace(struct blk_trace *bt, u64 sector, u32 bytes, u64 rw, u32 what, int error,
                            unsigned pdu_len, const void *pdu)
{
    // One reading serves the whole call. If it is false, the trace must be running to get further,
    // and a running trace has a channel; a second reading could break that link.
    bool tracer = READ_ONCE(blk_tracer_enabled);
    if (!trace_live(bt) && !tracer)
        return;
    what |= BLK_TC_ACT((rw & REQ_WRITE) ? BLK_TC_WRITE : BLK_TC_READ);
    for (const flag_cat &fc : kFlagCats)
        if (rw & fc.flag)
            what |= BLK_TC_ACT(fc.cat);
    struct task_struct *tsk = current;
    if (!act_log_check(bt, what, sector, tsk->pid))
        return;

    // From here to the write, interrupts stay off: the sequence number and the channel buffer
    // belong to this CPU, and an event from an interrupt in between could take a number out of
    // order.
    unsigned long flags;
    local_irq_save(flags);
    unsigned int cpu = smp_processor_id();
    struct blk_io_trace t = {};
    if (tracer) {
        // The record holds a pid and no name. This saves the name for trace_find_cmdline, which
        // the text output calls later.
        tracing_record_cmdline(tsk);
        t.cpu = cpu;
        t.pid = (u32)tsk->pid;
        t.sector = sector;
        t.bytes = bytes;
        t.action = what;
        t.device = bt->dev;
        t.error = (u16)error;
        tracer_record(&t, pdu, pdu_len < kMaxPdu ? pdu_len : kMaxPdu);
        local_irq_restore(flags);
        return;
    }
    // The name note goes into this CPU's buffer before the record, so a collector that reads in
    // order knows the task by the time its first record arrives.
    if (unlikely(tsk->btrace_seq != READ_ONCE(blktrace_seq)))
        trace_note_tsk(tsk);
    t.magic = kRecordMagic;
    // Counted per CPU from 1, with no locking. Notes don't take a number, and a record lost to a
    // full channel has already used one, so a gap shows the loss.
    t.sequence = (u32)++*per_cpu_ptr(bt->sequence, cpu);
    t.time = (u64)ktime_to_ns(ktime_get());
    t.cpu = cpu;
    t.pid = (u32)tsk->pid;
    t.sector = sector;
    t.bytes = bytes;
    t.action = what;
    t.device = bt->dev;
    t.error = (u16)error;
    relay_record(bt, &t, pdu, pdu_len);
    local_irq_restore(flags);
}

} // extern "C"

namespace {

// Loads the queue's trace without a lock. The pointer is good until preemption is enabled again:
// blk_trace_remove clears it first and then waits for such sections before it frees the trace.
struct blk_trace *queue_trace(struct request_queue *q)
{
    return READ_ONCE(q->blk_trace);
}

// Records a request event. A packet command has no meaningful position, so it goes in as sector 0
// with the command bytes as payload; any other request gives its sector and no payload.
void blk_add_trace_rq(struct request_queue *q, struct request *rq, u32 nr_bytes, u32 what)
{
    struct blk_trace *bt = queue_trace(q);
    if (!bt)
        return;
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
        unsigned len = rq->cmd_len < BLK_MAX_CDB ? rq->cmd_len : BLK_MAX_CDB;
        __blk_add_trace(bt, 0, nr_bytes, rq->cmd_flags, what | BLK_TC_ACT(BLK_TC_PC), rq->errors,
                        len, rq->cmd);
    } else {
        __blk_add_trace(bt, blk_rq_pos(rq), nr_bytes, rq->cmd_flags,
                        what | BLK_TC_ACT(BLK_TC_FS), rq->errors, 0, nullptr);
    }
}

void probe_rq_abort(void *, struct request_queue *q, struct request *rq)
{
    blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_ABORT);
}
void probe_rq_insert(void *, struct request_queue *q, struct request *rq)
{
    blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_INSERT);
}
void probe_rq_issue(void *, struct request_queue *q, struct request *rq)
{
    blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_ISSUE);
}
void probe_rq_requeue(void *, struct request_queue *q, struct request *rq)
{
    blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_REQUEUE);
}
// Takes the size from the tracepoint and not from the request, since a request may complete in
// parts.
void probe_rq_complete(void *, struct request_queue *q, struct request *rq, unsigned int nr_bytes)
{
    blk_add_trace_rq(q, rq, nr_bytes, BLK_TA_COMPLETE);
}

// Records a bio event with the bio's own sector, size and flags. A bio not marked up to date is
// recorded with EIO if the caller brought no error of its own.
void blk_add_trace_bio(struct request_queue *q, struct bio *bio, u32 what, int error)
{
    struct blk_trace *bt = queue_trace(q);
    if (!bt)
        return;
    if (!error && !bio_flagged(bio, BIO_UPTODATE))
        error = EIO;
    __blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_rw, what, error, 0,
                    nullptr);
}

void probe_bio_bounce(void *, struct request_queue *q, struct bio *bio)
{
    blk_add_trace_bio(q, bio, BLK_TA_BOUNCE, 0);
}
void probe_bio_complete(void *, struct request_queue *q, struct bio *bio, int error)
{
    blk_add_trace_bio(q, bio, BLK_TA_COMPLETE, error);
}
// The request merged into is ignored: the record describes the bio being added. The same holds for
// the front merge.
void probe_bio_backmerge(void *, struct request_queue *q, struct request *, struct bio *bio)
{
    blk_add_trace_bio(q, bio, BLK_TA_BACKMERGE, 0);
}
void probe_bio_frontmerge(void *, struct request_queue *q, struct request *, struct bio *bio)
{
    blk_add_trace_bio(q, bio, BLK_TA_FRONTMERGE, 0);
}
void probe_bio_queue(void *, struct request_queue *q, struct bio *bio)
{
    blk_add_trace_bio(q, bio, BLK_TA_QUEUE, 0);
}

// A request may be allocated with no bio at hand. The event is then recorded with the direction
// alone, at sector 0 with 0 bytes, and shows as 'N' if it is a read.
void blk_add_trace_getrq_common(struct request_queue *q, struct bio *bio, int rw, u32 what)
{
    if (bio) {
        blk_add_trace_bio(q, bio, what, 0);
        return;
    }
    if (struct blk_trace *bt = queue_trace(q))
        __blk_add_trace(bt, 0, 0, (u64)rw, what, 0, 0, nullptr);
}
void probe_getrq(void *, struct request_queue *q, struct bio *bio, int rw)
{
    blk_add_trace_getrq_common(q, bio, rw, BLK_TA_GETRQ);
}
void probe_sleeprq(void *, struct request_queue *q, struct bio *bio, int rw)
{
    blk_add_trace_getrq_common(q, bio, rw, BLK_TA_SLEEPRQ);
}

void probe_plug(void *, struct request_queue *q)
{
    if (struct blk_trace *bt = queue_trace(q))
        __blk_add_trace(bt, 0, 0, 0, BLK_TA_PLUG, 0, 0, nullptr);
}
// Stores the queue depth as a payload. Every multi-byte payload value is written big-endian, and
// as 64 bits here, so that readers don't depend on the machine's byte order; get_pdu_int is the
// reverse.
void probe_unplug(void *, struct request_queue *q, unsigned int depth, bool explicit_unplug)
{
    struct blk_trace *bt = queue_trace(q);
    if (!bt)
        return;
    __be64 rpdu = cpu_to_be64(depth);
    __blk_add_trace(bt, 0, 0, 0, explicit_unplug ? BLK_TA_UNPLUG_IO : BLK_TA_UNPLUG_TIMER, 0,
                    sizeof(rpdu), &rpdu);
}

// The record holds the bio's sector and the payload the new sector, which blk_log_split prints as
// "sector / new sector".
void probe_split(void *, struct request_queue *q, struct bio *bio, sector_t new_sector)
{
    struct blk_trace *bt = queue_trace(q);
    if (!bt)
        return;
    __be64 rpdu = cpu_to_be64(new_sector);
    __blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_rw, BLK_TA_SPLIT,
                    !bio_flagged(bio, BIO_UPTODATE), sizeof(rpdu), &rpdu);
}

// The record itself gives the position after the remap, from the bio; the payload gives the device
// and sector it came from. blk_log_remap prints them as target <- source.
void probe_bio_remap(void *, struct request_queue *q, struct bio *bio, dev_t dev, sector_t from)
{
    struct blk_trace *bt = queue_trace(q);
    if (!bt)
        return;
    struct blk_io_trace_remap r;
    r.device_from = cpu_to_be32(dev);
    r.device_to = cpu_to_be32(bio->bi_bdev ? bio->bi_bdev->bd_dev : 0);
    r.sector_from = cpu_to_be64(from);
    __blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_rw, BLK_TA_REMAP,
                    !bio_flagged(bio, BIO_UPTODATE), sizeof(r), &r);
}

// Passes the data direction as the flags, so a remapped request isn't marked as sync, meta and the
// like, whatever its own flags say.
void probe_rq_remap(void *, struct request_queue *q, struct request *rq, dev_t dev,
                    sector_t from)
{
    struct blk_trace *bt = queue_trace(q);
    if (!bt)
        return;
    struct blk_io_trace_remap r;
    r.device_from = cpu_to_be32(dev);
    r.device_to = cpu_to_be32(rq->rq_disk ? disk_devt(rq->rq_disk) : 0);
    r.sector_from = cpu_to_be64(from);
    __blk_add_trace(bt, blk_rq_pos(rq), blk_rq_bytes(rq), (u64)rq_data_dir(rq), BLK_TA_REMAP,
                    !!rq->errors, sizeof(r), &r);
}

// Pairs a tracepoint's name with its probe, as a bare pointer so that probes of different
// signatures fit one table.
struct probe_entry {
    const char *name;
    void *probe;
};
// The cast hides the signature from the compiler. When a probe or its tracepoint changes, compare
// the parameters by hand: the leading void * is the data pointer given at registration, null here,
// and the tracepoint's own arguments follow.
#define BLK_PROBE(tp, fn) { #tp, (void *)(void (*)(void))fn }
const probe_entry kProbes[] = {
    BLK_PROBE(block_rq_abort, probe_rq_abort),
    BLK_PROBE(block_rq_insert, probe_rq_insert),
    BLK_PROBE(block_rq_issue, probe_rq_issue),
    BLK_PROBE(block_rq_requeue, probe_rq_requeue),
    BLK_PROBE(block_rq_complete, probe_rq_complete),
    BLK_PROBE(block_bio_bounce, probe_bio_bounce),
    BLK_PROBE(block_bio_complete, probe_bio_complete),
    BLK_PROBE(block_bio_backmerge, probe_bio_backmerge),
    BLK_PROBE(block_bio_frontmerge, probe_bio_frontmerge),
    BLK_PROBE(block_bio_queue, probe_bio_queue),
    BLK_PROBE(block_getrq, probe_getrq),
    BLK_PROBE(block_sleeprq, probe_sleeprq),
    BLK_PROBE(block_plug, probe_plug),
    BLK_PROBE(block_unplug, probe_unplug),
    BLK_PROBE(block_split, probe_split),
    BLK_PROBE(block_bio_remap, probe_bio_remap),
    BLK_PROBE(block_rq_remap, probe_rq_remap),
};

void blk_register_tracepoints()
{
    // A failed registration only warns. The trace is still set up, without the events of that
    // tracepoint.
    for (const probe_entry &p : kProbes)
        WARN(tracepoint_probe_register(p.name, p.probe, nullptr), "blktrace: %s probe\n", p.name);
}

void blk_unregister_tracepoints()
{
    for (size_t i = ARRAY_SIZE(kProbes); i-- > 0;)
        tracepoint_probe_unregister(kProbes[i].name, kProbes[i].probe, nullptr);
    // A probe may still be running on another CPU after it was unregistered; this waits until such
    // calls are over.
    synchronize_sched();
}

// Takes one reference per installed trace; the first registers the probes. They then run for every
// queue and leave at once where the queue has no trace.
void get_probe_ref()
{
    mutex_guard g(&blk_probe_mutex);
    if (atomic_inc_return(&blk_probes_ref) == 1)
        blk_register_tracepoints();
}

void put_probe_ref()
{
    mutex_guard g(&blk_probe_mutex);
    if (atomic_dec_and_test(&blk_probes_ref))
        blk_unregister_tracepoints();
}

// Runs when the last reference goes, which may be the closing of a "dropped" or "msg" file long
// after teardown. It also serves a trace that blk_trace_alloc could only half build, where one of
// the per-CPU areas may be null.
void blk_trace_release(struct kref *ref)
{
    struct blk_trace *bt = container_of(ref, struct blk_trace, ref);
    free_percpu(bt->sequence);
    free_percpu(bt->msg_data);
    kfree(bt);
}

void blk_trace_put(struct blk_trace *bt)
{
    kref_put(&bt->ref, blk_trace_release);
}

} // namespace

extern "C" {

// Takes away what the trace made in debugfs and its channel, and drops the
// queue's reference; open "dropped" and "msg" files keep the rest. The
// caller set gone and waited a grace period, so no writer uses the channel.
static void blk_trace_free(struct blk_trace *bt)
{
    {
        // Under this mutex blk_trace_file_open either took its own reference already or now finds
        // null. Doing this before the final put is what makes the reference taken there valid.
        mutex_guard g(&blk_tree_mutex);
        struct dentry *files[] = { bt->msg_file, bt->dropped_file };
        for (struct dentry *d : files)
            if (d && d->d_inode)
                d->d_inode->i_private = nullptr;
    }
    debugfs_remove(bt->msg_file);
    debugfs_remove(bt->dropped_file);
    // The channel's files lie in the trace's directory, so the channel closes before the directory
    // is removed. A trace made through sysfs has no channel and no files.
    if (bt->rchan)
        relay_close(bt->rchan);
    bt->rchan = nullptr;
    debugfs_remove(bt->dir);
    blk_trace_put(bt);
}

} // extern "C"

namespace {

// Returns a zeroed trace with one reference, which belongs to the queue once the trace is
// installed. The empty list node lets a later list_del_init work on it.
struct blk_trace *blk_trace_alloc()
{
    auto *bt = (struct blk_trace *)kzalloc(sizeof(struct blk_trace), GFP_KERNEL);
    if (!bt)
        return nullptr;
    kref_init(&bt->ref);
    INIT_LIST_HEAD(&bt->running_list);
    bt->sequence = alloc_percpu(unsigned long);
    bt->msg_data = (char *)__alloc_percpu(BLK_TN_MAX_MSG, 1);
    if (!bt->sequence || !bt->msg_data) {
        blk_trace_put(bt);
        return nullptr;
    }
    return bt;
}

// A file whose trace was torn down opens no more (the inode outlives it).
int blk_trace_file_open(struct inode *inode, struct file *filp)
{
    mutex_guard g(&blk_tree_mutex);
    auto *bt = (struct blk_trace *)inode->i_private;
    if (!bt)
        return -ENODEV;
    kref_get(&bt->ref);
    filp->private_data = bt;
    return 0;
}

int blk_trace_file_release(struct inode *, struct file *filp)
{
    blk_trace_put((struct blk_trace *)filp->private_data);
    return 0;
}

// Reads the count of channel-full events. Sixteen bytes are enough: ten digits, the newline and
// the terminator make 12. The reference taken at open keeps the count readable after teardown.
ssize_t blk_dropped_read(struct file *filp, user_ptr<char> buffer, size_t count, loff_t *ppos)
{
    auto *bt = (struct blk_trace *)filp->private_data;
    char buf[16];
    int n = scnprintf(buf, sizeof(buf), "%u\n", (unsigned)atomic_read(&bt->dropped));
    return simple_read_from_buffer(buffer, count, ppos, buf, (size_t)n);
}

const struct file_operations blk_dropped_fops = {
    .llseek = default_llseek,
    .read = blk_dropped_read,
    .open = blk_trace_file_open,
    .release = blk_trace_file_release,
};

// Puts a line from user space into the trace as a message. It reports the full count even when the
// trace isn't running or its mask excludes messages.
ssize_t blk_msg_write(struct file *filp, user_ptr<const char> buffer, size_t count, loff_t *)
{
    // One byte stays free for the terminator. The longest accepted text, BLK_TN_MAX_MSG - 1, is
    // also the most trace_note_vmessage keeps, so nothing is cut later.
    if (count >= BLK_TN_MAX_MSG)
        return -EINVAL;
    char msg[BLK_TN_MAX_MSG];
    // Done before preemption is disabled, because copying from user space may sleep.
    if (copy_from_user(msg, buffer, count))
        return -EFAULT;
    msg[count] = '\0';
    auto *bt = (struct blk_trace *)filp->private_data;
    // Teardown waits for this section before it closes the channel.
    preempt_disable();
    bool gone = READ_ONCE(bt->gone);
    // The text goes in as an argument and not as the format, so a '%' typed by the user stays a
    // plain character.
    if (!gone)
        __trace_note_message(bt, "%s", msg);
    preempt_enable();
    return gone ? -ENODEV : (ssize_t)count;
}

const struct file_operations blk_msg_fops = {
    .llseek = noop_llseek,
    .write = blk_msg_write,
    .open = blk_trace_file_open,
    .release = blk_trace_file_release,
};

} // namespace

extern "C" {

// Relay asks this when a sub-buffer is filled: 1 lets it move on to the next. Returning 0 when all
// are unread keeps the older data and loses the new record, which is counted in dropped.
static int blk_subbuf_start_callback(struct rchan_buf *buf, void *, void *, size_t)
{
    if (!relay_buf_full(buf))
        return 1;
    atomic_inc(&((struct blk_trace *)buf->chan->private_data)->dropped);
    return 0;
}

static int blk_remove_buf_file_callback(struct dentry *dentry)
{
    debugfs_remove(dentry);
    return 0;
}

// Leaves is_global alone, so that relay keeps a separate buffer and file for each CPU.
static struct dentry *blk_create_buf_file_callback(const char *filename, struct dentry *parent,
                                                   umode_t mode, struct rchan_buf *buf, int *is_global)
{
    (void)is_global;
    return debugfs_create_file(filename, mode, parent, buf, &relay_file_operations);
}

struct rchan_callbacks blk_relay_callbacks = {
    .subbuf_start = blk_subbuf_start_callback,
    .create_buf_file = blk_create_buf_file_callback,
    .remove_buf_file = blk_remove_buf_file_callback,
};

} // extern "C"

namespace {

// Builds a trace, its debugfs files and its channel, and installs it on the queue in the setup
// state; nothing goes to the channel until it is started. On success buts->name holds the
// directory name, which the caller hands back to user space.
int do_blk_trace_setup(struct request_queue *q, const char *name, dev_t dev,
                       struct block_device *bdev, struct blk_user_trace_setup *buts)
{
    lockdep_assert_held(&q->blk_trace_mutex);
    if (!buts->buf_size || !buts->buf_nr)
        return -EINVAL;
    // Every record must fit a sub-buffer, and the channels of all CPUs may
    // take at most a quarter of memory.
    u64 per_cpu = (u64)buts->buf_size * buts->buf_nr;
    // Worked in 64 bits, as is the product it is compared with. With 4 GiB of memory and 8 CPUs
    // online the limit is 1 GiB / 8 = 128 MiB per CPU; 4 sub-buffers of 512 KiB need 2 MiB and
    // stay below it.
    u64 limit = (u64)totalram_pages * PAGE_SIZE / 4 / num_online_cpus();
    if (buts->buf_size < BLK_TRACE_MIN_SUBBUF || buts->buf_size > BLK_TRACE_MAX_SUBBUF ||
        per_cpu > limit)
        return -EINVAL;
    // A second trace on the queue would only fail later, on its directory.
    if (q->blk_trace)
        return -EBUSY;
    strlcpy(buts->name, name, BLKTRACE_BDEV_SIZE);
    // A device name may contain slashes, but it has to be a single directory name here:
    // "cciss/c0d0" becomes "cciss_c0d0".
    for (char *p = buts->name; *p; p++)
        if (*p == '/')
            *p = '_';

    struct blk_trace *bt = blk_trace_alloc();
    if (!bt)
        return -ENOMEM;
    int ret = -ENOENT;
    {
        // Two queues may be set up at the same time, each under its own trace mutex; this one lets
        // just one of them create the shared "block" directory, which then stays.
        mutex_guard g(&blk_tree_mutex);
        if (!blk_tree_root)
            blk_tree_root = debugfs_create_dir("block", nullptr);
    }
    if (!blk_tree_root)
        goto err;
    bt->dir = debugfs_create_dir(buts->name, blk_tree_root);
    if (!bt->dir)
        goto err;
    bt->dev = dev;
    atomic_set(&bt->dropped, 0);
    // From here on a failure is reported as -EIO; a missing directory was -ENOENT.
    ret = -EIO;
    bt->dropped_file = debugfs_create_file("dropped", 0444, bt->dir, bt, &blk_dropped_fops);
    if (!bt->dropped_file)
        goto err;
    bt->msg_file = debugfs_create_file("msg", 0222, bt->dir, bt, &blk_msg_fops);
    if (!bt->msg_file)
        goto err;
    // The trace is passed as the channel's private data, which is how blk_subbuf_start_callback
    // finds the counter to raise.
    bt->rchan = relay_open("trace", bt->dir, buts->buf_size, buts->buf_nr, &blk_relay_callbacks, bt);
    if (!bt->rchan)
        goto err;

    // Here a mask of 0 stands for all categories, unlike act_mask written through sysfs, where 0
    // is stored as it is and blocks every event.
    bt->act_mask = buts->act_mask ? buts->act_mask : (u16)0xffff;
    bt->start_lba = 0;
    bt->end_lba = ~0ULL;
    if (bdev && bdev != bdev->bd_contains && bdev->bd_part) {
        bt->start_lba = bdev->bd_part->start_sect;
        bt->end_lba = bt->start_lba + bdev->bd_part->nr_sects;
    }
    // A limit of 0 means not given and keeps the default from above. Each limit is replaced on its
    // own, so a caller may set just one.
    if (buts->start_lba)
        bt->start_lba = buts->start_lba;
    if (buts->end_lba)
        bt->end_lba = buts->end_lba;
    bt->pid = buts->pid;
    bt->trace_state = Blktrace_setup;

    // Probes load the pointer without the mutex.
    smp_store_release(&q->blk_trace, bt);
    // Done last, once the trace is complete and visible. blk_trace_remove gives this reference
    // back; the error path below never took it.
    get_probe_ref();
    return 0;
err:
    // Its files may be open already.
    WRITE_ONCE(bt->gone, true);
    // Without a directory no file was ever created, so there can be no message writer to wait for.
    if (bt->dir)
        synchronize_sched();
    blk_trace_free(bt);
    return ret;
}

int blk_trace_setup(struct request_queue *q, const char *name, dev_t dev,
                    struct block_device *bdev, user_ptr<void> arg)
{
    struct blk_user_trace_setup buts;
    if (copy_from_user(&buts, arg, sizeof(buts)))
        return -EFAULT;
    if (int ret = do_blk_trace_setup(q, name, dev, bdev, &buts))
        return ret;
    // User space learns the directory name from this copy. If it fails, the caller couldn't find
    // the trace's files, so the trace is taken down again.
    if (copy_to_user(arg, &buts, sizeof(buts))) {
        blk_trace_remove(q);
        return -EFAULT;
    }
    return 0;
}

} // namespace

extern "C" {

// Moves a trace between its states: setup or stopped to running, and running to stopped. Any other
// change gives -EINVAL; for a start this also keeps the trace from being linked into the running
// list twice.
static int blk_trace_startstop(struct request_queue *q, bool start)
{
    lockdep_assert_held(&q->blk_trace_mutex);
    struct blk_trace *bt = q->blk_trace;
    if (!bt)
        return -EINVAL;
    if (start) {
        if (bt->trace_state != Blktrace_setup && bt->trace_state != Blktrace_stopped)
            return -EINVAL;
        // Makes each task's stored number out of date, so that names are announced again for the
        // benefit of the trace now starting.
        __atomic_add_fetch(&blktrace_seq, 1, __ATOMIC_SEQ_CST);
        smp_mb();
        {
            raw_spin_guard_irqsave g(&running_trace_lock);
            list_add(&bt->running_list, &running_trace_list);
        }
        WRITE_ONCE(bt->trace_state, Blktrace_running);
        trace_note_time(bt);
        return 0;
    }
    if (bt->trace_state != Blktrace_running)
        return -EINVAL;
    // Cleared before the wait below: probes that begin afterwards see the trace stopped, so the
    // wait has to cover just those already past the test.
    WRITE_ONCE(bt->trace_state, Blktrace_stopped);
    {
        raw_spin_guard_irqsave g(&running_trace_lock);
        list_del_init(&bt->running_list);
    }
    // Records in flight land before the sub-buffers are handed over.
    synchronize_sched();
    // Hands over sub-buffers that are only partly filled, so the collector gets the last records
    // without waiting for more.
    relay_flush(bt->rchan);
    return 0;
}

} // extern "C"

extern "C" {

// Takes the trace off its queue and frees it. The order matters: clear the pointer, leave the
// running list, set gone, wait, and only then free. The wait sleeps, so the caller must not hold a
// spinlock, and the lock above is released at the end of its block.
int blk_trace_remove(struct request_queue *q)
{
    lockdep_assert_held(&q->blk_trace_mutex);
    struct blk_trace *bt = xchg(&q->blk_trace, nullptr);
    if (!bt)
        return -EINVAL;
    // A running trace would stay on the running list unreachable: stop it.
    if (bt->trace_state == Blktrace_running) {
        WRITE_ONCE(bt->trace_state, Blktrace_stopped);
        raw_spin_guard_irqsave g(&running_trace_lock);
        list_del_init(&bt->running_list);
    }
    WRITE_ONCE(bt->gone, true);
    // Probes that loaded the pointer before the exchange, and message
    // writers that saw the trace live, are done after this.
    synchronize_sched();
    blk_trace_free(bt);
    // Comes after the free because it may unregister the probes and wait once more; by then no
    // probe can reach this trace.
    put_probe_ref();
    return 0;
}

int blk_trace_ioctl(struct block_device *bdev, unsigned cmd, user_ptr<void> arg)
{
    struct request_queue *q = bdev_get_queue(bdev);
    if (!q)
        return -ENXIO;
    // The command is checked before the privilege, so that an unknown command gets -ENOTTY from
    // any caller and not -EPERM.
    if (cmd != BLKTRACESETUP && cmd != BLKTRACESTART && cmd != BLKTRACESTOP &&
        cmd != BLKTRACETEARDOWN)
        return -ENOTTY;
    // A trace costs memory and shows every process's I/O; whoever may open
    // the device for reading must not get that.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Taken before the queue's trace mutex, in the same order as the sysfs handlers; the reverse
    // order could deadlock with them.
    mutex_guard g(&bdev->bd_mutex);
    // The node's own mutex keeps out only its own callers: a partition
    // and the whole disk share the queue and its trace.
    mutex_guard gq(&q->blk_trace_mutex);
    switch (cmd) {
    case BLKTRACESETUP: {
        char b[BDEVNAME_SIZE];
        bdevname(bdev, b);
        return blk_trace_setup(q, b, bdev->bd_dev, bdev, arg);
    }
    case BLKTRACESTART:
        return blk_trace_startstop(q, true);
    case BLKTRACESTOP:
        return blk_trace_startstop(q, false);
    case BLKTRACETEARDOWN:
        return blk_trace_remove(q);
    default:
        return -ENOTTY;
    }
}

// Takes the trace mutex itself, so the caller must not hold it. A queue without a trace is left as
// it is.
void blk_trace_shutdown(struct request_queue *q)
{
    mutex_guard g(&q->blk_trace_mutex);
    if (q->blk_trace)
        blk_trace_remove(q);
}

// The caller must keep bt from being freed during the call, as blk_msg_write does with preemption
// disabled and a test of gone.
void __trace_note_message(struct blk_trace *bt, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    trace_note_vmessage(bt, fmt, args);
    va_end(args);
}
EXPORT_SYMBOL_GPL(__trace_note_message);

// Records a driver's own data about a request as the payload. Packet commands are given as sector
// 0, as in blk_add_trace_rq.
void blk_add_driver_data(struct request_queue *q, struct request *rq, void *data, size_t len)
{
    // Teardown's grace period covers this section.
    preempt_disable();
    if (struct blk_trace *bt = READ_ONCE(q->blk_trace)) {
        bool pc = rq->cmd_type == REQ_TYPE_BLOCK_PC;
        // The length is limited while still a size_t. Narrowed first, a length of 2^32 would turn
        // into 0.
        __blk_add_trace(bt, pc ? 0 : blk_rq_pos(rq), blk_rq_bytes(rq), 0, BLK_TA_DRV_DATA,
                        rq->errors, (unsigned)(len < kMaxPdu ? len : kMaxPdu), data);
    }
    preempt_enable();
}
EXPORT_SYMBOL_GPL(blk_add_driver_data);

void blk_trace_msg(struct request_queue *q, const char *fmt, ...)
{
    // Unlike the probes, this is called straight from other code, so it has to hold off preemption
    // itself to keep the trace from being freed.
    preempt_disable();
    if (struct blk_trace *bt = READ_ONCE(q->blk_trace)) {
        va_list args;
        va_start(args, fmt);
        trace_note_vmessage(bt, fmt, args);
        va_end(args);
    }
    preempt_enable();
}
EXPORT_SYMBOL_GPL(blk_trace_msg);

// Always leaves some text in buf: the cgroup's path, or "?" if a link on the way is null or
// cgroup_path returns non-zero.
void blk_trace_cgroup_path(struct blkcg_gq *blkg, char *buf, int len)
{
    if (!blkg || !blkg->blkcg || !blkg->blkcg->css.cgroup ||
        cgroup_path(blkg->blkcg->css.cgroup, buf, len))
        strlcpy(buf, "?", (size_t)len);
}
EXPORT_SYMBOL_GPL(blk_trace_cgroup_path);

} // extern "C"

// ---- The "trace" attributes of a disk ---------------------------------------------------

namespace {

// One category bit and its name, used in both directions by str2mask and mask2str.
struct mask_map {
    u16 mask;
    const char *name;
};

} // namespace

extern "C" {

// No name for BLK_TC_NOTIFY.
extern constexpr mask_map mask_maps[] = {
    { BLK_TC_READ, "read" },       { BLK_TC_WRITE, "write" },       { BLK_TC_FLUSH, "flush" },
    { BLK_TC_SYNC, "sync" },       { BLK_TC_QUEUE, "queue" },       { BLK_TC_REQUEUE, "requeue" },
    { BLK_TC_ISSUE, "issue" },     { BLK_TC_COMPLETE, "complete" }, { BLK_TC_FS, "fs" },
    { BLK_TC_PC, "pc" },           { BLK_TC_AHEAD, "ahead" },       { BLK_TC_META, "meta" },
    { BLK_TC_DISCARD, "discard" }, { BLK_TC_DRV_DATA, "drv_data" }, { BLK_TC_FUA, "fua" },
};

} // extern "C"

namespace {

// A whole hexadecimal number, else a comma-separated list of names. Names
// that begin with hex digits ("fs", "flush", "ahead") are names: a number
// must be all of the text.
int str2mask(char *text, u64 *mask)
{
    // The text is cut up in place, so the caller passes a copy. "read,write" gives the two bits
    // or'ed together; a single unknown name fails the whole text.
    char *s = strim(text);
    unsigned long long v;
    if (!kstrtoull(s, 16, &v)) {
        *mask = v;
        return 0;
    }
    *mask = 0;
    while (s) {
        // strsep sets s to null after the last item, which ends the loop. Empty items are skipped,
        // so "read,,write" is accepted and an empty text gives mask 0.
        char *item = strim(strsep(&s, ","));
        if (!*item)
            continue;
        const mask_map *m = nullptr;
        for (const mask_map &c : mask_maps)
            if (!strcasecmp(item, c.name))
                m = &c;
        if (!m)
            return -EINVAL;
        *mask |= m->mask;
    }
    return 0;
}

// Lists the names of the set bits. BLK_TC_NOTIFY has no name and doesn't show, so reading a full
// mask and writing the same list back turns message notes off.
ssize_t mask2str(char *buf, u16 mask)
{
    ssize_t n = 0;
    for (const mask_map &c : mask_maps)
        if (mask & c.mask)
            n += scnprintf(buf + n, PAGE_SIZE - n, "%s%s", n ? "," : "", c.name);
    n += scnprintf(buf + n, PAGE_SIZE - n, "\n");
    return n;
}

} // namespace

extern "C" {

// A trace without a channel: it records only into the "blk" tracer.
static int blk_trace_setup_queue(struct request_queue *q, struct block_device *bdev)
{
    struct blk_trace *bt = blk_trace_alloc();
    if (!bt)
        return -ENOMEM;
    bt->act_mask = 0xffff;
    bt->dev = bdev->bd_dev;
    bt->start_lba = 0;
    bt->end_lba = ~0ULL;
    if (bdev != bdev->bd_contains && bdev->bd_part) {
        bt->start_lba = bdev->bd_part->start_sect;
        bt->end_lba = bt->start_lba + bdev->bd_part->nr_sects;
    }
    lockdep_assert_held(&q->blk_trace_mutex);
    // The new trace was never visible to anyone, so dropping its one reference frees it at once.
    if (q->blk_trace) {
        blk_trace_put(bt);
        return -EBUSY;
    }
    smp_store_release(&q->blk_trace, bt);
    get_probe_ref();
    return 0;
}

} // extern "C"

namespace {

// The names double as the sysfs file names, through BLK_TRACE_ATTR.
enum class trace_attr { enable, act_mask, pid, start_lba, end_lba };

// Adds to a device attribute the setting it stands for, so that one pair of show and store
// functions can serve all five files. which_attr gets from the inner attribute back to this.
struct blk_trace_attribute {
    struct device_attribute dattr;
    trace_attr which;
};

trace_attr which_attr(struct device_attribute *attr)
{
    return container_of(attr, struct blk_trace_attribute, dattr)->which;
}

ssize_t trace_attr_show_locked(struct request_queue *q, trace_attr which, char *buf)
{
    struct blk_trace *bt = q->blk_trace;
    // Shows 1 for any trace on the queue, including one set up by ioctl; the other files read
    // "disabled" while there is none.
    if (which == trace_attr::enable)
        return scnprintf(buf, PAGE_SIZE, "%u\n", bt ? 1u : 0u);
    if (!bt)
        return scnprintf(buf, PAGE_SIZE, "disabled\n");
    switch (which) {
    case trace_attr::act_mask:
        return mask2str(buf, bt->act_mask);
    case trace_attr::pid:
        return scnprintf(buf, PAGE_SIZE, "%u\n", bt->pid);
    case trace_attr::start_lba:
        return scnprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)bt->start_lba);
    default:
        return scnprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)bt->end_lba);
    }
}

// Applies a value already parsed. Writing any setting other than enable on a queue without a trace
// creates the trace first, so a filter can be written without enabling beforehand.
ssize_t trace_attr_store_locked(struct request_queue *q, struct block_device *bdev,
                                trace_attr which, u64 value)
{
    if (which == trace_attr::enable) {
        // Any non-zero value enables, and fails with -EBUSY if a trace exists. Writing 0 removes
        // whichever trace is there, one made by ioctl too, and gives -EINVAL if there is none.
        if (value)
            return q->blk_trace ? -EBUSY : blk_trace_setup_queue(q, bdev);
        return blk_trace_remove(q);
    }
    if (!q->blk_trace)
        if (int ret = blk_trace_setup_queue(q, bdev))
            return ret;
    struct blk_trace *bt = q->blk_trace;
    switch (which) {
    case trace_attr::act_mask:
        // Probes read the setting without the mutex, so it is stored in one piece.
        WRITE_ONCE(bt->act_mask, (u16)value);
        break;
    case trace_attr::pid:
        WRITE_ONCE(bt->pid, (u32)value);
        break;
    case trace_attr::start_lba:
        bt->start_lba = value;
        break;
    default:
        bt->end_lba = value;
        break;
    }
    return 0;
}

// The disk's whole-device node (its bd_mutex orders these with the disk's
// own ioctls; the queue's trace mutex with every partition's).
struct block_device *attr_bdev(struct device *dev, struct request_queue **q)
{
    struct gendisk *disk = dev_to_disk(dev);
    *q = disk ? disk->queue : nullptr;
    return *q ? bdget_disk(disk, 0) : nullptr;
}

ssize_t sysfs_blk_trace_attr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct request_queue *q;
    // attr_bdev returns the device with a reference held, which bdput gives back below. The inner
    // block ends first, so both mutexes are unlocked while the device is still there.
    struct block_device *bdev = attr_bdev(dev, &q);
    if (!bdev)
        return -ENXIO;
    ssize_t ret;
    {
        mutex_guard g(&bdev->bd_mutex);
        mutex_guard gq(&q->blk_trace_mutex);
        ret = trace_attr_show_locked(q, which_attr(attr), buf);
    }
    bdput(bdev);
    return ret;
}

ssize_t sysfs_blk_trace_attr_store(struct device *dev, struct device_attribute *attr,
                                   const char *buf, size_t count)
{
    // A writable copy, since the parsers change the text. All 15 category names with their commas
    // take 88 characters, so the longest useful list fits.
    char text[160];
    if (!count || count >= sizeof(text))
        return -EINVAL;
    memcpy(text, buf, count);
    text[count] = '\0';
    trace_attr which = which_attr(attr);
    u64 value;
    // act_mask is read as hexadecimal or names, the other settings as decimal: "10" means 0x10 for
    // act_mask but ten for pid. Parsing comes before any lock, so bad input changes nothing.
    if (which == trace_attr::act_mask) {
        if (str2mask(text, &value))
            return -EINVAL;
    } else {
        unsigned long long v;
        if (kstrtoull(strim(text), 10, &v))
            return -EINVAL;
        value = v;
    }
    struct request_queue *q;
    struct block_device *bdev = attr_bdev(dev, &q);
    if (!bdev)
        return -ENXIO;
    ssize_t ret;
    {
        mutex_guard g(&bdev->bd_mutex);
        mutex_guard gq(&q->blk_trace_mutex);
        ret = trace_attr_store_locked(q, bdev, which, value);
    }
    bdput(bdev);
    return ret ? ret : (ssize_t)count;
}

// _name is used both as the file name and as the trace_attr value, so the two must be spelled
// alike.
#define BLK_TRACE_ATTR(_name)                                                                  \
    struct blk_trace_attribute blk_trace_attr_##_name = {                                      \
        __DEVICE_ATTR_INIT(_name, 0644, sysfs_blk_trace_attr_show, sysfs_blk_trace_attr_store), \
        trace_attr::_name                                                                      \
    }

BLK_TRACE_ATTR(enable);
BLK_TRACE_ATTR(act_mask);
BLK_TRACE_ATTR(pid);
BLK_TRACE_ATTR(start_lba);
BLK_TRACE_ATTR(end_lba);

struct attribute *blk_trace_attrs[] = {
    &blk_trace_attr_enable.dattr.attr,    &blk_trace_attr_act_mask.dattr.attr,
    &blk_trace_attr_pid.dattr.attr,       &blk_trace_attr_start_lba.dattr.attr,
    &blk_trace_attr_end_lba.dattr.attr,   nullptr,
};

struct attribute_group blk_trace_attr_group = {
    .name = "trace",
    .attrs = blk_trace_attrs,
};

} // namespace

extern "C" {

int blk_trace_init_sysfs(struct device *dev)
{
    return sysfs_create_group(&dev->kobj, &blk_trace_attr_group);
}

void blk_trace_remove_sysfs(struct device *dev)
{
    sysfs_remove_group(&dev->kobj, &blk_trace_attr_group);
}

} // extern "C"

// ---- The "blk" tracer -----------------------------------------------------------------

namespace {

// Off by default. When set, the tracer prints whole lines of its own in place of the common prefix
// and event text.
enum { TRACE_BLK_OPT_CLASSIC = 0x1 };

} // namespace

extern "C" {

struct tracer_opt blk_tracer_opts[] = {
    { TRACER_OPT(blk_classic, TRACE_BLK_OPT_CLASSIC) },
    { nullptr, 0 },
};

struct tracer_flags blk_tracer_flags = { .val = 0, .opts = blk_tracer_opts };

} // extern "C"

namespace {

typedef bool(blk_log_action_t)(struct trace_iterator *iter, const char *act);
typedef bool(blk_log_fn)(struct trace_seq *s, const struct trace_entry *ent);

// Views a ring buffer entry as a block record. The fields before sector are really the entry
// header here, so time and pid have to come from the iterator or the entry, or from fields after
// sector.
const struct blk_io_trace *te_blk_io_trace(const struct trace_entry *ent)
{
    return (const struct blk_io_trace *)ent;
}

const void *pdu_start(const struct trace_entry *ent)
{
    return te_blk_io_trace(ent) + 1;
}

// Reads a 64-bit big-endian payload, through memcpy so that its alignment doesn't matter. The
// caller must first check that pdu_len is at least 8.
u64 get_pdu_int(const struct trace_entry *ent)
{
    __be64 v;
    memcpy(&v, pdu_start(ent), sizeof(v));
    return be64_to_cpu(v);
}

} // namespace

extern "C" {

// The counterpart of blk_fill_rwbs for stored records: it works from the categories in the action,
// as the request flags are gone by then. Discard is tested before write here, so a record with
// both shows 'D'. Secure has no category and gets no letter.
static void fill_rwbs(char *rwbs, const struct blk_io_trace *t)
{
    int i = 0;
    u32 tc = t->action >> BLK_TC_SHIFT;
    // A message carries no I/O, so its categories are not spelled out.
    if (t->action == BLK_TN_MESSAGE) {
        rwbs[i++] = 'N';
        rwbs[i] = '\0';
        return;
    }
    if (tc & BLK_TC_FLUSH)
        rwbs[i++] = 'F';
    if (tc & BLK_TC_DISCARD)
        rwbs[i++] = 'D';
    else if (tc & BLK_TC_WRITE)
        rwbs[i++] = 'W';
    else if (t->bytes)
        rwbs[i++] = 'R';
    else
        rwbs[i++] = 'N';
    if (tc & BLK_TC_FUA)
        rwbs[i++] = 'F';
    if (tc & BLK_TC_AHEAD)
        rwbs[i++] = 'A';
    if (tc & BLK_TC_SYNC)
        rwbs[i++] = 'S';
    if (tc & BLK_TC_META)
        rwbs[i++] = 'M';
    rwbs[i] = '\0';
}

// Starts a line with device, CPU, time, pid, action and flags. The time is split into seconds and
// nanoseconds: 5000001234 becomes 5.000001234. The device number has its minor in the low 20 bits,
// so 0x800001 prints as 8,1.
static bool blk_log_action_classic(struct trace_iterator *iter, const char *act)
{
    char rwbs[RWBS_LEN + 1];
    unsigned long long ts = iter->ts;
    unsigned long nsec = (unsigned long)(ts % 1000000000ULL);
    unsigned secs = (unsigned)(ts / 1000000000ULL);
    const struct blk_io_trace *t = te_blk_io_trace(iter->ent);
    fill_rwbs(rwbs, t);
    return trace_seq_printf(&iter->seq, "%3d,%-3d %2d %5d.%09lu %5u %2s %3s ",
                            (int)(t->device >> 20), (int)(t->device & 0xfffff), iter->cpu, secs,
                            nsec, (unsigned)iter->ent->pid, act, rwbs);
}

// The short prefix: CPU, time and task are left out because the common trace context prints them
// in front.
static bool blk_log_action(struct trace_iterator *iter, const char *act)
{
    char rwbs[RWBS_LEN + 1];
    const struct blk_io_trace *t = te_blk_io_trace(iter->ent);
    fill_rwbs(rwbs, t);
    return trace_seq_printf(&iter->seq, "%3d,%-3d %2s %3s ", (int)(t->device >> 20),
                            (int)(t->device & 0xfffff), act, rwbs);
}

// Prints the payload as hex in brackets, with a tail of zeros shortened. For 28 00 00 00, end is 1
// after the search and the text is "(28 00 ..) ". An empty payload prints nothing and counts as
// success.
static bool blk_log_dump_pdu(struct trace_seq *s, const struct trace_entry *ent)
{
    const unsigned char *pdu = (const unsigned char *)pdu_start(ent);
    int len = te_blk_io_trace(ent)->pdu_len;
    if (!len)
        return true;
    // One trailing zero stands for all of them.
    int end = len - 1;
    while (end >= 0 && !pdu[end])
        end--;
    // Now the index of the first trailing zero, or len if the last byte isn't zero; in that case
    // the loop never meets it and prints every byte.
    end++;
    if (!trace_seq_putc(s, '('))
        return false;
    for (int i = 0; i < len; i++) {
        if (!trace_seq_printf(s, "%s%02x", i == 0 ? "" : " ", pdu[i]))
            return false;
        if (i == end && end != len - 1)
            return trace_seq_puts(s, " ..) ");
    }
    return trace_seq_puts(s, ") ");
}

static bool blk_log_generic(struct trace_seq *s, const struct trace_entry *ent)
{
    char cmd[TASK_COMM_LEN];
    trace_find_cmdline(ent->pid, cmd);
    const struct blk_io_trace *t = te_blk_io_trace(ent);
    if (t->action & BLK_TC_ACT(BLK_TC_PC)) {
        return trace_seq_printf(s, "%u ", t->bytes) && blk_log_dump_pdu(s, ent) &&
               trace_seq_printf(s, "[%s]\n", cmd);
    }
    // Sizes are shown in 512-byte sectors: 4096 bytes print as 8. Below one sector the position is
    // left out and just the task's name is printed.
    if (t->bytes >> 9)
        return trace_seq_printf(s, "%llu + %u [%s]\n", (unsigned long long)t->sector,
                                t->bytes >> 9, cmd);
    return trace_seq_printf(s, "[%s]\n", cmd);
}

// Like blk_log_generic, but with the error where the task's name would be. Requeue and complete
// use it.
static bool blk_log_with_error(struct trace_seq *s, const struct trace_entry *ent)
{
    const struct blk_io_trace *t = te_blk_io_trace(ent);
    if (t->action & BLK_TC_ACT(BLK_TC_PC))
        return blk_log_dump_pdu(s, ent) && trace_seq_printf(s, "[%d]\n", t->error);
    if (t->bytes >> 9)
        return trace_seq_printf(s, "%llu + %u [%d]\n", (unsigned long long)t->sector,
                                t->bytes >> 9, t->error);
    return trace_seq_printf(s, "%llu [%d]\n", (unsigned long long)t->sector, t->error);
}

static bool blk_log_remap(struct trace_seq *s, const struct trace_entry *ent)
{
    const struct blk_io_trace *t = te_blk_io_trace(ent);
    // Without a full payload the rest would be read from beyond the record, so the line ends here.
    if (t->pdu_len < sizeof(struct blk_io_trace_remap))
        return trace_seq_puts(s, "\n");
    struct blk_io_trace_remap r;
    memcpy(&r, pdu_start(ent), sizeof(r));
    u32 from = be32_to_cpu(r.device_from);
    return trace_seq_printf(s, "%llu + %u <- (%d,%d) %llu\n", (unsigned long long)t->sector,
                            t->bytes >> 9, (int)(from >> 20), (int)(from & 0xfffff),
                            (unsigned long long)be64_to_cpu(r.sector_from));
}

static bool blk_log_plug(struct trace_seq *s, const struct trace_entry *ent)
{
    char cmd[TASK_COMM_LEN];
    trace_find_cmdline(ent->pid, cmd);
    return trace_seq_printf(s, "[%s]\n", cmd);
}

static bool blk_log_unplug(struct trace_seq *s, const struct trace_entry *ent)
{
    char cmd[TASK_COMM_LEN];
    trace_find_cmdline(ent->pid, cmd);
    // A payload too short for the number is shown as depth 0 and not read.
    u64 depth = te_blk_io_trace(ent)->pdu_len >= 8 ? get_pdu_int(ent) : 0;
    return trace_seq_printf(s, "[%s] %llu\n", cmd, (unsigned long long)depth);
}

static bool blk_log_split(struct trace_seq *s, const struct trace_entry *ent)
{
    char cmd[TASK_COMM_LEN];
    trace_find_cmdline(ent->pid, cmd);
    u64 to = te_blk_io_trace(ent)->pdu_len >= 8 ? get_pdu_int(ent) : 0;
    return trace_seq_printf(s, "%llu / %llu [%s]\n",
                            (unsigned long long)te_blk_io_trace(ent)->sector,
                            (unsigned long long)to, cmd);
}

} // extern "C"

namespace {

// How an action is shown: its short and long name, and the function that prints what follows the
// prefix.
struct what2act_entry {
    const char *act[2];         // short, long
    blk_log_fn *print;
};

} // namespace

extern "C" {

// Indexed by the low 16 bits of the action, so the rows must stay in the numeric order of the
// actions. Row 0 is a placeholder with no print function; print_one_line never uses it.
extern const what2act_entry what2act[] = {
    { { "", "" }, nullptr },
    { { "Q", "queue" }, blk_log_generic },
    { { "M", "backmerge" }, blk_log_generic },
    { { "F", "frontmerge" }, blk_log_generic },
    { { "G", "getrq" }, blk_log_generic },
    { { "S", "sleeprq" }, blk_log_generic },
    { { "R", "requeue" }, blk_log_with_error },
    { { "D", "issue" }, blk_log_generic },
    { { "C", "complete" }, blk_log_with_error },
    { { "P", "plug" }, blk_log_plug },
    { { "U", "unplug_io" }, blk_log_unplug },
    { { "UT", "unplug_timer" }, blk_log_unplug },
    { { "I", "insert" }, blk_log_generic },
    { { "X", "split" }, blk_log_split },
    { { "B", "bounce" }, blk_log_generic },
    { { "A", "remap" }, blk_log_remap },
};

// Prints a record as text: a prefix by log_action, then the action's own part. The verbose trace
// flag picks the long action names. An action without a row prints as unknown, and a full output
// buffer is reported as a partial line.
static enum print_line_t print_one_line(struct trace_iterator *iter, bool classic)
{
    struct trace_seq *s = &iter->seq;
    const struct blk_io_trace *t = te_blk_io_trace(iter->ent);
    blk_log_action_t *log_action = classic ? blk_log_action_classic : blk_log_action;
    int long_act = (trace_flags & TRACE_ITER_VERBOSE) ? 1 : 0;
    u32 what = t->action & 0xffff;
    bool ok;
    // Compared with the whole action, before the table lookup. The text is stored without a
    // terminator, so it is copied by its length.
    if (t->action == BLK_TN_MESSAGE) {
        ok = log_action(iter, long_act ? "message" : "m") &&
             trace_seq_putmem(s, pdu_start(iter->ent), t->pdu_len) && trace_seq_putc(s, '\n');
    } else if (what == 0 || what >= ARRAY_SIZE(what2act)) {
        ok = trace_seq_printf(s, "Unknown action %x\n", what);
    } else {
        ok = log_action(iter, what2act[what].act[long_act]) && what2act[what].print(s, iter->ent);
    }
    return ok ? TRACE_TYPE_HANDLED : TRACE_TYPE_PARTIAL_LINE;
}

static enum print_line_t blk_trace_event_print(struct trace_iterator *iter, int flags,
                                               struct trace_event *event)
{
    return print_one_line(iter, false);
}

// Writes the record out in the relay layout: magic, a sequence of 0 and the time are put back in
// front, and the stored bytes from sector on follow as they are, payload included.
static enum print_line_t blk_trace_event_print_binary(struct trace_iterator *iter, int flags,
                                                      struct trace_event *event)
{
    struct trace_seq *s = &iter->seq;
    const struct blk_io_trace *t = te_blk_io_trace(iter->ent);
    const u32 head[2] = { BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION, 0 };
    const u64 ts = iter->ts;
    size_t rest = sizeof(*t) - __builtin_offsetof(struct blk_io_trace, sector) + t->pdu_len;
    bool ok = trace_seq_putmem(s, head, sizeof(head)) && trace_seq_putmem(s, &ts, sizeof(ts)) &&
              trace_seq_putmem(s, &t->sector, rest);
    return ok ? TRACE_TYPE_HANDLED : TRACE_TYPE_PARTIAL_LINE;
}

static int blk_tracer_init(struct trace_array *tr)
{
    WRITE_ONCE(blk_tr, tr);
    WRITE_ONCE(blk_tracer_enabled, true);
    return 0;
}

static void blk_tracer_start(struct trace_array *tr)
{
    WRITE_ONCE(blk_tracer_enabled, true);
}

// Sends later records back to the relay channels. blk_tr stays set, so a record already on its way
// still finds its buffer.
static void blk_tracer_stop(struct trace_array *tr)
{
    WRITE_ONCE(blk_tracer_enabled, false);
}

static void blk_tracer_reset(struct trace_array *tr)
{
    blk_tracer_stop(tr);
}

static void blk_tracer_print_header(struct seq_file *m)
{
    if (!(blk_tracer_flags.val & TRACE_BLK_OPT_CLASSIC))
        return;
    seq_puts(m, "# DEV   CPU TIMESTAMP     PID ACT FLG\n"
                "#  |     |     |           |   |   |\n");
}

static enum print_line_t blk_tracer_print_line(struct trace_iterator *iter)
{
    // The buffer holds other records too (markers, events): read as block
    // records they would print garbage from past their end.
    if (!(blk_tracer_flags.val & TRACE_BLK_OPT_CLASSIC) || iter->ent->type != TRACE_BLK)
        return TRACE_TYPE_UNHANDLED;
    return print_one_line(iter, true);
}

// The common context would repeat the device line's CPU, time and task, so it is switched off
// while classic output is on and back on when that is cleared.
static int blk_tracer_set_flag(u32 old_flags, u32 bit, int set)
{
    // The classic lines carry their own prefix.
    if (bit == TRACE_BLK_OPT_CLASSIC) {
        if (set)
            trace_flags &= ~TRACE_ITER_CONTEXT_INFO;
        else
            trace_flags |= TRACE_ITER_CONTEXT_INFO;
    }
    return 0;
}

struct tracer blk_tracer = {
    .name = "blk",
    .init = blk_tracer_init,
    .reset = blk_tracer_reset,
    .start = blk_tracer_start,
    .stop = blk_tracer_stop,
    .print_header = blk_tracer_print_header,
    .print_line = blk_tracer_print_line,
    .set_flag = blk_tracer_set_flag,
    .flags = &blk_tracer_flags,
};

struct trace_event_functions trace_blk_event_funcs = {
    .trace = blk_trace_event_print,
    .binary = blk_trace_event_print_binary,
};

struct trace_event trace_blk_event = {
    .type = TRACE_BLK,
    .funcs = &trace_blk_event_funcs,
};

static int init_blk_tracer()
{
    // The two calls report failure in opposite ways: this one returns 0 when it fails,
    // register_tracer returns non-zero. If the tracer can't be registered, the event is taken
    // back, so neither is left half set up.
    if (!register_ftrace_event(&trace_blk_event)) {
        pr_warn("Warning: could not register block events\n");
        return 1;
    }
    if (register_tracer(&blk_tracer) != 0) {
        pr_warn("Warning: could not register the block tracer\n");
        unregister_ftrace_event(&trace_blk_event);
        return 1;
    }
    return 0;
}

} // extern "C"

device_initcall(init_blk_tracer);
