// One 16-byte record reserved, filled and committed on this CPU's ring of
// a buffer in overwrite mode that has wrapped (head pushes included).
#include <tovra/kbench.h>
#include <tovra/ring_buffer.h>
#include <tovra/string.h>
#include <tovra/preempt.h>

KBENCH(ring_buffer_reserve_commit_16)
{
    static struct ring_buffer *rb;
    if (!rb)
        rb = ring_buffer_alloc(16 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    if (!rb)
        return;
    u32 payload[4] = { 1, 2, 3, 4 };
    for (unsigned long i = 0; i < n; i++) {
        struct ring_buffer_event *ev = ring_buffer_lock_reserve(rb, sizeof(payload));
        if (ev) {
            memcpy(ring_buffer_event_data(ev), payload, sizeof(payload));
            ring_buffer_unlock_commit(rb, ev);
        }
    }
}
