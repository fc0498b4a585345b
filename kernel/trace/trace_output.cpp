// Output events: the registry from record type to output functions, the
// context columns in front of each line, symbol printing, the symbolic
// helpers generated event output uses, and the built-in records' output.
#include <tovra/trace.h>
#include <tovra/trace_events.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kallsyms.h>
#include <tovra/kernel.h>
#include <tovra/math64.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/rwsem.h>
#include <tovra/sched.h>
#include <tovra/string.h>

// Turns binary trace records into text, raw, hexadecimal or binary output. Record types map to
// trace_event objects through event_hash, and ftrace_event_list keeps the dynamically numbered
// ones sorted; trace_event_sem guards both. Registration fills missing output functions with
// trace_nop_print, so a registered event can be called for any format. Output functions read the
// current record from the iterator and append to its trace_seq, where a zero return means the text
// did not fit and becomes TRACE_TYPE_PARTIAL_LINE. The built-in records are registered by an early
// initcall through the same path as the others.
#define EVENT_HASHSIZE 128

DECLARE_RWSEM(trace_event_sem);

extern "C" {

// Buckets are picked by masking the type, so the bucket count must stay a power of two.
struct hlist_head event_hash[EVENT_HASHSIZE];
LIST_HEAD(ftrace_event_list);
// Next dynamic number. It only grows; once it passes TRACE_EVENT_TYPE_MAX, numbers come from gaps
// in ftrace_event_list instead.
int next_event_type = __TRACE_LAST_TYPE + 1;

} // extern "C"

namespace {

// The largest number that fits in 16 bits.
constexpr int TRACE_EVENT_TYPE_MAX = 65535;

// "%5lu.%06lu": seconds and microseconds, the nanoseconds rounded.
void ns_to_sec_usec(u64 ns, unsigned long *secs, unsigned long *usecs)
{
    // Rounding before the split lets the carry reach the seconds: 1999999600 ns becomes 2000000
    // us, printed as 2.000000 and not as 1 second with 1000000 us.
    u64 t = div_u64(ns + 500, 1000);
    u32 rem;
    *secs = (unsigned long)div_u64_rem(t, 1000000, &rem);
    *usecs = rem;
}

// Rounds to the nearest microsecond: 1499 ns gives 1 and 1500 ns gives 2.
u64 ns2usecs(u64 ns)
{
    return div_u64(ns + 500, 1000);
}

// Finds the lowest free dynamic number and sets *list to the node it must be inserted before.
// Returns 0, leaving *list alone, when no number is left. The caller holds trace_event_sem for
// writing, and the list must be sorted for the gap test to work.
int trace_search_list(struct list_head **list)
{
    if (list_empty(&ftrace_event_list)) {
        *list = &ftrace_event_list;
        return __TRACE_LAST_TYPE + 1;
    }
    int last = __TRACE_LAST_TYPE;
    struct trace_event *e;
    // The walk stops at the first number that is not the expected one. With L standing for
    // __TRACE_LAST_TYPE and L+1, L+2 and L+4 in use, it stops at L+4 and the function returns L+3.
    // Without a gap, e ends up standing for the list head, so the insertion goes to the tail.
    list_for_each_entry (e, &ftrace_event_list, list) {
        if (e->type != last + 1)
            break;
        last++;
    }
    if (last + 1 > TRACE_EVENT_TYPE_MAX)
        return 0;
    *list = &e->list;
    return last + 1;
}

// A probed function's return address is replaced by the kretprobe trampoline, so the trampoline's
// name says nothing about the real caller and is swapped for a marker.
const char *kretprobed(const char *name)
{
    // The NUL counts: only the bare name, so "+offset/size" stays readable.
    static const char tramp_name[] = "kretprobe_trampoline";
    if (strncmp(tramp_name, name, sizeof(tramp_name)) == 0)
        return "[unknown/kretprobe'd]";
    return name;
}

int lat_print_generic(struct trace_seq *s, struct trace_entry *entry, int cpu)
{
    char comm[TASK_COMM_LEN];
    trace_find_cmdline(entry->pid, comm);
    if (!trace_seq_printf(s, "%8.8s-%-5d %3d", comm, entry->pid, cpu))
        return 0;
    return trace_print_lat_fmt(s, entry);
}

// Prints the record's time since the buffer's start and, in some formats, the gap to the next
// record. Clocks that do not count nanoseconds are printed as plain numbers without unit
// conversion.
int lat_print_timestamp(struct trace_iterator *iter, u64 next_ts)
{
    unsigned long verbose = trace_flags & TRACE_ITER_VERBOSE;
    unsigned long in_ns = iter->iter_flags & TRACE_FILE_TIME_IN_NS;
    unsigned long long abs_ts = iter->ts - iter->trace_buffer->time_start;
    unsigned long long rel_ts = next_ts - iter->ts;
    struct trace_seq *s = &iter->seq;
    if (in_ns) {
        abs_ts = ns2usecs(abs_ts);
        rel_ts = ns2usecs(rel_ts);
    }
    // Microseconds are split into milliseconds and a three-digit rest: 2345678 ns is rounded to
    // 2346 us and shown as 2.346ms.
    if (verbose && in_ns) {
        u32 abs_usec, rel_usec;
        u64 abs_msec = div_u64_rem(abs_ts, 1000, &abs_usec);
        u64 rel_msec = div_u64_rem(rel_ts, 1000, &rel_usec);
        return trace_seq_printf(s, "[%08llx] %ld.%03ldms (+%ld.%03ldms): ", ns2usecs(iter->ts),
                                (long)abs_msec, (long)abs_usec, (long)rel_msec, (long)rel_usec);
    }
    if (verbose && !in_ns)
        return trace_seq_printf(s, "[%016llx] %lld (+%lld): ", iter->ts, (long long)abs_ts,
                                (long long)rel_ts);
    // The mark after "us" grades the wait until the next record: '!' above 100 us, '+' above 1 us,
    // otherwise a blank. A gap of exactly 100 us still gets '+'.
    if (!verbose && in_ns)
        return trace_seq_printf(s, " %4lldus%c: ", (long long)abs_ts,
                                rel_ts > 100 ? '!' : rel_ts > 1 ? '+' : ' ');
    return trace_seq_printf(s, " %4lld: ", (long long)abs_ts);
}

// Only warns, and only once; the caller carries on with the record either way.
void check_type(struct trace_entry *ent, int type)
{
    WARN_ON_ONCE(ent->type != type);
}

// The name of the entry whose mask equals val, or val in hexadecimal.
template <typename V, typename T>
const char *print_symbols(struct trace_seq *p, V val, const T *symbol_array, const char *hex)
{
    // The result points into p's own buffer, at the place where this text begins, so it lasts only
    // until p is reset or overwritten.
    const char *ret = reinterpret_cast<const char *>(p->buffer + p->len);
    unsigned before = p->len;
    for (int i = 0; symbol_array[i].name; i++) {
        if (val != symbol_array[i].mask)
            continue;
        trace_seq_puts(p, symbol_array[i].name);
        break;
    }
    // An unchanged length means that no name was written, so the number is printed instead.
    if (p->len == before)
        trace_seq_printf(p, hex, val);
    // The terminating NUL goes into the sequence itself. It makes the returned pointer a proper C
    // string and separates it from the text of a later call.
    trace_seq_putc(p, 0);
    return ret;
}

} // namespace

extern "C" {

// Maps the lowest set bit to a letter, with 0 meaning running. State 1 has bit 0 and gives 'S';
// state 2 has bit 1 and gives 'D'. When several bits are set, only the lowest counts.
char task_state_char(unsigned long state)
{
    static const char state_to_char[] = "RSDTtZXxKWP";
    if (!state)
        return 'R';
    int bit = __builtin_ctzl(state);
    // The array holds 11 letters and a NUL, so its size is 12 and bits 0 to 9 are accepted. Bit 9
    // reads index 10, the final 'P'; bit 10 would read the NUL and gives '?' instead.
    return bit < (int)sizeof(state_to_char) - 2 ? state_to_char[bit + 1] : '?';
}

// --- Registry -------------------------------------------------------------------------

void trace_event_read_lock(void)
{
    down_read(&trace_event_sem);
}

void trace_event_read_unlock(void)
{
    up_read(&trace_event_sem);
}

// Looks the type up in its bucket and returns null when it is not registered. Takes no lock
// itself, so the caller must hold trace_event_sem. Types 2 and 130 share bucket 2, which is why
// the full type is compared as well.
struct trace_event *ftrace_find_event(int type)
{
    unsigned key = (unsigned)type & (EVENT_HASHSIZE - 1);
    struct trace_event *event;
    hlist_for_each_entry (event, &event_hash[key], node) {
        if (event->type == type)
            return event;
    }
    return nullptr;
}

// Returns the event's type, or 0 when it was refused. A type of 0 on entry asks for a dynamic
// number, which is stored in the event. A fixed type must not exceed __TRACE_LAST_TYPE and must
// not be taken yet. The event is linked, not copied, so it has to stay alive until it is
// unregistered.
int register_ftrace_event(struct trace_event *event)
{
    if (WARN_ON(!event) || WARN_ON(!event->funcs))
        return 0;
    down_write(&trace_event_sem);
    int ret = 0;
    // Fixed types never join ftrace_event_list. Pointing the node at itself lets
    // __unregister_ftrace_event call list_del on them all the same.
    INIT_LIST_HEAD(&event->list);
    if (!event->type) {
        struct list_head *list = nullptr;
        if (next_event_type > TRACE_EVENT_TYPE_MAX) {
            event->type = trace_search_list(&list);
            if (!event->type)
                goto out;
        } else {
            event->type = next_event_type++;
            // Numbers from the counter are higher than those already listed, so adding at the tail
            // keeps the order.
            list = &ftrace_event_list;
        }
        if (WARN_ON(ftrace_find_event(event->type))) {
            // Resetting the type leaves the event marked as one without a number.
            event->type = 0;
            goto out;
        }
        // Before the first higher number keeps the list sorted.
        list_add_tail(&event->list, list);
    } else if (event->type > __TRACE_LAST_TYPE) {
        printk(KERN_WARNING "Need to add type to trace.h\n");
        WARN_ON(1);
        goto out;
    } else if (ftrace_find_event(event->type)) {
        goto out;
    }
    // Filling the gaps here means that printing code needs no null test. It writes into the
    // caller's table, which therefore cannot be constant, and events sharing a table share the
    // defaults too.
    if (!event->funcs->trace)
        event->funcs->trace = trace_nop_print;
    if (!event->funcs->raw)
        event->funcs->raw = trace_nop_print;
    if (!event->funcs->hex)
        event->funcs->hex = trace_nop_print;
    if (!event->funcs->binary)
        event->funcs->binary = trace_nop_print;
    // Hashing comes last, after the type and the functions are settled, because from here on a
    // lookup can find the event.
    hlist_add_head(&event->node, &event_hash[(unsigned)event->type & (EVENT_HASHSIZE - 1)]);
    ret = event->type;
out:
    up_write(&trace_event_sem);
    return ret;
}
EXPORT_SYMBOL_GPL(register_ftrace_event);

// Unlinks without locking, for callers that already hold trace_event_sem for writing. The type
// number stays stored in the event.
int __unregister_ftrace_event(struct trace_event *event)
{
    hlist_del(&event->node);
    list_del(&event->list);
    return 0;
}

int unregister_ftrace_event(struct trace_event *event)
{
    down_write(&trace_event_sem);
    __unregister_ftrace_event(event);
    up_write(&trace_event_sem);
    return 0;
}
EXPORT_SYMBOL_GPL(unregister_ftrace_event);

// --- Symbols ------------------------------------------------------------------------------

int seq_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags)
{
    if (!ip)
        return trace_seq_putc(s, '0');
    char str[KSYM_SYMBOL_LEN];
    if (sym_flags & TRACE_ITER_SYM_OFFSET) {
        sprint_symbol(str, ip);
    } else {
        unsigned long size, offset;
        char *modname;
        // An address without a symbol is printed as a hexadecimal number, so str is filled in
        // either case.
        if (!kallsyms_lookup(ip, &size, &offset, &modname, str))
            snprintf(str, sizeof(str), "0x%lx", ip);
    }
    if (!trace_seq_printf(s, "%s", kretprobed(str)))
        return 0;
    if (sym_flags & TRACE_ITER_SYM_ADDR)
        return trace_seq_printf(s, " <%08lx>", ip);
    return 1;
}

// Prints a user address as file path plus offset in the mapping. An address of 0x401234 in a
// mapping that starts at 0x400000 ends in [+0x1234]. Without an mm or a mapped file, only the bare
// address is printed.
int seq_print_user_ip(struct trace_seq *s, struct mm_struct *mm, unsigned long ip,
                      unsigned long sym_flags)
{
    if (s->full)
        return 0;
    int ret = 1;
    const struct file *file = nullptr;
    if (mm) {
        // The semaphore keeps the mapping and its file in place while the path is printed.
        down_read(&mm->mmap_sem);
        struct vm_area_struct *vma = find_vma(mm, ip);
        if (vma) {
            file = vma->vm_file;
            unsigned long vmstart = vma->vm_start;
            if (file) {
                ret = trace_seq_path(s, &file->f_path);
                if (ret)
                    ret = trace_seq_printf(s, "[+0x%lx]", ip - vmstart);
            }
        }
        up_read(&mm->mmap_sem);
    }
    // By now the semaphore is released, so file is only tested for null and not followed.
    if (ret && ((sym_flags & TRACE_ITER_SYM_ADDR) || !file))
        ret = trace_seq_printf(s, " <%08lx>", ip);
    return ret;
}

int seq_print_userip_objs(const struct userstack_entry *entry, struct trace_seq *s,
                          unsigned long sym_flags)
{
    struct mm_struct *mm = nullptr;
    int ret = 1;
    if (trace_flags & TRACE_ITER_SYM_USEROBJ) {
        // The task pointer is good only inside the RCU section. get_task_mm takes a reference,
        // which lets the mm be used after the section ends.
        rcu_read_lock();
        struct task_struct *task = find_task_by_vpid((pid_t)entry->tgid);
        if (task)
            mm = get_task_mm(task);
        rcu_read_unlock();
    }
    for (unsigned i = 0; i < FTRACE_STACK_ENTRIES; i++) {
        unsigned long ip = entry->caller[i];
        // ULONG_MAX marks the end of a stack shorter than the array. The ret test also catches a
        // failed write from the previous round, including one that left through continue.
        if (ip == ULONG_MAX || !ret)
            break;
        ret = trace_seq_puts(s, " => ");
        if (!ret)
            break;
        if (!ip) {
            ret = trace_seq_puts(s, "??");
            if (ret)
                ret = trace_seq_putc(s, '\n');
            continue;
        }
        ret = seq_print_user_ip(s, mm, ip, sym_flags);
        if (ret)
            ret = trace_seq_putc(s, '\n');
    }
    // Every way out of the loop comes through here, so the reference from get_task_mm is dropped
    // exactly once.
    if (mm)
        mmput(mm);
    return ret;
}

// --- Context columns -------------------------------------------------------------------------

int trace_print_lat_fmt(struct trace_seq *s, struct trace_entry *entry)
{
    int hardirq = entry->flags & TRACE_FLAG_HARDIRQ;
    int softirq = entry->flags & TRACE_FLAG_SOFTIRQ;
    // The "off" flag wins when both interrupt flags are set.
    char irqs_off = (entry->flags & TRACE_FLAG_IRQS_OFF)        ? 'd'
                    : (entry->flags & TRACE_FLAG_IRQS_NOSUPPORT) ? 'X'
                                                                 : '.';
    char need_resched;
    switch (entry->flags & (TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED)) {
    case TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED:
        need_resched = 'N';
        break;
    case TRACE_FLAG_NEED_RESCHED:
        need_resched = 'n';
        break;
    case TRACE_FLAG_PREEMPT_RESCHED:
        need_resched = 'p';
        break;
    default:
        need_resched = '.';
        break;
    }
    char need_resched_lazy = (entry->flags & TRACE_FLAG_NEED_RESCHED_LAZY) ? 'L' : '.';
    char hardsoft_irq = (hardirq && softirq) ? 'H' : hardirq ? 'h' : softirq ? 's' : '.';
    if (!trace_seq_printf(s, "%c%c%c%c", irqs_off, need_resched, need_resched_lazy,
                          hardsoft_irq))
        return 0;
    int ret = entry->preempt_count ? trace_seq_printf(s, "%x", entry->preempt_count)
                                   : trace_seq_putc(s, '.');
    ret = entry->preempt_lazy_count ? trace_seq_printf(s, "%x", entry->preempt_lazy_count)
                                    : trace_seq_putc(s, '.');
    ret = entry->migrate_disable ? trace_seq_printf(s, "%x", entry->migrate_disable)
                                 : trace_seq_putc(s, '.');
    return ret;
}

// Writes the columns for the normal format: task, CPU, optional state characters and time.
// Nanosecond clocks are shown as seconds and microseconds, other clocks as the raw count.
int trace_print_context(struct trace_iterator *iter)
{
    struct trace_seq *s = &iter->seq;
    struct trace_entry *entry = iter->ent;
    char comm[TASK_COMM_LEN];
    trace_find_cmdline(entry->pid, comm);
    if (!trace_seq_printf(s, "%16s-%-5d [%03d] ", comm, entry->pid, iter->cpu))
        return 0;
    if ((trace_flags & TRACE_ITER_IRQ_INFO) && !trace_print_lat_fmt(s, entry))
        return 0;
    if (iter->iter_flags & TRACE_FILE_TIME_IN_NS) {
        unsigned long secs, usec_rem;
        ns_to_sec_usec(iter->ts, &secs, &usec_rem);
        return trace_seq_printf(s, " %5lu.%06lu: ", secs, usec_rem);
    }
    return trace_seq_printf(s, " %12llu: ", iter->ts);
}

int trace_print_lat_context(struct trace_iterator *iter)
{
    // Peeking the next record must not lose the current one's size.
    int ent_size = iter->ent_size;
    struct trace_entry *entry = iter->ent;
    struct trace_entry *next_entry;
    u64 next_ts;
    // The lookup also moves iter->ent_size, and later output depends on it: trace_stack_print and
    // print_text use that size as the bound of the current record.
    next_entry = trace_find_next_entry(iter, nullptr, &next_ts);
    iter->ent_size = ent_size;
    iter->ent = entry;
    // The last record has no successor, so the gap is computed as zero.
    if (!next_entry)
        next_ts = iter->ts;
    struct trace_seq *s = &iter->seq;
    int ret;
    if (trace_flags & TRACE_ITER_VERBOSE) {
        char comm[TASK_COMM_LEN];
        trace_find_cmdline(entry->pid, comm);
        ret = trace_seq_printf(s, "%16s %5d %3d %d %08x %08lx ", comm, entry->pid, iter->cpu,
                               entry->flags, entry->preempt_count, (unsigned long)iter->idx);
    } else {
        ret = lat_print_generic(s, entry, iter->cpu);
    }
    if (ret)
        ret = lat_print_timestamp(iter, next_ts);
    return ret;
}

// --- Helpers for generated output -------------------------------------------------------------

int ftrace_raw_output_prep(struct trace_iterator *iter, struct trace_event *trace_event)
{
    struct trace_entry *entry = iter->ent;
    if (entry->type != trace_event->type) {
        WARN_ON_ONCE(1);
        return TRACE_TYPE_UNHANDLED;
    }
    // Works only for a trace_event that is embedded as the event member of an ftrace_event_call.
    // One standing alone, like the built-in ones below, must not be passed in.
    struct ftrace_event_call *event = container_of(trace_event, struct ftrace_event_call, event);
    trace_seq_init(&iter->tmp_seq);
    trace_seq_printf(&iter->seq, "%s: ", ftrace_event_name(event));
    return 0;
}
EXPORT_SYMBOL(ftrace_raw_output_prep);

// Spells out a bit mask by name. With masks 1 "A" and 2 "B" and "|" as delimiter, 0xb gives
// "A|B|0x8": both names are matched and the unnamed rest follows in hexadecimal. Zero gives an
// empty string, and a null delim runs the names together. The result points into p's buffer.
const char *ftrace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
                                   const struct trace_print_flags *flag_array)
{
    const char *ret = reinterpret_cast<const char *>(p->buffer + p->len);
    int first = 1;
    for (int i = 0; flag_array[i].name && flags; i++) {
        unsigned long mask = flag_array[i].mask;
        // A mask of several bits matches only when all of them are set. Matched bits are then
        // cleared, so a combined mask has to stand before its single bits in the table.
        if ((flags & mask) != mask)
            continue;
        const char *str = flag_array[i].name;
        flags &= ~mask;
        if (!first && delim)
            trace_seq_puts(p, delim);
        else
            first = 0;
        trace_seq_puts(p, str);
    }
    if (flags) {
        if (!first && delim)
            trace_seq_puts(p, delim);
        trace_seq_printf(p, "0x%lx", flags);
    }
    trace_seq_putc(p, 0);
    return ret;
}
EXPORT_SYMBOL(ftrace_print_flags_seq);

// Unlike the flags helper, this compares the whole value: 3 matches only an entry whose mask is 3,
// never entries 1 and 2 together.
const char *ftrace_print_symbols_seq(struct trace_seq *p, unsigned long val,
                                     const struct trace_print_flags *symbol_array)
{
    return print_symbols(p, val, symbol_array, "0x%lx");
}
EXPORT_SYMBOL(ftrace_print_symbols_seq);

// Separate from the version above because unsigned long has only 32 bits on 32-bit machines and
// would cut the value.
const char *ftrace_print_symbols_seq_u64(struct trace_seq *p, unsigned long long val,
                                         const struct trace_print_flags_u64 *symbol_array)
{
    return print_symbols(p, val, symbol_array, "0x%llx");
}
EXPORT_SYMBOL(ftrace_print_symbols_seq_u64);

// Prints bytes as two digits with a blank between them: 0x0a and 0xff give "0a ff". A length of
// zero gives an empty string.
const char *ftrace_print_hex_seq(struct trace_seq *p, const unsigned char *buf, int buf_len)
{
    const char *ret = reinterpret_cast<const char *>(p->buffer + p->len);
    for (int i = 0; i < buf_len; i++)
        trace_seq_printf(p, "%s%2.2x", i == 0 ? "" : " ", buf[i]);
    trace_seq_putc(p, 0);
    return ret;
}
EXPORT_SYMBOL(ftrace_print_hex_seq);

// --- Built-in records -------------------------------------------------------------------------

enum print_line_t trace_nop_print(struct trace_iterator *iter, int flags,
                                  struct trace_event *event)
{
    if (!trace_seq_printf(&iter->seq, "type: %d\n", iter->ent->type))
        return TRACE_TYPE_PARTIAL_LINE;
    return TRACE_TYPE_HANDLED;
}

} // extern "C"

namespace {

// Returns from the enclosing function when x is zero, which is how the trace_seq writers report a
// full sequence. It fits only functions that return print_line_t.
#define PARTIAL_IF(x)                                                                      \
    do {                                                                                   \
        if (!(x))                                                                          \
            return TRACE_TYPE_PARTIAL_LINE;                                                \
    } while (0)

// The type test warns without stopping the cast, so callers must already have been chosen by the
// record's type.
template <typename T>
T *entry_of(struct trace_iterator *iter, int type)
{
    check_type(iter->ent, type);
    return reinterpret_cast<T *>(iter->ent);
}

} // namespace

extern "C" {

static enum print_line_t trace_fn_trace(struct trace_iterator *iter, int flags, struct trace_event *)
{
    auto *field = entry_of<struct ftrace_entry>(iter, TRACE_FN);
    struct trace_seq *s = &iter->seq;
    PARTIAL_IF(seq_print_ip_sym(s, field->ip, (unsigned long)flags));
    // The parent is printed only if the option asks for it and the record has one;
    // seq_print_ip_sym would show a zero address as "0".
    if ((flags & TRACE_ITER_PRINT_PARENT) && field->parent_ip) {
        PARTIAL_IF(trace_seq_puts(s, " <-"));
        PARTIAL_IF(seq_print_ip_sym(s, field->parent_ip, (unsigned long)flags));
    }
    PARTIAL_IF(trace_seq_putc(s, '\n'));
    return TRACE_TYPE_HANDLED;
}

} // extern "C"

namespace {

enum print_line_t trace_fn_raw(struct trace_iterator *iter, int flags, struct trace_event *)
{
    auto *field = entry_of<struct ftrace_entry>(iter, TRACE_FN);
    PARTIAL_IF(trace_seq_printf(&iter->seq, "%lx %lx\n", field->ip, field->parent_ip));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_fn_hex(struct trace_iterator *iter, int flags, struct trace_event *)
{
    auto *field = entry_of<struct ftrace_entry>(iter, TRACE_FN);
    PARTIAL_IF(trace_seq_putmem_hex(&iter->seq, &field->ip, sizeof(field->ip)));
    PARTIAL_IF(trace_seq_putmem_hex(&iter->seq, &field->parent_ip, sizeof(field->parent_ip)));
    return TRACE_TYPE_HANDLED;
}

// Writes the two addresses as they lie in memory, with no separator or newline, so a reader has to
// know the machine's word size and byte order.
enum print_line_t trace_fn_bin(struct trace_iterator *iter, int flags, struct trace_event *)
{
    auto *field = entry_of<struct ftrace_entry>(iter, TRACE_FN);
    PARTIAL_IF(trace_seq_putmem(&iter->seq, &field->ip, sizeof(field->ip)));
    PARTIAL_IF(trace_seq_putmem(&iter->seq, &field->parent_ip, sizeof(field->parent_ip)));
    return TRACE_TYPE_HANDLED;
}

// Shared by switches and wake-ups, which have the same record layout; only the delimiter differs.
// The command name shown is that of the next task.
enum print_line_t trace_ctxwake_print(struct trace_iterator *iter, const char *delim)
{
    auto *field = reinterpret_cast<struct ctx_switch_entry *>(iter->ent);
    char comm[TASK_COMM_LEN];
    int T = task_state_char(field->next_state);
    int S = task_state_char(field->prev_state);
    trace_find_cmdline((int)field->next_pid, comm);
    PARTIAL_IF(trace_seq_printf(&iter->seq, " %5d:%3d:%c %s [%03d] %5d:%3d:%c %s\n",
                                field->prev_pid, field->prev_prio, S, delim, field->next_cpu,
                                field->next_pid, field->next_prio, T, comm));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_ctx_print(struct trace_iterator *iter, int, struct trace_event *)
{
    return trace_ctxwake_print(iter, "==>");
}

enum print_line_t trace_wake_print(struct trace_iterator *iter, int, struct trace_event *)
{
    return trace_ctxwake_print(iter, "  +");
}

// S is the character in the previous task's state column. Zero means it is worked out from the
// record, as switches do; wake-ups pass '+' and so mark the line as a wake-up.
enum print_line_t trace_ctxwake_raw(struct trace_iterator *iter, char S)
{
    auto *field = reinterpret_cast<struct ctx_switch_entry *>(iter->ent);
    int T = task_state_char(field->next_state);
    if (!S)
        S = task_state_char(field->prev_state);
    PARTIAL_IF(trace_seq_printf(&iter->seq, "%d %d %c %d %d %d %c\n", field->prev_pid,
                                field->prev_prio, S, field->next_cpu, field->next_pid,
                                field->next_prio, T));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_ctx_raw(struct trace_iterator *iter, int, struct trace_event *)
{
    return trace_ctxwake_raw(iter, 0);
}

enum print_line_t trace_wake_raw(struct trace_iterator *iter, int, struct trace_event *)
{
    return trace_ctxwake_raw(iter, '+');
}

enum print_line_t trace_ctxwake_hex(struct trace_iterator *iter, char S)
{
    auto *field = reinterpret_cast<struct ctx_switch_entry *>(iter->ent);
    struct trace_seq *s = &iter->seq;
    int T = task_state_char(field->next_state);
    if (!S)
        S = task_state_char(field->prev_state);
    // The sizes given here match the stored fields: four bytes for pids and the CPU, one byte for
    // priorities.
    PARTIAL_IF(trace_seq_putmem_hex(s, &field->prev_pid, 4));
    PARTIAL_IF(trace_seq_putmem_hex(s, &field->prev_prio, 1));
    PARTIAL_IF(trace_seq_putmem_hex(s, &S, 1));
    PARTIAL_IF(trace_seq_putmem_hex(s, &field->next_cpu, 4));
    PARTIAL_IF(trace_seq_putmem_hex(s, &field->next_pid, 4));
    PARTIAL_IF(trace_seq_putmem_hex(s, &field->next_prio, 1));
    PARTIAL_IF(trace_seq_putmem_hex(s, &T, 4));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_ctx_hex(struct trace_iterator *iter, int, struct trace_event *)
{
    return trace_ctxwake_hex(iter, 0);
}

enum print_line_t trace_wake_hex(struct trace_iterator *iter, int, struct trace_event *)
{
    return trace_ctxwake_hex(iter, '+');
}

// Writes 12 bytes per record: a pid of four bytes, a priority and a state of one byte each, first
// for prev and then for next. States stay numeric and the CPU is left out. Switches and wake-ups
// come out in the same form, so this output alone does not tell them apart.
enum print_line_t trace_ctxwake_bin(struct trace_iterator *iter, int, struct trace_event *)
{
    auto *field = reinterpret_cast<struct ctx_switch_entry *>(iter->ent);
    struct trace_seq *s = &iter->seq;
    PARTIAL_IF(trace_seq_putmem(s, &field->prev_pid, 4));
    PARTIAL_IF(trace_seq_putmem(s, &field->prev_prio, 1));
    PARTIAL_IF(trace_seq_putmem(s, &field->prev_state, 1));
    PARTIAL_IF(trace_seq_putmem(s, &field->next_pid, 4));
    PARTIAL_IF(trace_seq_putmem(s, &field->next_prio, 1));
    PARTIAL_IF(trace_seq_putmem(s, &field->next_state, 1));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_stack_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
    auto *field = entry_of<struct stack_entry>(iter, TRACE_STACK);
    struct trace_seq *s = &iter->seq;
    PARTIAL_IF(trace_seq_puts(s, "<stack trace>\n"));
    // The record's own size bounds the walk, whatever size says.
    unsigned long *p = field->caller;
    unsigned long *end = reinterpret_cast<unsigned long *>(
        reinterpret_cast<char *>(iter->ent) + iter->ent_size);
    // ULONG_MAX ends a trace that does not fill its record. The bound is tested first, so the word
    // past the record's end is never read.
    for (; p < end && *p != ULONG_MAX; p++) {
        PARTIAL_IF(trace_seq_puts(s, " => "));
        PARTIAL_IF(seq_print_ip_sym(s, *p, (unsigned long)flags));
        PARTIAL_IF(trace_seq_putc(s, '\n'));
    }
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_user_stack_print(struct trace_iterator *iter, int flags,
                                         struct trace_event *)
{
    auto *field = entry_of<struct userstack_entry>(iter, TRACE_USER_STACK);
    struct trace_seq *s = &iter->seq;
    PARTIAL_IF(trace_seq_puts(s, "<user stack trace>\n"));
    // Unlike the kernel stack, the user stack has a fixed number of slots, so the helper needs no
    // record size.
    PARTIAL_IF(seq_print_userip_objs(field, s, (unsigned long)flags));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_bputs_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
    auto *field = entry_of<struct bputs_entry>(iter, TRACE_BPUTS);
    struct trace_seq *s = &iter->seq;
    PARTIAL_IF(seq_print_ip_sym(s, field->ip, (unsigned long)flags));
    PARTIAL_IF(trace_seq_puts(s, ": "));
    PARTIAL_IF(trace_seq_puts(s, field->str));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_bputs_raw(struct trace_iterator *iter, int flags, struct trace_event *)
{
    auto *field = entry_of<struct bputs_entry>(iter, TRACE_BPUTS);
    PARTIAL_IF(trace_seq_printf(&iter->seq, ": %lx : ", field->ip));
    PARTIAL_IF(trace_seq_puts(&iter->seq, field->str));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_bprint_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
    auto *field = entry_of<struct bprint_entry>(iter, TRACE_BPRINT);
    struct trace_seq *s = &iter->seq;
    PARTIAL_IF(seq_print_ip_sym(s, field->ip, (unsigned long)flags));
    PARTIAL_IF(trace_seq_puts(s, ": "));
    // The record stores the format pointer and the binary arguments; the text is put together only
    // now. No newline is added, so it has to come from the format.
    PARTIAL_IF(trace_seq_bprintf(s, field->fmt, field->buf));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_bprint_raw(struct trace_iterator *iter, int flags, struct trace_event *)
{
    auto *field = entry_of<struct bprint_entry>(iter, TRACE_BPRINT);
    PARTIAL_IF(trace_seq_printf(&iter->seq, ": %lx : ", field->ip));
    PARTIAL_IF(trace_seq_bprintf(&iter->seq, field->fmt, field->buf));
    return TRACE_TYPE_HANDLED;
}

// A print record's text ends inside the record even when its NUL is missing.
const char *print_text(struct trace_iterator *iter, struct print_entry *field, char *tmp,
                       size_t tmp_len)
{
    // The cast keeps the comparison signed. A size no larger than the header then gives room 0
    // instead of wrapping around to a huge length.
    size_t room = iter->ent_size > (int)sizeof(*field)
                      ? (size_t)iter->ent_size - sizeof(*field)
                      : 0;
    // With a NUL inside the record, the text can be used in place without copying.
    if (memchr(field->buf, 0, room))
        return field->buf;
    // One byte is kept for the NUL. With a 64-byte tmp, 10 bytes of room are copied whole, while
    // 100 bytes are cut to 63. With no room the result is an empty string.
    size_t n = room < tmp_len - 1 ? room : tmp_len - 1;
    memcpy(tmp, field->buf, n);
    tmp[n] = 0;
    return tmp;
}

enum print_line_t trace_print_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
    auto *field = entry_of<struct print_entry>(iter, TRACE_PRINT);
    struct trace_seq *s = &iter->seq;
    // print_text may return this buffer, so it has to live until the printf is done.
    char tmp[64];
    PARTIAL_IF(seq_print_ip_sym(s, field->ip, (unsigned long)flags));
    PARTIAL_IF(trace_seq_printf(s, ": %s", print_text(iter, field, tmp, sizeof(tmp))));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_print_raw(struct trace_iterator *iter, int flags, struct trace_event *)
{
    auto *field = entry_of<struct print_entry>(iter, TRACE_PRINT);
    char tmp[64];
    PARTIAL_IF(trace_seq_printf(&iter->seq, "# %lx %s", field->ip,
                                print_text(iter, field, tmp, sizeof(tmp))));
    return TRACE_TYPE_HANDLED;
}

struct trace_event_functions trace_fn_funcs = {
    .trace = trace_fn_trace, .raw = trace_fn_raw, .hex = trace_fn_hex, .binary = trace_fn_bin,
};
struct trace_event_functions trace_ctx_funcs = {
    .trace = trace_ctx_print, .raw = trace_ctx_raw, .hex = trace_ctx_hex,
    .binary = trace_ctxwake_bin,
};
struct trace_event_functions trace_wake_funcs = {
    .trace = trace_wake_print, .raw = trace_wake_raw, .hex = trace_wake_hex,
    .binary = trace_ctxwake_bin,
};
// Tables that leave out formats rely on register_ftrace_event to fill them with trace_nop_print,
// so they must be writable.
struct trace_event_functions trace_stack_funcs = { .trace = trace_stack_print };
struct trace_event_functions trace_user_stack_funcs = { .trace = trace_user_stack_print };
struct trace_event_functions trace_bputs_funcs = { .trace = trace_bputs_print,
                                                   .raw = trace_bputs_raw };
struct trace_event_functions trace_bprint_funcs = { .trace = trace_bprint_print,
                                                    .raw = trace_bprint_raw };
struct trace_event_functions trace_print_funcs = { .trace = trace_print_print,
                                                   .raw = trace_print_raw };

} // namespace

extern "C" {

// Built-in events carry fixed type numbers, which is why registration checks them for a clash
// instead of assigning a number.
struct trace_event trace_fn_event = { .type = TRACE_FN, .funcs = &trace_fn_funcs };
struct trace_event trace_ctx_event = { .type = TRACE_CTX, .funcs = &trace_ctx_funcs };
struct trace_event trace_wake_event = { .type = TRACE_WAKE, .funcs = &trace_wake_funcs };
struct trace_event trace_stack_event = { .type = TRACE_STACK, .funcs = &trace_stack_funcs };
struct trace_event trace_user_stack_event = { .type = TRACE_USER_STACK,
                                              .funcs = &trace_user_stack_funcs };
struct trace_event trace_bputs_event = { .type = TRACE_BPUTS, .funcs = &trace_bputs_funcs };
struct trace_event trace_bprint_event = { .type = TRACE_BPRINT, .funcs = &trace_bprint_funcs };
struct trace_event trace_print_event = { .type = TRACE_PRINT, .funcs = &trace_print_funcs };

} // extern "C"

namespace {

// init_events registers exactly the events listed here, so a new built-in event needs an entry as
// well as its own definition.
struct trace_event *builtin_output_events[] = {
    &trace_fn_event,    &trace_ctx_event,   &trace_wake_event,   &trace_stack_event,
    &trace_user_stack_event, &trace_bputs_event, &trace_bprint_event, &trace_print_event,
};

} // namespace

extern "C" {

// The msg_only functions print just the message, without the address in front of it.
enum print_line_t trace_print_bputs_msg_only(struct trace_iterator *iter)
{
    auto *field = entry_of<struct bputs_entry>(iter, TRACE_BPUTS);
    PARTIAL_IF(trace_seq_puts(&iter->seq, field->str));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_print_bprintk_msg_only(struct trace_iterator *iter)
{
    auto *field = entry_of<struct bprint_entry>(iter, TRACE_BPRINT);
    PARTIAL_IF(trace_seq_bprintf(&iter->seq, field->fmt, field->buf));
    return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_print_printk_msg_only(struct trace_iterator *iter)
{
    auto *field = entry_of<struct print_entry>(iter, TRACE_PRINT);
    char tmp[64];
    PARTIAL_IF(trace_seq_printf(&iter->seq, "%s", print_text(iter, field, tmp, sizeof(tmp))));
    return TRACE_TYPE_HANDLED;
}

static int __init init_events(void)
{
    for (struct trace_event *event : builtin_output_events) {
        int ret = register_ftrace_event(event);
        // Zero means refused. The loop carries on, so one failing event does not keep the later
        // ones from being registered.
        if (!ret) {
            printk(KERN_WARNING "event %d failed to register\n", event->type);
            WARN_ON_ONCE(1);
        }
    }
    return 0;
}
early_initcall(init_events);

} // extern "C"
