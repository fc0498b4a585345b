// The record accessors of the tracing ring buffer's C interface. Portable:
// the host tests use them too.
#include <tovra/ring_buffer.h>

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
