// Flip buffers: the received-input queue of a port. One producer (the
// driver, never sleeping) appends and publishes; the delivery work hands
// published bytes to the line discipline in process context.
//
// Publication order: a node's commit is stored (release) before its next;
// the consumer loads next (acquire) before commit, so it never follows a
// next without seeing the old node's final commit.
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/atomic.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>

namespace {

// The only node size that is recycled: tty_buffer_free keeps such nodes on the free list and gives
// larger ones back to the allocator.
constexpr int MIN_TTYB_SIZE = 256;
constexpr int TTYB_ALIGN_MASK = 255;

// Lets a node of TTY_BUFFER_PAGE characters fit in one page with its header, since each character
// is allocated two bytes, one for itself and one for its flag.
static_assert(TTY_BUFFER_PAGE == (((PAGE_SIZE - sizeof(struct tty_buffer)) / 2) & ~0xFF));

void tty_buffer_reset(struct tty_buffer *p, int size)
{
    p->used = 0;
    p->size = size;
    p->next = nullptr;
    p->commit = 0;
    p->read = 0;
    p->flags = 0;
}

// Producer side. Nodes of up to 256 bytes come from the free list; a new
// node is refused once the port is above its limit (one node may overshoot).
struct tty_buffer *tty_buffer_alloc(struct tty_port *port, int size)
{
    struct tty_buffer *p = nullptr;
    // Rounds up to a multiple of 256: 300 gives (300 + 255) & ~255 = 512. Requests of 1 to 256 all
    // become 256, so any node on the free list fits them.
    size = (size + TTYB_ALIGN_MASK) & ~TTYB_ALIGN_MASK;

    if (size <= MIN_TTYB_SIZE) {
        if (struct llist_node *free = llist_del_first(&port->buf.free))
            p = llist_entry(free, struct tty_buffer, free);
    }
    if (!p) {
        // A recycled node skips this test; only fresh memory is refused.
        if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
            return nullptr;
        p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC);
        if (!p)
            return nullptr;
    }
    tty_buffer_reset(p, size);
    atomic_add(size, &port->buf.mem_used);
    return p;
}

} // namespace

extern "C" {

// The size tells the nodes apart: above 256 the memory is freed, 256 goes back to the free list,
// and 0 is the sentinel inside the port, which must not be freed.
static void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
    WARN_ON(atomic_sub_return(b->size, &port->buf.mem_used) < 0);
    if (b->size > MIN_TTYB_SIZE)
        kfree(b);
    else if (b->size > 0)
        llist_add(&b->free, &port->buf.free);
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// Makes the tail able to take size characters, linking a new node if needed. A flagless node also
// uses its flag area for characters, so its capacity is 2 * size. If no node can be had, the
// result is the room left in the tail, or 0 when the tail has the wrong kind. Callers must reread
// buf->tail afterwards.
static int __tty_buffer_request_room(struct tty_port *port, size_t size, int flags)
{
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *b = buf->tail;
    bool flagless = b->flags & TTYB_NORMAL;
    int left = (flagless ? 2 * b->size : b->size) - b->used;
    // Flagged characters never go into a flagless node.
    bool change = flagless && !(flags & TTYB_NORMAL);

    if (!change && left >= (int)size)
        return (int)size;

    struct tty_buffer *n = tty_buffer_alloc(port, (int)size);
    if (!n)
        return change ? 0 : left;
    n->flags = flags;
    buf->tail = n;
    // The old node gets its final commit here, so linking a new node also publishes bytes that
    // were never pushed.
    smp_store_release(&b->commit, b->used);
    smp_store_release(&b->next, n);
    return (int)size;
}

} // extern "C"

namespace {

// Consumer side, buf->lock held: hand up to count bytes of head to the
// discipline; returns how many it took.
int receive_buf(struct tty_struct *tty, struct tty_ldisc *disc, struct tty_buffer *head,
                int count)
{
    unsigned char *p = char_buf_ptr(head, head->read);
    char *f = (head->flags & TTYB_NORMAL) ? nullptr : flag_buf_ptr(head, head->read);

    if (disc->ops->receive_buf2)
        return disc->ops->receive_buf2(tty, p, f, count);
    // A discipline without receive_buf2 cannot report how much it took, so the count is cut to its
    // receive_room beforehand.
    count = min_t(int, count, (int)tty->receive_room);
    if (count && disc->ops->receive_buf)
        disc->ops->receive_buf(tty, p, f, count);
    return count;
}

} // namespace

extern "C" {

void tty_buffer_init(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    mutex_init(&buf->lock);
    // With size 0 the sentinel has no room, so the first request allocates a node, and head and
    // tail are never null for the producer or the consumer.
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    init_llist_head(&buf->free);
    atomic_set(&buf->mem_used, 0);
    atomic_set(&buf->priority, 0);
    INIT_WORK(&buf->work, flush_to_ldisc);
    buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

// The delivery work must be idle (cancelled) and no producer active.
void tty_buffer_free_all(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *p, *next;

    while ((p = buf->head) != nullptr) {
        buf->head = p->next;
        if (p->size > 0)
            kfree(p);
    }
    struct llist_node *llist = llist_del_all(&buf->free);
    llist_for_each_entry_safe(p, next, llist, free)
        kfree(p);

    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    atomic_set(&buf->mem_used, 0);
}

// Clamped at 0 because the last node may take mem_used past the limit: limit 256 with 512 in use
// gives -256.
int tty_buffer_space_avail(struct tty_port *port)
{
    int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
    return space > 0 ? space : 0;
}

// Affects later allocations only; nodes already queued stay when the limit is lowered.
int tty_buffer_set_limit(struct tty_port *port, int limit)
{
    if (limit < TTYB_MIN_MEM_LIMIT)
        return -EINVAL;
    port->buf.mem_limit = limit;
    return 0;
}

// Asks for a node with flags, so a flagless tail is closed even if it has room.
int tty_buffer_request_room(struct tty_port *port, size_t size)
{
    return __tty_buffer_request_room(port, size, 0);
}

int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars,
                                      char flag, size_t size)
{
    size_t copied = 0;
    int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
    while (copied < size) {
        // Capped so that a long string is spread over nodes of at most one page each.
        size_t goal = min_t(size_t, size - copied, TTY_BUFFER_PAGE);
        int space = __tty_buffer_request_room(port, goal, flags);
        if (!space)
            break;
        struct tty_buffer *tb = port->buf.tail;
        memcpy(char_buf_ptr(tb, tb->used), chars, space);
        if (!(tb->flags & TTYB_NORMAL))
            memset(flag_buf_ptr(tb, tb->used), flag, space);
        tb->used += space;
        copied += space;
        chars += space;
    }
    return (int)copied;
}

// Passes 0 as node flags, so the tail is sure to have a flag area for the second memcpy.
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars,
                                 const char *flags, size_t size)
{
    size_t copied = 0;
    while (copied < size) {
        size_t goal = min_t(size_t, size - copied, TTY_BUFFER_PAGE);
        int space = __tty_buffer_request_room(port, goal, 0);
        if (!space)
            break;
        struct tty_buffer *tb = port->buf.tail;
        memcpy(char_buf_ptr(tb, tb->used), chars, space);
        memcpy(flag_buf_ptr(tb, tb->used), flags, space);
        tb->used += space;
        copied += space;
        chars += space;
        flags += space;
    }
    return (int)copied;
}

// The room counts as used before the caller has filled it. The caller must write all of it before
// the next push or request for room, as either may publish it. On a return of 0, *chars is left
// unset.
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size)
{
    int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);
    if (space) {
        struct tty_buffer *tb = port->buf.tail;
        *chars = char_buf_ptr(tb, tb->used);
        if (!(tb->flags & TTYB_NORMAL))
            memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, space);
        tb->used += space;
    }
    return space;
}

void tty_schedule_flip(struct tty_port *port)
{
    struct tty_buffer *tail = port->buf.tail;
    smp_store_release(&tail->commit, tail->used);
    schedule_work(&port->buf.work);
}

void tty_flip_buffer_push(struct tty_port *port)
{
    tty_schedule_flip(port);
}

void flush_to_ldisc(struct work_struct *work)
{
    struct tty_port *port = container_of(work, struct tty_port, buf.work);
    struct tty_bufhead *buf = &port->buf;

    struct tty_struct *tty = READ_ONCE(port->itty);
    if (!tty)
        return;
    // A change, hangup or release holds the discipline; it requeues us.
    struct tty_ldisc *disc = tty_ldisc_ref(tty);
    if (!disc)
        return;

    mutex_lock(&buf->lock);
    for (;;) {
        // Checked before each chunk, so a flush or exclusive locker waits for at most one call
        // into the discipline.
        if (atomic_read(&buf->priority))
            break;
        struct tty_buffer *head = buf->head;
        struct tty_buffer *next = smp_load_acquire(&head->next);
        int count = smp_load_acquire(&head->commit) - head->read;
        if (!count) {
            if (!next)
                break;
            // Reached only when a successor exists, so the producer has left this node and its
            // commit is final.
            buf->head = next;
            tty_buffer_free(port, head);
            continue;
        }
        count = receive_buf(tty, disc, head, count);
        // The discipline is full. read has not moved, so the same bytes are offered again on the
        // next run.
        if (count <= 0)
            break;
        head->read += count;
    }
    mutex_unlock(&buf->lock);
    tty_ldisc_deref(disc);
}

void tty_buffer_flush(struct tty_struct *tty)
{
    struct tty_port *port = tty->port;
    if (!port)
        return;
    struct tty_bufhead *buf = &port->buf;

    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
    struct tty_buffer *next;
    while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
        tty_buffer_free(port, buf->head);
        buf->head = next;
    }
    // The last node may still be the producer's tail, so it stays linked and only its committed
    // part is skipped.
    buf->head->read = smp_load_acquire(&buf->head->commit);
    // Dropped before the unlock, so delivery work waiting for the mutex does not find the count
    // raised by this call and quit.
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
}

// Waits for delivery already queued or running; it does not queue any itself.
void tty_flush_to_ldisc(struct tty_struct *tty)
{
    if (tty->port)
        flush_work(&tty->port->buf.work);
}

// Raising priority first makes a running delivery stop after its current chunk instead of draining
// the queue. The producer does not take this lock and can go on appending.
void tty_buffer_lock_exclusive(struct tty_port *port)
{
    atomic_inc(&port->buf.priority);
    mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    // Read while the lock is held, because delivery may free the head node once it is released.
    bool restart = smp_load_acquire(&buf->head->commit) != buf->head->read;
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
    if (restart)
        queue_work(system_unbound_wq, &buf->work);
}

} // extern "C"
