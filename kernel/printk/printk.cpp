// The kernel log: one ring of structured records that printk fills and the
// consoles, syslog and /dev/kmsg read by sequence number, plus the console
// lock and the loop that hands the records to the registered consoles.
//
// Records go into the ring at once; consoles print only where it is safe.
// Early on, interrupts are off, so the early console replays the log when it
// registers and console_init replays it when it takes the console lock.
#define MODULE_PARAM_PREFIX "printk."
#include <tovra/kernel.h>
#include <tovra/moduleparam.h>
#include <tovra/printk.h>
#include <tovra/console.h>
#include <tovra/string.h>
#include <tovra/math64.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/percpu.h>
#include <tovra/smp.h>
#include <tovra/sched.h>
#include <tovra/cpumask.h>
#include <tovra/sched_clock.h>
#include <tovra/ratelimit.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/delay.h>
#include <tovra/watchdog.h>
#include <tovra/kstrtox.h>
#include <tovra/wait.h>
#include <tovra/sched.h>
#include <tovra/semaphore.h>
#include <tovra/irq_work.h>
#include <x86/irqflags.h>
#include "internal.h"
#include <trace/events/printk.h>

extern "C" {
int console_printk[4] = {
    7,  // console_loglevel
    4,  // default_message_loglevel
    1,  // minimum_console_loglevel
    7,  // default_console_loglevel
};

DEFINE_RAW_SPINLOCK(logbuf_lock);

// The ring guarded by logbuf_lock; it starts in static storage and may be
// moved to a larger block once during start-up.
char __log_buf[__LOG_BUF_LEN] __aligned(LOG_ALIGN);
char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;
u64 log_first_seq;
u32 log_first_idx;
u64 log_next_seq;
u32 log_next_idx;
// The time stamp of the last record stored (under the ring lock).
u64 log_last_ts;
unsigned int logbuf_cpu = UINT_MAX;
u32 new_log_buf_len;

u64 syslog_seq;
u32 syslog_idx;
enum log_flags syslog_prev;
size_t syslog_partial;
u64 clear_seq;
u32 clear_idx;
u64 console_seq;
u32 console_idx;
enum log_flags console_prev;

bool printk_time = true;
bool ignore_loglevel;
bool printk_killswitch;

struct console *console_drivers;
struct console *early_console;

// Syslog and /dev/kmsg readers waiting for records.
DECLARE_WAIT_QUEUE_HEAD(log_wait);

// Lines printed without a newline are gathered here and stored as one record
// when the line ends (or the buffer fills, or another task prints). Guarded
// by logbuf_lock.
struct cont {
    char buf[LOG_LINE_MAX];
    size_t len;                 // bytes buffered; 0 = unused
    size_t cons;                // bytes already printed on the consoles
    const void *owner;          // the task that printed the first fragment
    u64 ts_nsec;                // time of the first fragment
    u8 level;
    u8 facility;
    enum log_flags flags;       // the flags it was flushed with
    bool flushed;               // in the ring; the consoles still owe the rest
} cont;

// Formatting buffer of vprintk_emit; used only under logbuf_lock.
char textbuf[LOG_LINE_MAX];
bool recursion_bug;
}

namespace {

constexpr int PRINTK_BUF_SIZE = 512;
constexpr int PRINTK_PENDING_WAKEUP = 0x01;
constexpr int PRINTK_PENDING_SCHED = 0x02;
constexpr int PRINTK_PENDING_NMI = 0x04;
constexpr int PRINTK_PENDING_OUTPUT = 0x08;
constexpr int PRINTK_NMI_BUF_SIZE = 4096;

// Text an NMI printed while the ring was locked. Only the CPU's own NMIs
// append; printk_nmi_flush empties it from any CPU.
struct printk_nmi_text {
    atomic_t len;
    atomic_t lost;      // bytes that did not fit
    char text[PRINTK_NMI_BUF_SIZE];
};

} // namespace

DEFINE_PER_CPU(int, printk_pending);
DEFINE_PER_CPU(char[PRINTK_BUF_SIZE], printk_sched_buf);
DEFINE_PER_CPU(struct printk_nmi_text, printk_nmi_buf);
// Lazy: it raises no interrupt of its own and waits for the next tick.
DEFINE_PER_CPU(struct irq_work, wake_up_klogd_work) = {
    IRQ_WORK_LAZY, { nullptr }, wake_up_klogd_work_func
};

__weak const void *printk_caller(void)
{
    return current;
}

extern "C" int printk_get_level(const char *buffer)
{
    if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
        switch (buffer[1]) {
        case '0' ... '7':
        case 'd':
            return buffer[1];
        default:
            break;
        }
    }
    return 0;
}
EXPORT_SYMBOL(printk_get_level);

// --- The ring ------------------------------------------------------------

static __always_inline void log_store_inline(int facility, int level, enum log_flags flags,
                                             u64 ts_nsec, const char *dict, u16 dict_len,
                                             const char *text, u16 text_len)
{
    // Bounded so that a record can never outgrow its u16 length or the ring.
    if (text_len > LOG_LINE_MAX)
        text_len = LOG_LINE_MAX;
    if (dict_len > LOG_DICT_MAX)
        dict_len = LOG_DICT_MAX;

    u32 size = sizeof(struct printk_log) + text_len + dict_len;
    u32 pad_len = (-size) & (LOG_ALIGN - 1);
    size += pad_len;

    while (log_first_seq < log_next_seq) {
        u32 free;
        if (log_next_idx > log_first_idx)
            free = max(log_buf_len - log_next_idx, log_first_idx);
        else
            free = log_first_idx - log_next_idx;
        if (free > size + sizeof(struct printk_log))
            break;
        log_first_idx = log_next(log_first_idx);
        log_first_seq++;
    }
    if (log_next_idx + size + sizeof(struct printk_log) >= log_buf_len) {
        // The wrap marker: a zeroed header whose length 0 sends readers to 0.
        memset(log_buf + log_next_idx, 0, sizeof(struct printk_log));
        log_next_idx = 0;
    }

    struct printk_log *msg = (struct printk_log *)(log_buf + log_next_idx);
    char *p = log_text(msg);
    memcpy(p, text, text_len);
    p += text_len;
    msg->text_len = text_len;
    if (dict_len) {
        memcpy(p, dict, dict_len);
        p += dict_len;
    }
    msg->dict_len = dict_len;
    msg->facility = (u8)facility;
    msg->level = level & 7;
    msg->flags = flags & 0x1f;
    // local_clock's value: the ring lock keeps preemption off already, so
    // the clock's own bracket is not needed. Each CPU's clock stays only
    // within a tick of the global one, and a CPU coming up has no tick yet:
    // the ring keeps its records in time order whatever CPU stores them.
    u64 ts = ts_nsec ? ts_nsec : __sched_clock_cpu(raw_smp_processor_id());
    if (ts < log_last_ts)
        ts = log_last_ts;
    log_last_ts = ts;
    msg->ts_nsec = ts;
    for (u32 i = 0; i < pad_len; i++)     // at most 3 bytes
        p[i] = 0;
    msg->len = (u16)size;

    log_next_idx += size;
    log_next_seq++;
}

extern "C" void log_store(int facility, int level, enum log_flags flags, u64 ts_nsec,
                          const char *dict, u16 dict_len, const char *text, u16 text_len)
{
    lockdep_assert_held(&logbuf_lock);
    log_store_inline(facility, level, flags, ts_nsec, dict, dict_len, text, text_len);
}

// --- The continuation buffer ----------------------------------------------

extern "C" {

// Stores the buffered line; the consoles may still owe part of it. Caller
// holds logbuf_lock.
static void cont_flush(enum log_flags flags)
{
    if (cont.flushed || !cont.len)
        return;

    if (cont.cons) {
        // The consoles showed part of it already: the ring copy is skipped by
        // the console loop once, and the buffer lives until the rest is out.
        log_store(cont.facility, cont.level, (enum log_flags)(flags | LOG_NOCONS),
                  cont.ts_nsec, nullptr, 0, cont.buf, (u16)cont.len);
        cont.flags = flags;
        cont.flushed = true;
    } else {
        log_store(cont.facility, cont.level, flags, 0, nullptr, 0, cont.buf, (u16)cont.len);
        cont.len = 0;
    }
}

// Caller holds logbuf_lock. Returns whether the text was taken.
static bool cont_add(int facility, int level, const char *text, size_t len)
{
    lockdep_assert_held(&logbuf_lock);
    if (cont.len && cont.flushed)
        return false;

    if (cont.len + len > sizeof(cont.buf)) {
        cont_flush(LOG_CONT);
        return false;
    }

    if (!cont.len) {
        cont.facility = (u8)facility;
        cont.level = (u8)level;
        cont.owner = printk_caller();
        cont.ts_nsec = local_clock();
        cont.flags = (enum log_flags)0;
        cont.cons = 0;
        cont.flushed = false;
    }

    memcpy(cont.buf + cont.len, text, len);
    cont.len += len;

    if (cont.len > (sizeof(cont.buf) * 80) / 100)
        cont_flush(LOG_CONT);
    return true;
}

} // extern "C"

// --- Text for readers ------------------------------------------------------

static size_t print_time(u64 ts, char *buf, size_t size)
{
    if (!printk_time)
        return 0;
    u32 rem_nsec = do_div(ts, 1000000000);
    return scnprintf(buf, size, "[%5lu.%06lu] ", (unsigned long)ts,
                     (unsigned long)(rem_nsec / 1000));
}

extern "C" {
static size_t print_prefix(const struct printk_log *msg, bool syslog, char *buf, size_t size)
{
    size_t len = 0;

    if (syslog)
        len = scnprintf(buf, size, "<%u>", (unsigned)(msg->facility << 3) | msg->level);
    return len + print_time(msg->ts_nsec, buf + len, size - len);
}
}

extern "C" size_t msg_print_text(const struct printk_log *msg, enum log_flags prev, bool syslog,
                                 char *buf, size_t size)
{
    const char *text = log_text(msg);
    size_t text_size = msg->text_len;
    bool prefix = true;
    bool newline = true;
    size_t len = 0;
    char pbuf[PREFIX_MAX];
    size_t plen = print_prefix(msg, syslog, pbuf, sizeof(pbuf));

    if ((prev & LOG_CONT) && !(msg->flags & LOG_PREFIX))
        prefix = false;
    if (msg->flags & LOG_CONT) {
        if ((prev & LOG_CONT) && !(prev & LOG_NEWLINE))
            prefix = false;
        if (!(msg->flags & LOG_NEWLINE))
            newline = false;
    }

    do {
        const char *next = (const char *)memchr(text, '\n', text_size);
        size_t text_len;

        if (next) {
            text_len = next - text;
            next++;
            text_size -= next - text;
        } else {
            text_len = text_size;
        }
        bool nl = next || newline;

        if (buf) {
            // Whole lines only, with a byte to spare.
            size_t need = (prefix ? plen : 0) + text_len + 1;
            if (len >= size || need >= size - len)
                break;
            if (prefix) {
                memcpy(buf + len, pbuf, plen);
                len += plen;
            }
            memcpy(buf + len, text, text_len);
            len += text_len;
            if (nl)
                buf[len++] = '\n';
        } else {
            len += (prefix ? plen : 0) + text_len + (nl ? 1 : 0);
        }

        prefix = true;
        text = next;
    } while (text);

    return len;
}

// --- Consoles ----------------------------------------------------------------

extern "C" {
// Admits one holder; console_lock sleeps on it, vprintk_emit try-locks it.
DEFINE_SEMAPHORE(console_sem);
int console_locked;
int console_suspended;
int console_may_schedule;
struct console *exclusive_console;
}

namespace {

bool have_callable_console()
{
    for (struct console *con = console_drivers; con; con = con->next)
        if (con->flags & CON_ANYTIME)
            return true;
    return false;
}

} // namespace

// Records of this level are not for the consoles: they are skipped before
// any text is formatted for them.
static inline bool suppress_message_printing(int level)
{
    return level >= console_loglevel && !ignore_loglevel;
}

// Moves the console position past the records the consoles filter out, so
// that no text is formatted for them, and tells whether anything is left to
// print. Caller holds logbuf_lock.
static bool console_skip_filtered_locked(void)
{
    if (console_seq < log_first_seq)
        return true;            // the console loop catches up first
    // The records left fit the ring, so a 32-bit count walks them, and the
    // position is written back once.
    u32 left = (u32)(log_next_seq - console_seq);
    if (left) {
        u32 idx = console_idx, n = 0;
        enum log_flags prev = console_prev;
        for (; n < left; n++) {
            struct printk_log *msg = log_from_idx(idx);
            if ((msg->flags & LOG_NOCONS) || !suppress_message_printing(msg->level))
                break;
            prev = (enum log_flags)msg->flags;
            idx = log_next(idx);
        }
        console_prev = prev;
        console_idx = idx;
        console_seq += n;
        if (n < left)
            return true;
    }
    return cont.len && !suppress_message_printing(cont.level);
}

// Called with interrupts enabled and without logbuf_lock.
extern "C" void call_console_drivers(int level, const char *text, size_t len)
{
    if (suppress_message_printing(level))
        return;
    trace_console(text, len);
    if (!console_drivers)
        return;

    migrate_disable();
    bool online = cpu_online(smp_processor_id());
    for (struct console *con = console_drivers; con; con = con->next) {
        if (exclusive_console && con != exclusive_console)
            continue;
        if (!(con->flags & CON_ENABLED) || !con->write)
            continue;
        if (!online && !(con->flags & CON_ANYTIME))
            continue;
        con->write(con, text, (unsigned)len);
    }
    migrate_enable();
}

namespace {

// Copies what the consoles have not shown of the continuation buffer.
// Caller holds logbuf_lock.
size_t cont_print_text(char *text, size_t size)
{
    lockdep_assert_held(&logbuf_lock);
    size_t textlen = 0;

    if (cont.cons == 0 && (console_prev & LOG_NEWLINE))
        textlen += print_time(cont.ts_nsec, text, size);

    size_t len = cont.len - cont.cons;
    if (len > size - textlen - 1)
        len = size - textlen - 1;
    memcpy(text + textlen, cont.buf + cont.cons, len);
    textlen += len;
    cont.cons += len;

    if (cont.flushed && cont.cons == cont.len) {
        if (cont.flags & LOG_NEWLINE)
            text[textlen++] = '\n';
        cont.len = 0;
    }
    return textlen;
}

void console_cont_flush(char *text, size_t size)
{
    unsigned long flags;

    // A fragment stored after this look waits for the next lock holder.
    if (!READ_ONCE(cont.len))
        return;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    // Only while the consoles have caught up with the ring, so that the
    // fragment does not overtake older records; or to finish a started line.
    // A line the consoles filter out waits for its record, which they skip.
    if (!cont.len || (console_seq < log_next_seq && !cont.cons) ||
        suppress_message_printing(cont.level)) {
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        return;
    }
    size_t len = cont_print_text(text, size);
    int level = cont.level;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    call_console_drivers(level, text, len);
}

} // namespace

// May sleep. While consoles are suspended it returns holding the semaphore
// but without the right to print (console_locked stays clear).
extern "C" void console_lock(void)
{
    down(&console_sem);
    if (console_suspended)
        return;
    console_locked = 1;
    console_may_schedule = 1;
}
EXPORT_SYMBOL(console_lock);

// Never sleeps: callable with interrupts off.
extern "C" int console_trylock(void)
{
    if (down_trylock(&console_sem))
        return 0;
    if (console_suspended) {
        up(&console_sem);
        return 0;
    }
    console_locked = 1;
    console_may_schedule = 0;
    return 1;
}
EXPORT_SYMBOL(console_trylock);

extern "C" int is_console_locked(void)
{
    return console_locked;
}

// Prints every record the consoles have not shown yet, then releases the
// console lock. Records that arrive meanwhile are printed too, by this
// caller or by whoever takes the lock next.
extern "C" void console_unlock(void)
{
    static char text[LOG_LINE_MAX + PREFIX_MAX];
    static u64 seen_seq;        // log_next_seq when readers were last woken
    unsigned long flags;
    bool wake_klogd = false;
    bool retry;

    if (console_suspended) {
        up(&console_sem);
        return;
    }
    console_may_schedule = 0;
    console_cont_flush(text, sizeof(text));
again:
    for (;;) {
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        if (seen_seq != log_next_seq) {
            wake_klogd = true;
            seen_seq = log_next_seq;
        }
        if (console_seq < log_first_seq) {
            // Records were dropped before the consoles saw them.
            console_seq = log_first_seq;
            console_idx = log_first_idx;
            console_prev = (enum log_flags)0;
        }
        struct printk_log *msg = nullptr;
        while (console_seq != log_next_seq) {
            msg = log_from_idx(console_idx);
            if (!(msg->flags & LOG_NOCONS) && !suppress_message_printing(msg->level))
                break;
            // Filtered out by its level, or its text went out from the
            // continuation buffer; a later replay prints it from the ring.
            if (msg->flags & LOG_NOCONS)
                msg->flags &= ~LOG_NOCONS;
            console_prev = (enum log_flags)msg->flags;
            console_idx = log_next(console_idx);
            console_seq++;
            msg = nullptr;
        }
        if (!msg)
            break;

        int level = msg->level;
        size_t len = msg_print_text(msg, console_prev, false, text, sizeof(text));
        console_idx = log_next(console_idx);
        console_seq++;
        console_prev = (enum log_flags)msg->flags;
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);

        call_console_drivers(level, text, len);
    }
    console_locked = 0;
    exclusive_console = nullptr;
    raw_spin_unlock(&logbuf_lock);
    up(&console_sem);

    // A record stored after the loop looked and before up() found the lock
    // taken: print it here unless somebody else holds the lock by now.
    raw_spin_lock(&logbuf_lock);
    retry = console_seq != log_next_seq;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    if (retry && console_trylock())
        goto again;
    if (wake_klogd)
        wake_up_klogd();
}
EXPORT_SYMBOL(console_unlock);

extern "C" void console_flush_before_machine_end(void)
{
    if (preemptible()) {
        console_lock();
        console_unlock();
    } else {
        console_flush_pending();
    }
}

// --- printk ----------------------------------------------------------------------

extern "C" void early_vprintk(const char *fmt, va_list ap)
{
    struct console *con = READ_ONCE(early_console);

    if (con && con->write) {
        char buf[PRINTK_BUF_SIZE];
        int n = vscnprintf(buf, sizeof(buf), fmt, ap);
        con->write(con, buf, n);
    }
}

extern "C" void early_printk(const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    early_vprintk(fmt, ap);
    va_end(ap);
}

// From now on every message goes only to the early console: the consoles and
// the ring lock may be wedged (hard lockup).
extern "C" void printk_kill(void)
{
    WRITE_ONCE(printk_killswitch, true);
}

// "boot_delay=MS": every message printed during start-up waits this long,
// to read a boot that scrolls away. At most 10 s.
extern "C" {
unsigned int boot_delay;
unsigned long long loops_per_msec;
}

static int __init boot_delay_setup(char *str)
{
    // Runs before the delay loop is calibrated: only "lpj=" is known.
    unsigned long lpj = preset_lpj ? preset_lpj : 1000000;
    loops_per_msec = (unsigned long long)lpj / 1000 * HZ;
    int ms = 0;
    get_option(&str, &ms);
    boot_delay = ms > 0 && ms <= 10 * 1000 ? (unsigned int)ms : 0;
    pr_debug("boot_delay: %u, preset_lpj: %ld, lpj: %lu, HZ: %d, loops_per_msec: %llu\n", boot_delay,
             (long)preset_lpj, lpj, HZ, loops_per_msec);
    return 0;
}
early_param("boot_delay", boot_delay_setup);

// Interrupts may be off: the loop count bounds the wait when jiffies stand.
static void boot_delay_msec(int level)
{
    if (likely(!boot_delay) || system_state != SYSTEM_BOOTING || suppress_message_printing(level))
        return;
    unsigned long long k = loops_per_msec * boot_delay;
    unsigned long timeout = jiffies + msecs_to_jiffies(boot_delay);
    // Up to 10 s per message, maybe with interrupts off: not a lockup.
    while (k--) {
        cpu_relax();
        if (time_after(jiffies, timeout))
            break;
        touch_nmi_watchdog();
    }
}

// Milliseconds every message waits (the sysctl "printk_delay", 0..10000).
extern "C" {
int printk_delay_msec __read_mostly;
}

static void printk_delay(void)
{
    for (int m = READ_ONCE(printk_delay_msec); unlikely(m > 0); m--) {
        mdelay(1);
        touch_nmi_watchdog();
    }
}

// During an oops a CPU that faulted inside printk would hold the locks
// forever: start them afresh.
static void zap_locks(void)
{
    // At most once per 30 s. The flag keeps the first reset from depending
    // on where jiffies starts.
    static bool zapped;
    static unsigned long oops_timestamp;

    if (zapped && time_after_eq(jiffies, oops_timestamp) &&
        !time_after(jiffies, oops_timestamp + 30 * HZ))
        return;
    zapped = true;
    oops_timestamp = jiffies;
    raw_spin_lock_init(&logbuf_lock);
    sema_init(&console_sem, 1);
}

// NMI context, the ring locked: appends the text to this CPU's NMI buffer
// and leaves it to printk_nmi_flush (the requester of a backtrace, or this
// CPU's deferred work).
static int vprintk_nmi(int level, const char *fmt, va_list args)
{
    struct printk_nmi_text *b = this_cpu_ptr(&printk_nmi_buf);
    int len, n;
    do {
        len = atomic_read(&b->len);
        int room = PRINTK_NMI_BUF_SIZE - len;
        n = 0;
        if (level >= 0 && room > 2 && !printk_get_level(fmt)) {
            b->text[len] = KERN_SOH_ASCII;
            b->text[len + 1] = (char)('0' + level);
            n = 2;
        }
        va_list ap;
        va_copy(ap, args);
        int want = room > n ? vsnprintf(b->text + len + n, room - n, fmt, ap) : 0;
        va_end(ap);
        if (want >= room - n) {
            atomic_add(want - max(room - n - 1, 0), &b->lost);
            want = max(room - n - 1, 0);
        }
        n += want;
        smp_wmb();
        // A flush that emptied the buffer meanwhile: write at its start.
    } while (atomic_cmpxchg(&b->len, len, len + n) != len);
    this_cpu_or(printk_pending, PRINTK_PENDING_NMI);
    irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
    return n;
}

// Moves what NMIs left in the CPUs' buffers into the ring. Not from NMI
// context.
extern "C" void printk_nmi_flush(void)
{
    static DEFINE_RAW_SPINLOCK(flush_lock);     // one reader at a time
    unsigned long flags;
    unsigned int cpu;

    raw_spin_lock_irqsave(&flush_lock, flags);
    for_each_possible_cpu(cpu) {
        struct printk_nmi_text *b = per_cpu_ptr(&printk_nmi_buf, cpu);
        int done = 0, len;
        do {
            len = atomic_read(&b->len);
            smp_rmb();
            while (done < len) {
                const char *line = b->text + done;
                const char *nl = (const char *)memchr(line, '\n', len - done);
                int n = nl ? (int)(nl - line) + 1 : len - done;
                printk("%.*s", n, line);
                done += n;
            }
            // An NMI that appended meanwhile makes this fail: print its part.
        } while (atomic_cmpxchg(&b->len, len, 0) != len);
        int lost = atomic_xchg(&b->lost, 0);
        if (lost)
            printk(KERN_WARNING "printk: %d bytes of NMI messages lost on CPU %u\n", lost, cpu);
    }
    raw_spin_unlock_irqrestore(&flush_lock, flags);
}
EXPORT_SYMBOL(printk_nmi_flush);

extern "C" int vprintk_emit(int facility, int level, const char *dict, size_t dictlen,
                            const char *fmt, va_list args)
{
    static const char recursion_msg[] = "BUG: recent printk recursion!";
    enum log_flags lflags = (enum log_flags)0;
    unsigned long flags;
    int printed_len = 0;
    bool print = false;

    if (unlikely(READ_ONCE(printk_killswitch))) {
        early_vprintk(fmt, args);
        return 1;
    }
    boot_delay_msec(level);
    printk_delay();

    local_irq_save(flags);
    unsigned int this_cpu = smp_processor_id();

    if (unlikely(in_nmi())) {
        // The NMI may have stopped this CPU inside the ring lock (the
        // console loop holds it between records), or a CPU that holds it
        // may wait for this NMI's handler: never spin for it here.
        if (!raw_spin_trylock(&logbuf_lock)) {
            printed_len = vprintk_nmi(level, fmt, args);
            local_irq_restore(flags);
            return printed_len;
        }
    } else {
        if (unlikely(logbuf_cpu == this_cpu)) {
            // A message while this CPU stores one. Outside an oops it is
            // counted and reported later; during one, the locks are freed
            // instead.
            if (!oops_in_progress) {
                recursion_bug = true;
                local_irq_restore(flags);
                return 0;
            }
            zap_locks();
        }
        raw_spin_lock(&logbuf_lock);
    }
    logbuf_cpu = this_cpu;

    if (unlikely(recursion_bug)) {
        recursion_bug = false;
        printed_len += sizeof(recursion_msg) - 1;
        log_store(0, 2, (enum log_flags)(LOG_PREFIX | LOG_NEWLINE), 0, nullptr, 0,
                  recursion_msg, sizeof(recursion_msg) - 1);
    }

    char *text = textbuf;
    size_t full_len = vsnprintf(text, sizeof(textbuf), fmt, args);
    size_t text_len = min(full_len, sizeof(textbuf) - 1);

    // A line cut at the buffer's end still ends where its format did: without
    // this the next record would continue it.
    if (unlikely(full_len > text_len) && fmt[0] && fmt[strlen(fmt) - 1] == '\n')
        lflags = (enum log_flags)(lflags | LOG_NEWLINE);
    else if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        lflags = (enum log_flags)(lflags | LOG_NEWLINE);
    }

    if (facility == 0 && text_len >= 2) {
        int kern_level = printk_get_level(text);
        if (kern_level) {
            if (kern_level != 'd' && level == -1)
                level = kern_level - '0';
            lflags = (enum log_flags)(lflags | LOG_PREFIX);
            text += 2;
            text_len -= 2;
        }
    }

    if (level == -1)
        level = default_message_loglevel;
    if (dictlen > LOG_DICT_MAX)
        dictlen = LOG_DICT_MAX;
    if (dict)
        lflags = (enum log_flags)(lflags | LOG_PREFIX | LOG_NEWLINE);

    const void *caller = printk_caller();
    if (!(lflags & LOG_NEWLINE)) {
        // A fragment: a line of another task or a new prefix ends the old one.
        if (cont.len && ((lflags & LOG_PREFIX) || cont.owner != caller))
            cont_flush(LOG_NEWLINE);
        if (!cont_add(facility, level, text, text_len))
            log_store(facility, level, (enum log_flags)(lflags | LOG_CONT), 0,
                      dict, (u16)dictlen, text, (u16)text_len);
    } else {
        bool stored = false;

        if (cont.len) {
            if (cont.owner == caller && !(lflags & LOG_PREFIX))
                stored = cont_add(facility, level, text, text_len);
            cont_flush(LOG_NEWLINE);
        }
        if (!stored)
            log_store_inline(facility, level, lflags, 0, dict, (u16)dictlen, text,
                             (u16)text_len);
    }
    printed_len += text_len;

    // Consoles print only from preemptible context with interrupts on (the
    // ring lock's own level aside). Records they filter out are passed over
    // here, once start-up is over (until then "loglevel=" and friends may
    // still change the filter).
    bool left = !early_boot_irqs_disabled && console_skip_filtered_locked();
    bool here = !irqs_disabled_flags(flags) && preempt_count() <= 1;
    bool taken = false;
    if (left && here && console_trylock()) {
        taken = true;
        print = cpu_online(this_cpu) || have_callable_console();
        if (!print)
            console_locked = 0;
    }
    // Elsewhere the next lock holder would print, and on a quiet machine
    // there may be none for minutes: this CPU's deferred work takes the
    // lock at its next tick.
    bool defer = left && !here;

    logbuf_cpu = UINT_MAX;
    raw_spin_unlock(&logbuf_lock);

    if (defer) {
        this_cpu_or(printk_pending, PRINTK_PENDING_OUTPUT);
        irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
    }
    if (print) {
        local_irq_restore(flags);
        console_unlock();
        local_irq_disable();
    } else if (taken) {
        up(&console_sem);
    }
    local_irq_restore(flags);
    return printed_len;
}
EXPORT_SYMBOL(vprintk_emit);

extern "C" int printk_emit(int facility, int level, const char *dict, size_t dictlen,
                           const char *fmt, ...)
{
    va_list args;

    va_start(args, fmt);
    int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(printk_emit);

extern "C" int vprintk(const char *fmt, va_list args)
{
    return vprintk_emit(0, -1, nullptr, 0, fmt, args);
}
EXPORT_SYMBOL(vprintk);

extern "C" int printk(const char *fmt, ...)
{
    va_list args;

    va_start(args, fmt);
    int r = vprintk_emit(0, -1, nullptr, 0, fmt, args);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(printk);

// For callers that hold scheduler locks: the text is logged later from this
// CPU's deferred work, never from here. A second call before that replaces
// the first text.
extern "C" int printk_sched(const char *fmt, ...)
{
    unsigned long flags;
    va_list args;

    local_irq_save(flags);
    char *buf = this_cpu_ptr(&printk_sched_buf[0]);
    va_start(args, fmt);
    int r = vsnprintf(buf, PRINTK_BUF_SIZE, fmt, args);
    va_end(args);
    *this_cpu_ptr(&printk_pending) |= PRINTK_PENDING_SCHED;
    irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
    local_irq_restore(flags);
    return r;
}
EXPORT_SYMBOL(printk_sched);

extern "C" void wake_up_klogd_work_func(struct irq_work *work)
{
    int pending = __atomic_exchange_n(this_cpu_ptr(&printk_pending), 0, __ATOMIC_SEQ_CST);

    if (pending & PRINTK_PENDING_NMI)
        printk_nmi_flush();
    if (pending & PRINTK_PENDING_SCHED) {
        char *buf = this_cpu_ptr(&printk_sched_buf[0]);
        printk(KERN_WARNING "[sched_delayed] %s", buf);
    }
    // A holder that has the lock now prints the records itself. A CPU on
    // its way out runs this with interrupts off: the records wait for the
    // notifier that prints them once it is gone.
    if ((pending & PRINTK_PENDING_OUTPUT) && preemptible() && console_trylock())
        console_unlock();
    // The timer softirq runs this lazy work in task context: the wait
    // queue's sleeping lock may be taken.
    if (pending & PRINTK_PENDING_WAKEUP)
        wake_up_interruptible(&log_wait);
}

// Tells the log readers sleeping on log_wait that records arrived. Callable
// from any context: the wake-up itself runs from this CPU's deferred work.
extern "C" void wake_up_klogd(void)
{
    preempt_disable();
    if (waitqueue_active(&log_wait)) {
        this_cpu_or(printk_pending, PRINTK_PENDING_WAKEUP);
        irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
    }
    preempt_enable();
}

// --- Start-up -----------------------------------------------------------------

extern "C" void log_buf_install(char *new_buf, u32 new_len)
{
    unsigned long flags;
    u32 free;

    raw_spin_lock_irqsave(&logbuf_lock, flags);
    log_buf_len = new_len;
    log_buf = new_buf;
    new_log_buf_len = 0;
    // Bytes of the static ring never written: none once it wrapped.
    free = log_first_seq == 0 ? __LOG_BUF_LEN - log_next_idx : 0;
    memcpy(log_buf, __log_buf, __LOG_BUF_LEN);
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);

    pr_info("log_buf_len: %d\n", (int)log_buf_len);
    pr_info("early log buf free: %d(%d%%)\n", (int)free,
            (int)((free * 100) / __LOG_BUF_LEN));
}

static int __init ignore_loglevel_setup(char *str)
{
    ignore_loglevel = true;
    pr_info("debug: ignoring loglevel setting.\n");
    return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

module_param_named(time, printk_time, bool, 0644);
module_param(ignore_loglevel, bool, 0644);

static int __init force_early_printk_setup(char *str)
{
    printk_killswitch = true;
    return 0;
}
early_param("force_early_printk", force_early_printk_setup);

// Rate limits for messages that a caller could repeat without bound.
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);

extern "C" int __printk_ratelimit(const char *func)
{
    return ___ratelimit(&printk_ratelimit_state, func);
}
EXPORT_SYMBOL(__printk_ratelimit);

// True, storing the current time, when the caller's last time is unset, in
// the future, or older than the interval.
extern "C" bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
    unsigned long now = jiffies;
    unsigned long interval = (unsigned long)(((u64)interval_msecs * HZ + 999) / 1000);
    if (*caller_jiffies == 0 || time_after(*caller_jiffies, now) ||
        time_after(now, *caller_jiffies + interval)) {
        *caller_jiffies = now;
        return true;
    }
    return false;
}
EXPORT_SYMBOL(printk_timed_ratelimit);
