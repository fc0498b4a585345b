// The tracing ring buffer's record and page formats: lengths, encodings and
// the time each record adds. Portable: the host tests decode with it too.
#include <tovra/ring_buffer.h>

namespace rb_format {

bool is_filler(const struct ring_buffer_event *event)
{
    return event->type_len == RINGBUF_TYPE_PADDING && event->time_delta == 0;
}

bool is_data(const struct ring_buffer_event *event)
{
    return event->type_len <= RINGBUF_TYPE_DATA_TYPE_LEN_MAX;
}

unsigned event_length(const struct ring_buffer_event *event)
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

unsigned event_ts_length(const struct ring_buffer_event *event)
{
    unsigned len = 0;
    if (event->type_len == RINGBUF_TYPE_TIME_EXTEND) {
        len = RB_LEN_TIME_EXTEND;
        event = (const struct ring_buffer_event *)((const char *)event + RB_LEN_TIME_EXTEND);
    }
    return len + event_length(event);
}

unsigned calculate_event_length(unsigned long length)
{
    if (!length)
        length = 1;
    if (length > RB_MAX_SMALL_DATA)
        length += sizeof(u32);      // the length word
    return (unsigned)((length + RB_EVNT_HDR_SIZE + RB_ALIGNMENT - 1) & ~(RB_ALIGNMENT - 1));
}

void set_data(struct ring_buffer_event *event, unsigned length, u32 delta)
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

void set_time_extend(struct ring_buffer_event *event, u64 delta)
{
    event->type_len = RINGBUF_TYPE_TIME_EXTEND;
    event->time_delta = (u32)(delta & TS_MASK);
    event->array[0] = (u32)(delta >> TS_SHIFT);
}

void set_padding(struct ring_buffer_event *event, unsigned tail)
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

void discard(struct ring_buffer_event *event)
{
    if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
        event = (struct ring_buffer_event *)((char *)event + RB_LEN_TIME_EXTEND);
    if (event->type_len)
        event->array[0] = event->type_len * RB_ALIGNMENT;
    event->type_len = RINGBUF_TYPE_PADDING;
    if (!event->time_delta)
        event->time_delta = 1;
}

u64 time_advance(const struct ring_buffer_event *event)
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

extern "C" {

unsigned ring_buffer_event_length(struct ring_buffer_event *event)
{
    if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
        event = (struct ring_buffer_event *)((char *)event + RB_LEN_TIME_EXTEND);
    if (rb_format::is_filler(event))
        return ~0U;
    unsigned length = rb_format::event_length(event);
    if (!rb_format::is_data(event))
        return length;
    length -= RB_EVNT_HDR_SIZE;
    if (length > RB_MAX_SMALL_DATA + sizeof(event->array[0]))
        length -= sizeof(event->array[0]);
    return length;
}

void *ring_buffer_event_data(struct ring_buffer_event *event)
{
    if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
        event = (struct ring_buffer_event *)((char *)event + RB_LEN_TIME_EXTEND);
    // A long record's payload starts after its length word.
    return event->type_len ? (void *)&event->array[0] : (void *)&event->array[1];
}

size_t ring_buffer_page_len(void *page)
{
    return (u32)local_read(&((struct buffer_data_page *)page)->commit) + BUF_PAGE_HDR_SIZE;
}

} // extern "C"
