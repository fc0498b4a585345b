#pragma once
// The log ring as its readers see it: the console loop, syslog, /dev/kmsg and
// crash dumpers walk the same records by (sequence, offset) pairs. Everything
// here is guarded by logbuf_lock (taken with interrupts off).
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/syslog.h>

enum log_flags : u8 {
    LOG_NOCONS  = 1,    // already printed on the consoles as a fragment
    LOG_NEWLINE = 2,    // the text ended a line
    LOG_PREFIX  = 4,    // the text began with a level prefix or has a dictionary
    LOG_CONT    = 8,    // a fragment continued by the next record
};

// Header of a record; text, dictionary and zero padding to 4 bytes follow.
// Crash-dump tools read this layout.
struct printk_log {
    u64 ts_nsec;        // local CPU clock at logging time
    u16 len;            // the whole record; 0 marks the wrap point
    u16 text_len;
    u16 dict_len;
    u8 facility;
    u8 flags : 5;
    u8 level : 3;
};
static_assert(sizeof(struct printk_log) == 16);
static_assert(__builtin_offsetof(struct printk_log, len) == 8);
static_assert(__builtin_offsetof(struct printk_log, text_len) == 10);
static_assert(__builtin_offsetof(struct printk_log, dict_len) == 12);
static_assert(__builtin_offsetof(struct printk_log, facility) == 14);

#define LOG_ALIGN       4
#define __LOG_BUF_LEN   (1 << 17)
#define LOG_LINE_MAX    992     // formatting and continuation buffers
#define PREFIX_MAX      32
#define LOG_DICT_MAX    1024    // longer dictionaries are cut

extern "C" {
extern raw_spinlock_t logbuf_lock;
extern char *log_buf;
extern u32 log_buf_len;
extern u64 log_first_seq;       // oldest record still held
extern u32 log_first_idx;
extern u64 log_next_seq;        // the next record to be stored
extern u32 log_next_idx;
extern u64 log_last_ts;
// The CPU inside vprintk_emit's locked part; UINT_MAX when none.
extern unsigned int logbuf_cpu;

// Reader positions: syslog (with the flags of its last record and the bytes
// of a partly read one), its clear mark, and the console loop.
extern u64 syslog_seq;
extern u32 syslog_idx;
extern enum log_flags syslog_prev;
extern size_t syslog_partial;
extern u64 clear_seq;
extern u32 clear_idx;
extern u64 console_seq;
extern u32 console_idx;
extern enum log_flags console_prev;

extern bool printk_time;
extern bool ignore_loglevel;
extern bool printk_killswitch;

// Appends one record, dropping the oldest ones to make room. ts_nsec 0
// stamps it now. Caller holds logbuf_lock. Text longer than a formatted
// line and dictionaries longer than LOG_DICT_MAX are cut.
void log_store(int facility, int level, enum log_flags flags, u64 ts_nsec,
               const char *dict, u16 dict_len, const char *text, u16 text_len);

// Formats a record for readers: one line per embedded newline, each with the
// prefix ("<n>" for syslog, then the time when printk_time is set), after a
// record with flags prev. With buf NULL only the length is computed;
// otherwise lines that do not fit whole in size bytes are left out.
size_t msg_print_text(const struct printk_log *msg, enum log_flags prev, bool syslog,
                      char *buf, size_t size);

// Moves the ring to a larger block (start-up only); the records and every
// position stay valid.
void log_buf_install(char *new_buf, u32 new_len);
extern u32 new_log_buf_len;     // size wanted by "log_buf_len", 0 when none


struct irq_work;
// Runs this CPU's deferred printk work: the text of printk_sched.
void wake_up_klogd_work_func(struct irq_work *work);
// The lazy work that runs it, one per CPU.
extern struct irq_work wake_up_klogd_work;
}

// The task a continuation fragment belongs to (host tests simulate tasks).
const void *printk_caller(void);

static inline struct printk_log *log_from_idx(u32 idx)
{
    struct printk_log *msg = (struct printk_log *)(log_buf + idx);

    // A zero length is the wrap marker: the record is at the start.
    if (!msg->len)
        return (struct printk_log *)log_buf;
    return msg;
}

static inline u32 log_next(u32 idx)
{
    struct printk_log *msg = (struct printk_log *)(log_buf + idx);

    if (!msg->len) {
        msg = (struct printk_log *)log_buf;
        return msg->len;
    }
    return idx + msg->len;
}

static inline char *log_text(const struct printk_log *msg)
{
    return (char *)msg + sizeof(struct printk_log);
}

static inline char *log_dict(const struct printk_log *msg)
{
    return (char *)msg + sizeof(struct printk_log) + msg->text_len;
}

// --- Consoles (console.cpp registers them, printk.cpp prints on them) ------

struct semaphore;
struct console;
struct __wait_queue_head;
extern "C" {
// Serialises console state and printing; counting, initialised to 1.
extern struct semaphore console_sem;
extern int console_locked;      // the holder may print
extern int console_suspended;
extern int console_may_schedule;
// A just-registered console that alone replays the older records.
extern struct console *exclusive_console;
// The "console=" option; the text must outlive start-up (options point in).
int console_setup(char *str);
}
