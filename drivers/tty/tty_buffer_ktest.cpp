// Flip buffers: node sizes and the flagless/flagged split, the memory
// limit, delivery order and a full discipline, flush of committed input
// only, a producer racing delivery and flushes on several CPUs, and
// pseudo-terminal writers taking turns at the peer's buffer.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include "tty_ldisc_ktest_fixture.h"

using namespace tty_ktest;

// The pseudo-terminal master's operations (drivers/tty/pty.cpp).
extern "C" const struct tty_operations ptm_unix98_ops;

namespace {

constexpr int DISC_REC = 26;

// A recording discipline: takes at most `room` bytes per call (-1: all).
struct rec_state {
    unsigned char data[16384];
    char flags[16384];
    int len;
    int calls;
    int room;
    bool saw_flags;
    // 4-byte records of the racing producer.
    unsigned int last_rec;
    int partial;
    unsigned char rec[4];
    atomic_t order_errors;
    atomic_t records;
};
struct rec_state rec;

// Acts as a discipline with limited space by cutting count to rec.room. Bytes beyond the size of
// data are not stored but still count as taken, so the recorder filling up does not stall
// delivery.
int rec_receive_buf2(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    rec.calls++;
    if (rec.room >= 0 && count > rec.room)
        count = rec.room;
    if (fp)
        rec.saw_flags = true;
    for (int i = 0; i < count && rec.len < (int)sizeof(rec.data); i++) {
        rec.data[rec.len] = cp[i];
        rec.flags[rec.len++] = fp ? fp[i] : TTY_NORMAL;
    }
    return count;
}

// Rebuilds the 4-byte records even if a record is spread over two calls. Numbers must rise
// strictly: an equal one is a duplicate, a smaller one is out of order. Gaps are accepted because
// a flush may drop records.
int rec_stream_receive(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    for (int i = 0; i < count; i++) {
        rec.rec[rec.partial++] = cp[i];
        if (rec.partial == 4) {
            unsigned int v;
            memcpy(&v, rec.rec, 4);
            if (v <= rec.last_rec)
                atomic_inc(&rec.order_errors);
            rec.last_rec = v;
            rec.partial = 0;
            atomic_inc(&rec.records);
        }
    }
    return count;
}

struct tty_ldisc_ops rec_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "ldtst_rec",
    .receive_buf2 = rec_receive_buf2,
};
struct tty_ldisc_ops stream_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "ldtst_str",
    .receive_buf2 = rec_stream_receive,
};

// A line whose discipline records what it is given.
struct fake_line *rec_line(struct tty_ldisc_ops *ops)
{
    memset(&rec, 0, sizeof(rec));
    // Must follow the memset, which leaves room at 0 and would make the discipline refuse
    // everything.
    rec.room = -1;
    tty_register_ldisc(DISC_REC, ops);
    struct fake_line *l = fake_line_create(0);
    if (!l)
        return nullptr;
    if (fake_line_open(l) || tty_set_ldisc(l->tty, DISC_REC)) {
        fake_line_destroy(l);
        return nullptr;
    }
    // The switch queued a delivery; the cases start after it.
    flush_work(&l->port.buf.work);
    return l;
}

// The line goes first because it still uses the discipline that is unregistered next.
void rec_line_done(struct fake_line *l)
{
    fake_line_destroy(l);
    tty_unregister_ldisc(DISC_REC);
}

// Sums the node sizes from head on; the sentinel adds 0. The result should equal mem_used, since
// freeing a node takes its size off the count. The walk holds no lock, so producer and delivery
// must be idle.
int mem_in_chain(struct tty_port *port)
{
    int sum = 0;
    for (struct tty_buffer *b = port->buf.head; b; b = b->next)
        sum += b->size;
    return sum;
}

} // namespace

// Nothing is pushed in this case, so the nodes can be inspected without delivery consuming them.
KTEST(tty_buffer, node_sizes_and_flagless_nodes)
{
    struct tty_port *port = (struct tty_port *)kzalloc(sizeof(*port), GFP_KERNEL);
    KASSERT(port);
    tty_port_init(port);
    KEXPECT_EQ(port->buf.mem_limit, 65536);
    KEXPECT(port->buf.head == &port->buf.sentinel && port->buf.tail == &port->buf.sentinel);

    static unsigned char chars[5000];
    for (int i = 0; i < 5000; i++)
        chars[i] = (unsigned char)i;
    // Split into steps of 1792, 1792 and 1416. The first allocates a node of 1792 whose flagless
    // capacity is 3584, the second fills it, and the third needs a new node.
    KEXPECT_EQ(tty_insert_flip_string(port, chars, 5000), 5000);
    struct tty_buffer *first = port->buf.sentinel.next;
    KASSERT(first && first->next);
    KEXPECT_EQ(first->size, 1792);
    KEXPECT_EQ(first->used, 3584, "two steps fill the flagless node");
    KEXPECT(first->flags & TTYB_NORMAL);
    KEXPECT_EQ(first->commit, 3584, "a full node is published when the next is linked");
    struct tty_buffer *second = first->next;
    // 1416 rounded up to a multiple of 256.
    KEXPECT_EQ(second->size, 1536);
    KEXPECT_EQ(second->used, 1416);
    KEXPECT_EQ(second->commit, 0, "not pushed yet");
    KEXPECT(port->buf.tail == second);
    KEXPECT(memcmp(char_buf_ptr(second, 0), chars + 3584, 1416) == 0);
    KEXPECT_EQ(atomic_read(&port->buf.mem_used), 1792 + 1536);

    // A flagged character cannot join the flagless tail.
    KEXPECT_EQ(tty_insert_flip_char(port, 'p', TTY_PARITY), 1);
    struct tty_buffer *third = second->next;
    KASSERT(third && port->buf.tail == third);
    KEXPECT(!(third->flags & TTYB_NORMAL));
    KEXPECT_EQ(third->size, 256);
    KEXPECT_EQ(*flag_buf_ptr(third, 0), TTY_PARITY);
    // Linking the third node published the second one without a push.
    KEXPECT_EQ(second->commit, 1416);
    // A normal character may go into the flagged node, with a 0 flag.
    KEXPECT_EQ(tty_insert_flip_char(port, 'n', TTY_NORMAL), 1);
    KEXPECT(port->buf.tail == third);
    KEXPECT_EQ(*flag_buf_ptr(third, 1), TTY_NORMAL);

    // Reserved room may sit in a flagged node: its flags become normal.
    memset(flag_buf_ptr(third, 2), 0x7f, 10);
    unsigned char *where = nullptr;
    // The flag bytes were set to 0x7f above, so the checks below show that the call itself
    // rewrites them.
    KEXPECT_EQ(tty_prepare_flip_string(port, &where, 10), 10);
    KEXPECT(port->buf.tail == third);
    KEXPECT(where == char_buf_ptr(third, 2));
    KEXPECT_EQ(third->used, 12);
    KEXPECT(flag_buf_ptr(third, 2)[0] == TTY_NORMAL && flag_buf_ptr(third, 2)[9] == TTY_NORMAL);

    tty_port_destroy(port);
    // The port is read after tty_port_destroy but before kfree, to see the queue back in its empty
    // state.
    KEXPECT_EQ(atomic_read(&port->buf.mem_used), 0);
    KEXPECT(port->buf.head == &port->buf.sentinel);
    kfree(port);
}

KTEST(tty_buffer, memory_limit_drops_input_beyond_it)
{
    struct tty_port *port = (struct tty_port *)kzalloc(sizeof(*port), GFP_KERNEL);
    KASSERT(port);
    tty_port_init(port);
    // 255 is just below the lowest accepted limit and must leave the old one in place.
    KEXPECT_EQ(tty_buffer_set_limit(port, 255), -EINVAL);
    KEXPECT_EQ(port->buf.mem_limit, 65536);
    KEXPECT_EQ(tty_buffer_set_limit(port, 256), 0);
    KEXPECT_EQ(tty_buffer_space_avail(port), 256);

    static unsigned char chars[1200];
    memset(chars, 'z', sizeof(chars));
    // mem_used is 0 and so not above 256 when the node is requested; 300 rounds up to 512, which
    // is then twice the limit.
    KEXPECT_EQ(tty_insert_flip_string_fixed_flag(port, chars, TTY_FRAME, 300), 300,
               "the first node may overshoot the limit");
    KEXPECT_EQ(port->buf.tail->size, 512);
    KEXPECT_EQ(tty_buffer_space_avail(port), 0);
    // The flagged node holds 512 characters and 300 are used, which leaves 212. The next round
    // finds no room and a refused allocation, and ends the loop.
    KEXPECT_EQ(tty_insert_flip_string_fixed_flag(port, chars, TTY_FRAME, 1000), 212,
               "only the room left in the tail");
    KEXPECT_EQ(tty_insert_flip_string_fixed_flag(port, chars, TTY_FRAME, 10), 0);
    // Normal characters could join the flagged tail, but it is full, and a new node is refused.
    KEXPECT_EQ(tty_insert_flip_string(port, chars, 10), 0, "no flagless node either");
    KEXPECT_EQ(atomic_read(&port->buf.mem_used), 512);

    // The 65536 default (flagless nodes hold two bytes per unit): a flood
    // stops near the limit, never far past it.
    KEXPECT_EQ(tty_buffer_set_limit(port, 65536), 0);
    int total = 0;
    // Each 1200-byte string asks for a node of 1280 that holds 2560, so two strings fit. From the
    // 512 already in use, 51 such nodes are allowed (512 + 50 * 1280 = 64512 is still under the
    // limit). They take 51 * 2400 bytes, and the last 160 free bytes are filled too: 122560 in
    // total.
    for (int i = 0; i < 200; i++)
        total += tty_insert_flip_string(port, chars, sizeof(chars));
    KEXPECT(total > 120000 && total < 200 * (int)sizeof(chars), "total=%d", total);
    // A node is at most TTY_BUFFER_PAGE in size and is refused once the limit is passed, which
    // bounds the overshoot to one node.
    KEXPECT(atomic_read(&port->buf.mem_used) <= 65536 + TTY_BUFFER_PAGE,
            "mem_used=%d", atomic_read(&port->buf.mem_used));
    KEXPECT_EQ(atomic_read(&port->buf.mem_used), mem_in_chain(port));
    tty_port_destroy(port);
    kfree(port);
}

KTEST(tty_buffer, delivery_keeps_order_and_waits_for_a_full_discipline)
{
    struct fake_line *l = rec_line(&rec_ops);
    KASSERT(l);
    struct tty_port *port = &l->port;

    static unsigned char chars[3000];
    for (int i = 0; i < 3000; i++)
        chars[i] = (unsigned char)(i * 7);
    const char fl[3] = { TTY_BREAK, TTY_FRAME, TTY_OVERRUN };
    // The three inserts make three nodes: flagless, flagged, and flagless again because 997 bytes
    // do not fit the 253 left in the flagged one. The order check therefore crosses two node
    // changes.
    KEXPECT_EQ(tty_insert_flip_string(port, chars, 2000), 2000);
    KEXPECT_EQ(tty_insert_flip_string_flags(port, chars + 2000, fl, 3), 3);
    KEXPECT_EQ(tty_insert_flip_string(port, chars + 2003, 997), 997);

    // Nothing moves before the push.
    schedule_timeout_uninterruptible(2);
    KEXPECT_EQ(rec.len, 0);
    tty_flip_buffer_push(port);
    tty_flush_to_ldisc(l->tty);
    KEXPECT_EQ(rec.len, 3000);
    KEXPECT(memcmp(rec.data, chars, 3000) == 0, "order kept across nodes");
    KEXPECT(rec.flags[2000] == TTY_BREAK && rec.flags[2001] == TTY_FRAME &&
            rec.flags[2002] == TTY_OVERRUN && rec.flags[1999] == TTY_NORMAL &&
            rec.flags[2003] == TTY_NORMAL);
    KEXPECT(port->buf.head == port->buf.tail, "delivered nodes are freed");
    KEXPECT_EQ(atomic_read(&port->buf.mem_used), mem_in_chain(port));

    // A full discipline stops delivery; the bytes wait, read stays.
    rec.room = 0;
    rec.len = 0;
    int calls = rec.calls;
    KEXPECT_EQ(tty_insert_flip_string(port, chars, 100), 100);
    tty_flip_buffer_push(port);
    tty_flush_to_ldisc(l->tty);
    // The discipline returned 0, which ends the loop in flush_to_ldisc; a second call would mean
    // that it spins on a full discipline.
    KEXPECT_EQ(rec.calls, calls + 1, "one attempt, then the work stops");
    struct tty_buffer *head = port->buf.head;
    KEXPECT_EQ(head->commit - head->read, 100);
    // One run of the work now delivers 30, 30, 30 and 10 bytes, since it goes on as long as the
    // discipline takes something.
    rec.room = 30;
    schedule_work(&port->buf.work);
    tty_flush_to_ldisc(l->tty);
    KEXPECT_EQ(rec.len, 100, "in pieces the discipline accepts");
    KEXPECT(memcmp(rec.data, chars, 100) == 0);
    rec_line_done(l);
}

KTEST(tty_buffer, flush_discards_committed_input_only)
{
    struct fake_line *l = rec_line(&rec_ops);
    KASSERT(l);
    struct tty_port *port = &l->port;
    static unsigned char chars[4000];
    memset(chars, 'a', sizeof(chars));

    // Hold delivery off while input queues up.
    tty_buffer_lock_exclusive(port);
    KEXPECT_EQ(tty_insert_flip_string(port, chars, 4000), 4000);
    tty_flip_buffer_push(port);
    schedule_timeout_uninterruptible(HZ / 10);
    KEXPECT_EQ(rec.len, 0, "the exclusive holder keeps delivery off");
    // The work queued by the push is waiting for the buffer mutex and carries on from here.
    tty_buffer_unlock_exclusive(port);
    tty_flush_to_ldisc(l->tty);
    KEXPECT_EQ(rec.len, 4000, "delivery resumes with what was committed");

    // A full discipline keeps committed input queued; the flush drops it.
    rec.len = 0;
    rec.room = 0;
    KEXPECT_EQ(tty_insert_flip_string(port, chars, 3000), 3000);
    tty_flip_buffer_push(port);
    tty_flush_to_ldisc(l->tty);
    // Appended after the push: the tail has 3000 bytes committed and 3004 used, so the flush moves
    // read to 3000 and these four stay.
    KEXPECT_EQ(tty_insert_flip_string(port, (const unsigned char *)"kept", 4), 4);
    tty_buffer_flush(l->tty);
    rec.room = -1;
    // Run without a push, so commit does not move and delivery must find nothing.
    schedule_work(&port->buf.work);
    tty_flush_to_ldisc(l->tty);
    KEXPECT_EQ(rec.len, 0, "nothing committed is left");
    tty_flip_buffer_push(port);
    tty_flush_to_ldisc(l->tty);
    KEXPECT_EQ(rec.len, 4, "uncommitted input survives the flush");
    KEXPECT(memcmp(rec.data, "kept", 4) == 0);
    KEXPECT_EQ(atomic_read(&port->buf.mem_used), mem_in_chain(port));
    rec_line_done(l);
}

namespace {

// Shared by the test and its two threads, hence atomic counters; finished tells the test that both
// have left their loops.
struct flood {
    struct fake_line *l;
    atomic_t stop, finished, sent, flushes;
};

int flood_producer(void *data)
{
    auto *f = (struct flood *)data;
    struct tty_port *port = &f->l->port;
    // Starts at 1 because the recorder's last_rec starts at 0 and an equal number counts as an
    // error.
    unsigned int seq = 1;
    while (!atomic_read(&f->stop)) {
        for (int i = 0; i < 32; i++) {
            // Whole records only: room first, so no record is split.
            if (tty_buffer_request_room(port, 4) < 4)
                break;
            unsigned char b[4];
            memcpy(b, &seq, 4);
            const char fl[4] = {};
            tty_insert_flip_string_flags(port, b, fl, 4);
            seq++;
        }
        // Commits only at a record boundary. Together with the room check this means that a flush
        // drops whole records and cannot leave the recorder with part of one.
        tty_flip_buffer_push(port);
        // seq is the next number to use, so the last one queued is seq - 1.
        atomic_set(&f->sent, (int)seq - 1);
        if (seq % 8 == 0)
            yield();
    }
    atomic_inc(&f->finished);
    return wait_for_stop();
}

// Flushes once per tick to collide with the producer and the delivery work at varying points.
int flood_flusher(void *data)
{
    auto *f = (struct flood *)data;
    while (!atomic_read(&f->stop)) {
        tty_buffer_flush(f->l->tty);
        atomic_inc(&f->flushes);
        schedule_timeout_uninterruptible(1);
    }
    atomic_inc(&f->finished);
    // The thread must still exist when the test calls kthread_stop on it.
    return wait_for_stop();
}

} // namespace

struct pty_writer {
    struct tty_struct *from;
    int ret;
    atomic_t done;
};

int pty_write_one(void *arg)
{
    auto *w = (pty_writer *)arg;
    w->ret = ptm_unix98_ops.write(w->from, (const unsigned char *)"p", 1);
    // Set after ret, so once the test sees done it can read the result.
    atomic_set(&w->done, 1);
    return locking_ktest::wait_for_stop();
}

// A pseudo-terminal end has writers that share no lock (an echo holds only
// the discipline's output lock, a flow-control character only the writer
// lock): each waits for the peer port while another is producing into it.
KTEST(tty_buffer, pty_writers_produce_into_the_peer_one_at_a_time)
{
    struct fake_line *peer = rec_line(&rec_ops);
    KASSERT(peer);
    struct fake_line *end = fake_line_create(0);
    if (!end) {
        rec_line_done(peer);
        KASSERT(false, "no memory for the writing end");
    }
    // Joins the two lines by hand, so that a write on this end goes to the recording line.
    end->tty->link = peer->tty;

    // ret starts at -1, so a write that never ran cannot pass for one that took a byte.
    pty_writer w = { end->tty, -1, ATOMIC_INIT(0) };
    struct task_struct *t = locking_ktest::make_fifo_thread(pty_write_one, &w, 10, "ktest-ptyw");
    bool waited = false;
    if (!IS_ERR(t)) {
        // Taken before the thread is woken, so the writer is sure to meet a held lock, as if
        // another producer were busy.
        spin_lock(&peer->port.lock);
        wake_up_process(t);
        locking_ktest::wait_until_blocked_on_or_done(t, &peer->port.lock.lock, &w.done);
        // Sampled before the unlock: a writer that had ignored the lock would already be done.
        waited = !atomic_read(&w.done);
        spin_unlock(&peer->port.lock);
        yield_until(&w.done, 1);
        kthread_stop(t);
    }
    // Waits for delivery so that the recorder can be checked. The checks come only after the lock
    // is released and the thread stopped.
    flush_work(&peer->port.buf.work);
    KEXPECT(!IS_ERR(t));
    KEXPECT(waited, "went into the peer's buffer beside its producer");
    KEXPECT_EQ(w.ret, 1);
    KEXPECT(rec.len == 1 && rec.data[0] == 'p');

    // Undone before either line is destroyed, so neither is left pointing at a freed one.
    end->tty->link = nullptr;
    fake_line_destroy(end);
    rec_line_done(peer);
}

KTEST(tty_buffer, producer_races_delivery_and_flush)
{
    struct fake_line *l = rec_line(&stream_ops);
    KASSERT(l);
    static struct flood f;
    // f is static and would otherwise keep the stop flag and counters of an earlier run.
    f = {};
    f.l = l;
    struct task_struct *t[2];
    t[0] = kthread_run(flood_producer, &f, "ldflood");
    t[1] = kthread_run(flood_flusher, &f, "ldflush");
    KASSERT(!IS_ERR(t[0]) && !IS_ERR(t[1]));
    schedule_timeout_uninterruptible(2 * HZ);
    atomic_set(&f.stop, 1);
    // Both loops must have ended before the last delivery, or new input could still arrive during
    // the checks.
    KEXPECT(yield_until(&f.finished, 2));
    for (auto *k : t)
        kthread_stop(k);
    tty_flush_to_ldisc(l->tty);

    KEXPECT_EQ(atomic_read(&rec.order_errors), 0, "records arrive in order, none twice");
    KEXPECT_EQ(rec.partial, 0, "no record was split");
    KEXPECT(atomic_read(&rec.records) > 0 && atomic_read(&f.flushes) > 0,
            "records=%d flushes=%d", atomic_read(&rec.records), atomic_read(&f.flushes));
    // Fewer may arrive than were sent because flushes discard some; more would mean a repeated
    // delivery.
    KEXPECT(atomic_read(&rec.records) <= atomic_read(&f.sent));
    KEXPECT_EQ(atomic_read(&l->port.buf.mem_used), mem_in_chain(&l->port));
    // Each flush must have undone its own increment, or delivery would stay blocked for good.
    KEXPECT_EQ(atomic_read(&l->port.buf.priority), 0);
    rec_line_done(l);
}
