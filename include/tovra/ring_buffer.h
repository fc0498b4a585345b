#pragma once
// The tracing ring buffer: per-CPU rings of 4096-byte pages holding binary
// records, written without locks from any context on the ring's own CPU and
// read on any CPU through a private reader page. The record and page
// layouts below are what the raw per-CPU pipe files hand to user space.
//
//   struct ring_buffer *rb = ring_buffer_alloc(size, RB_FL_OVERWRITE);
//   struct ring_buffer_event *ev = ring_buffer_lock_reserve(rb, len);
//   if (ev) {
//       memcpy(ring_buffer_event_data(ev), payload, len);
//       ring_buffer_unlock_commit(rb, ev);     // or ring_buffer_discard_commit
//   }
//   ev = ring_buffer_consume(rb, cpu, &ts, &lost);
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/local.h>

struct trace_seq;
struct file;
struct poll_table_struct;
struct lock_class_key;

#define BUF_PAGE_SIZE_TOTAL     4096U
#define BUF_PAGE_HDR_SIZE       12U         // time stamp 8, commit word 4
#define BUF_PAGE_SIZE           (BUF_PAGE_SIZE_TOTAL - BUF_PAGE_HDR_SIZE)   // 4084 data bytes
#define RB_ALIGNMENT            4U
#define RB_EVNT_HDR_SIZE        4U
#define RB_EVNT_MIN_SIZE        8U
#define RB_MAX_SMALL_DATA       (RB_ALIGNMENT * RINGBUF_TYPE_DATA_TYPE_LEN_MAX)   // 112
#define BUF_MAX_DATA_SIZE       (BUF_PAGE_SIZE - 2 * sizeof(u32))                   // 4076
#define RB_LEN_TIME_EXTEND      8U
#define RB_LEN_TIME_STAMP       16U
#define TS_SHIFT                27
#define TS_MASK                 ((1ULL << TS_SHIFT) - 1)
#define TS_DELTA_TEST           (~TS_MASK)
#define RB_WRITE_MASK           0xFFFFFU    // index part of a page's write and entries
#define RB_WRITE_INTCNT         0x100000U   // one tail move onto the page
// Only in the commit word of a page handed out by ring_buffer_read_page.
#define RB_MISSED_EVENTS        (1UL << 31)
#define RB_MISSED_STORED        (1UL << 30)

#define RB_FL_OVERWRITE         (1U << 0)

// ring_buffer_flags
#define RB_BUFFERS_ON_BIT       0
#define RB_BUFFERS_DISABLED_BIT 1
#define RB_BUFFERS_ON           (1U << RB_BUFFERS_ON_BIT)
#define RB_BUFFERS_DISABLED     (1U << RB_BUFFERS_DISABLED_BIT)

// Bit 20 of a buffer's record_disabled: the on/off switch.
#define RB_BUFFER_OFF           (1 << 20)

enum ring_buffer_type {
    RINGBUF_TYPE_DATA_TYPE_LEN_MAX = 28,
    RINGBUF_TYPE_PADDING,
    RINGBUF_TYPE_TIME_EXTEND,
    RINGBUF_TYPE_TIME_STAMP,    // never written; readers step over 16 bytes
};

// One record: a header word, then 32-bit words.
struct ring_buffer_event {
    u32 type_len : 5, time_delta : 27;
    u32 array[];
};
static_assert(sizeof(struct ring_buffer_event) == 4);

// A data page as stored in the ring and as handed to page readers.
struct buffer_data_page {
    u64 time_stamp;         // time of the page's first record
    local_t commit;         // committed bytes of data; bits 30-31 only on handed-out pages
    unsigned char data[];
};
static_assert(sizeof(struct buffer_data_page) == BUF_PAGE_HDR_SIZE);
static_assert(__builtin_offsetof(struct buffer_data_page, commit) == 8);
static_assert(__builtin_offsetof(struct buffer_data_page, data) == 12);

struct ring_buffer;
struct ring_buffer_per_cpu;
struct ring_buffer_iter;

extern "C" {
extern unsigned long ring_buffer_flags;

// Writer. Reserve, fill, then commit or discard on the same CPU without
// sleeping; callable in any context, NMI included. NULL when refused.
struct ring_buffer_event *ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length);
int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
// 0, or -EBUSY when the record could not be written.
int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, void *data);
void *ring_buffer_event_data(struct ring_buffer_event *event);
unsigned ring_buffer_event_length(struct ring_buffer_event *event);

void ring_buffer_record_disable(struct ring_buffer *buffer);
void ring_buffer_record_enable(struct ring_buffer *buffer);
void ring_buffer_record_off(struct ring_buffer *buffer);
void ring_buffer_record_on(struct ring_buffer *buffer);
int ring_buffer_record_is_on(struct ring_buffer *buffer);
void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu);
// No buffer records again until reboot.
void tracing_off_permanent(void);
void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val);
void ring_buffer_set_clock(struct ring_buffer *buffer, u64 (*clock)(void));
u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int cpu);
void ring_buffer_normalize_time_stamp(struct ring_buffer *buffer, int cpu, u64 *ts);
int ring_buffer_print_page_header(struct trace_seq *s);
int ring_buffer_print_entry_header(struct trace_seq *s);

// Consuming readers; any context. ts and lost_events may be NULL.
struct ring_buffer_event *ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts,
                                              unsigned long *lost_events);
struct ring_buffer_event *ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts,
                                           unsigned long *lost_events);
// Iterators: prepare (may sleep) for each CPU, one prepare_sync, start each,
// read, finish each. Recording on the CPU is off meanwhile.
struct ring_buffer_iter *ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu);
void ring_buffer_read_prepare_sync(void);
void ring_buffer_read_start(struct ring_buffer_iter *iter);
void ring_buffer_read_finish(struct ring_buffer_iter *iter);
void ring_buffer_iter_reset(struct ring_buffer_iter *iter);
int ring_buffer_iter_empty(struct ring_buffer_iter *iter);
struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts);
struct ring_buffer_event *ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts);
// Page readers: *data_page may come back as a different page (swapped in).
void *ring_buffer_alloc_read_page(struct ring_buffer *buffer, int cpu);
void ring_buffer_free_read_page(struct ring_buffer *buffer, void *data);
int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full);
size_t ring_buffer_page_len(void *page);
int ring_buffer_empty(struct ring_buffer *buffer);
int ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu);
// Sleeps once until data may have come (callers loop); cpu -1 is any CPU.
int ring_buffer_wait(struct ring_buffer *buffer, int cpu);
int ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp,
                          struct poll_table_struct *poll_table);

// Lifecycle; may sleep. Sizes are bytes of data per CPU; cpu -1 is all.
struct ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, struct lock_class_key *key);
void ring_buffer_free(struct ring_buffer *buffer);
int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu);
void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_reset(struct ring_buffer *buffer);

// Statistics; 0 for a CPU without a buffer.
unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_entries_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_commit_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_dropped_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_read_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_bytes_cpu(struct ring_buffer *buffer, int cpu);
u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_entries(struct ring_buffer *buffer);
unsigned long ring_buffer_overruns(struct ring_buffer *buffer);
}

static inline struct ring_buffer *ring_buffer_alloc(unsigned long size, unsigned flags)
{
    return __ring_buffer_alloc(size, flags, nullptr);
}

// The record and page formats, shared by the writer, the readers and the
// host tests, which decode pages as a user-space reader does. Inline: they
// are on the writer's path.
namespace rb_format {


inline bool is_filler(const struct ring_buffer_event *event)
{
    return event->type_len == RINGBUF_TYPE_PADDING && event->time_delta == 0;
}

inline bool is_data(const struct ring_buffer_event *event)
{
    return event->type_len <= RINGBUF_TYPE_DATA_TYPE_LEN_MAX;
}

inline unsigned event_length(const struct ring_buffer_event *event)
{
    switch (event->type_len) {
    case RINGBUF_TYPE_PADDING:
        return is_filler(event) ? 0 : RB_EVNT_HDR_SIZE + event->array[0];
    case RINGBUF_TYPE_TIME_EXTEND:
        return RB_LEN_TIME_EXTEND;
    case RINGBUF_TYPE_TIME_STAMP:
        return RB_LEN_TIME_STAMP;
    case 0:
        return RB_EVNT_HDR_SIZE + event->array[0];
    default:
        return RB_EVNT_HDR_SIZE + event->type_len * RB_ALIGNMENT;
    }
}

inline unsigned event_ts_length(const struct ring_buffer_event *event)
{
    unsigned len = 0;
    if (event->type_len == RINGBUF_TYPE_TIME_EXTEND) {
        len = RB_LEN_TIME_EXTEND;
        event = (const struct ring_buffer_event *)((const char *)event + RB_LEN_TIME_EXTEND);
    }
    return len + event_length(event);
}

inline unsigned calculate_event_length(unsigned long length)
{
    if (!length)
        length = 1;
    if (length > RB_MAX_SMALL_DATA)
        length += sizeof(u32);      // the length word
    return (unsigned)((length + RB_EVNT_HDR_SIZE + RB_ALIGNMENT - 1) & ~(RB_ALIGNMENT - 1));
}

inline void set_data(struct ring_buffer_event *event, unsigned length, u32 delta)
{
    event->time_delta = delta & TS_MASK;
    unsigned n = length - RB_EVNT_HDR_SIZE;
    if (n > RB_MAX_SMALL_DATA) {
        event->type_len = 0;
        event->array[0] = n;
    } else {
        event->type_len = (n + RB_ALIGNMENT - 1) / RB_ALIGNMENT;
    }
}

inline void set_time_extend(struct ring_buffer_event *event, u64 delta)
{
    event->type_len = RINGBUF_TYPE_TIME_EXTEND;
    event->time_delta = (u32)(delta & TS_MASK);
    event->array[0] = (u32)(delta >> TS_SHIFT);
}

inline void set_padding(struct ring_buffer_event *event, unsigned tail)
{
    if (tail >= BUF_PAGE_SIZE)
        return;
    event->type_len = RINGBUF_TYPE_PADDING;
    if (BUF_PAGE_SIZE - tail < RB_EVNT_MIN_SIZE) {
        event->time_delta = 0;      // the bare filler: readers stop here
        return;
    }
    event->time_delta = 1;
    event->array[0] = BUF_PAGE_SIZE - tail - RB_EVNT_HDR_SIZE;
}

inline void discard(struct ring_buffer_event *event)
{
    if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
        event = (struct ring_buffer_event *)((char *)event + RB_LEN_TIME_EXTEND);
    if (event->type_len)
        event->array[0] = event->type_len * RB_ALIGNMENT;
    event->type_len = RINGBUF_TYPE_PADDING;
    if (!event->time_delta)
        event->time_delta = 1;
}

inline u64 time_advance(const struct ring_buffer_event *event)
{
    switch (event->type_len) {
    case RINGBUF_TYPE_PADDING:
    case RINGBUF_TYPE_TIME_STAMP:
        return 0;
    case RINGBUF_TYPE_TIME_EXTEND:
        return ((u64)event->array[0] << TS_SHIFT) + event->time_delta;
    default:
        return event->time_delta;
    }
}

} // namespace rb_format
