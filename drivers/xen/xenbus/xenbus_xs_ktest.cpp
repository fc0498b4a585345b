// The store client against the simulated daemon (boot "hvsim=xen").
#include "../xenstore_sim_ktest.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/signal.h>
#include <tovra/atomic.h>
#include <tovra/xen/xenbus.h>

namespace {

constexpr unsigned long hang_guard = 60 * HZ;

// Counts callbacks and remembers the newest path; signals each one.
struct counted_watch {
    struct xenbus_watch w;
    atomic_t fired;
    bool in_watch_thread;
    char path[64];
    struct completion done;
};

void count_cb(struct xenbus_watch *w, const char **vec, unsigned int len)
{
    auto *cw = container_of(w, counted_watch, w);
    strlcpy(cw->path, len > XS_WATCH_PATH ? vec[XS_WATCH_PATH] : "", sizeof(cw->path));
    cw->in_watch_thread = current->pid == xenwatch_pid;
    atomic_inc(&cw->fired);
    complete(&cw->done);
}

void init_watch(counted_watch *cw, const char *node)
{
    memset(cw, 0, sizeof(*cw));
    cw->w.node = node;
    cw->w.callback = count_cb;
    init_completion(&cw->done);
}

bool wait_fired(counted_watch *cw)
{
    return wait_for_completion_timeout(&cw->done, hang_guard) != 0;
}

struct xsd_sockmsg header(u32 type, u32 req_id, u32 len)
{
    return { type, req_id, 0, len };
}

} // namespace

KTEST(hvsim_xen_xenstore, requests_and_replies)
{
    KASSERT(xs_sim::active(), "no simulated store: boot with hvsim=xen");
    KEXPECT_EQ(xenbus_write(XBT_NIL, "ktest/a", "b", "hello"), 0);
    unsigned int len = 0;
    char *v = (char *)xenbus_read(XBT_NIL, "ktest/a", "b", &len);
    KASSERT(!IS_ERR(v), "read: %ld", PTR_ERR(v));
    KEXPECT(!strcmp(v, "hello") && len == 5, "value '%s' len %u", v, len);
    kfree(v);

    KEXPECT_EQ(xenbus_printf(XBT_NIL, "ktest/a", "n", "%d", 42), 0);
    KEXPECT_EQ(xenbus_mkdir(XBT_NIL, "ktest/a", "d"), 0);
    unsigned int num = 0;
    char **dir = xenbus_directory(XBT_NIL, "ktest", "a", &num);
    KASSERT(!IS_ERR(dir), "directory: %ld", PTR_ERR(dir));
    KEXPECT_EQ(num, 3u);
    int seen = 0;
    for (unsigned int i = 0; i < num; i++)
        seen |= (!strcmp(dir[i], "b") << 0) | (!strcmp(dir[i], "n") << 1) | (!strcmp(dir[i], "d") << 2);
    KEXPECT_EQ(seen, 7);
    kfree(dir);

    int n = 0;
    KEXPECT_EQ(xenbus_scanf(XBT_NIL, "ktest/a", "n", "%d", &n), 1);
    KEXPECT_EQ(n, 42);
    KEXPECT_EQ(xenbus_scanf(XBT_NIL, "ktest/a", "b", "%d", &n), -ERANGE);
    KEXPECT_EQ(xenbus_scanf(XBT_NIL, "ktest/a", "missing", "%d", &n), -ENOENT);

    int g = 0;
    char *s = nullptr;
    KEXPECT_EQ(xenbus_gather(XBT_NIL, "ktest/a", "n", "%i", &g, "b", nullptr, &s, nullptr), 0);
    KEXPECT_EQ(g, 42);
    KEXPECT(s && !strcmp(s, "hello"));
    kfree(s);
    KEXPECT_EQ(xenbus_gather(XBT_NIL, "ktest/a", "b", "%i", &g, nullptr), -EINVAL);

    KEXPECT_EQ(xenbus_exists(XBT_NIL, "ktest", "a"), 1);
    KEXPECT_EQ(xenbus_rm(XBT_NIL, "ktest", "a"), 0);
    KEXPECT_EQ(xenbus_exists(XBT_NIL, "ktest", "a"), 0);
    KEXPECT_EQ(PTR_ERR(xenbus_read(XBT_NIL, "ktest/a", "b", nullptr)), -ENOENT);
    KEXPECT_EQ(xenbus_rm(XBT_NIL, "ktest", "a"), -ENOENT);
}

KTEST(hvsim_xen_xenstore, transactions_conflict_and_retry)
{
    KASSERT(xs_sim::active());
    KEXPECT_EQ(xs_sim::write("ktest/tx/v", "0"), 0);

    // Committed: the daemon sees the write only after the commit.
    struct xenbus_transaction t;
    KASSERT(xenbus_transaction_start(&t) == 0);
    KEXPECT(t.id != 0);
    KEXPECT_EQ(xenbus_write(t, "ktest/tx", "v", "1"), 0);
    char buf[16];
    KEXPECT(xs_sim::read("ktest/tx/v", buf, sizeof(buf)) == 0 && !strcmp(buf, "0"));
    KEXPECT_EQ(xenbus_transaction_end(t, 0), 0);
    KEXPECT(xs_sim::read("ktest/tx/v", buf, sizeof(buf)) == 0 && !strcmp(buf, "1"));

    // The store changed meanwhile: -EAGAIN, and the transaction's write is lost.
    KASSERT(xenbus_transaction_start(&t) == 0);
    KEXPECT_EQ(xenbus_write(t, "ktest/tx", "v", "2"), 0);
    KEXPECT_EQ(xs_sim::write("ktest/tx/other", "x"), 0);
    KEXPECT_EQ(xenbus_transaction_end(t, 0), -EAGAIN);
    KEXPECT(xs_sim::read("ktest/tx/v", buf, sizeof(buf)) == 0 && !strcmp(buf, "1"));

    // Aborted: nothing is written.
    KASSERT(xenbus_transaction_start(&t) == 0);
    KEXPECT_EQ(xenbus_write(t, "ktest/tx", "v", "3"), 0);
    KEXPECT_EQ(xenbus_transaction_end(t, 1), 0);
    KEXPECT(xs_sim::read("ktest/tx/v", buf, sizeof(buf)) == 0 && !strcmp(buf, "1"));

    // An ended transaction's id is refused by the store; the error passes through.
    KEXPECT_EQ(xenbus_write(t, "ktest/tx", "v", "4"), -ENOENT);
    KEXPECT_EQ(xenbus_rm(XBT_NIL, "ktest", "tx"), 0);
}

KTEST(hvsim_xen_xenstore, watches_fire_in_the_watch_thread_with_opaque_tokens)
{
    KASSERT(xs_sim::active());
    static counted_watch cw;
    init_watch(&cw, "ktest/w");
    KASSERT(register_xenbus_watch(&cw.w) == 0);
    KEXPECT(wait_fired(&cw), "no first event");

    // The store sees a number, never the watch's address.
    char token[32];
    xs_sim::last_watch_token(token, sizeof(token));
    char addr[16];
    snprintf(addr, sizeof(addr), "%lX", (unsigned long)&cw.w);
    KEXPECT(token[0] && strcmp(token, addr) && strlen(token) <= 8, "token '%s'", token);
    KEXPECT_EQ(xs_sim::watches_on("ktest/w"), 1);

    reinit_completion(&cw.done);
    KEXPECT_EQ(xs_sim::write("ktest/w/x", "1"), 0);
    KEXPECT(wait_fired(&cw));
    KEXPECT(!strcmp(cw.path, "ktest/w/x"), "path '%s'", cw.path);
    KEXPECT(cw.in_watch_thread);
    KEXPECT_EQ(atomic_read(&cw.fired), 2);

    unregister_xenbus_watch(&cw.w);
    KEXPECT_EQ(xs_sim::watches_on("ktest/w"), 0);
    KEXPECT_EQ(xs_sim::write("ktest/w/x", "2"), 0);
    xs_sim::drain();
    KEXPECT_EQ(atomic_read(&cw.fired), 2);
    KEXPECT_EQ(xenbus_rm(XBT_NIL, "ktest", "w"), 0);
}

// Events the daemon should not have sent are dropped; the next real one
// still arrives, and alone.
KTEST(hvsim_xen_xenstore, stray_watch_events_are_dropped)
{
    KASSERT(xs_sim::active());
    static counted_watch cw;
    init_watch(&cw, "ktest/s");
    KASSERT(register_xenbus_watch(&cw.w) == 0);
    KASSERT(wait_fired(&cw));
    char token[32];
    xs_sim::last_watch_token(token, sizeof(token));

    struct stray {
        const char *path;
        const char *token;
    };
    const stray cases[] = {
        { "ktest/s/x", "FFFFFFF0" },     // a token nobody holds
        { "ktest/other", token },        // the right token, a path outside the node
        { "ktest/s/x", "zz" },           // not a token at all
        { "ktest/s/x", nullptr },        // no token
    };
    for (const auto &c : cases) {
        char msg[80];
        size_t plen = strlen(c.path) + 1, tlen = c.token ? strlen(c.token) + 1 : 0;
        struct xsd_sockmsg h = header(XS_WATCH_EVENT, 0, plen + tlen);
        memcpy(msg, &h, sizeof(h));
        memcpy(msg + sizeof(h), c.path, plen);
        if (c.token)
            memcpy(msg + sizeof(h) + plen, c.token, tlen);
        xs_sim::inject(msg, sizeof(h) + plen + tlen);
    }
    reinit_completion(&cw.done);
    KEXPECT_EQ(xs_sim::write("ktest/s/real", "1"), 0);
    KEXPECT(wait_fired(&cw));
    KEXPECT(!strcmp(cw.path, "ktest/s/real"), "path '%s'", cw.path);
    KEXPECT_EQ(atomic_read(&cw.fired), 2);
    unregister_xenbus_watch(&cw.w);
    KEXPECT_EQ(xenbus_rm(XBT_NIL, "ktest", "s"), 0);
}

// Replies nobody waits for, a wrong request id, a body larger than any
// message and a producer index running ahead: each is refused and the next
// request still gets its own answer.
KTEST(hvsim_xen_xenstore, bad_replies_are_refused)
{
    KASSERT(xs_sim::active());
    KEXPECT_EQ(xs_sim::write("ktest/r", "good"), 0);

    struct bad {
        const char *what;
        struct xsd_sockmsg h;
        const char *body;
    };
    const bad cases[] = {
        { "wrong request id", header(XS_READ, 7, 4), "evil" },
        { "oversized body", header(XS_READ, 0, 5000), "" },
        { "error reply with a wrong request id", header(XS_ERROR, 3, 7), "EACCES" },
    };
    for (const auto &c : cases) {
        char msg[32];
        size_t blen = strlen(c.body) + (c.h.type == XS_ERROR);
        memcpy(msg, &c.h, sizeof(c.h));
        memcpy(msg + sizeof(c.h), c.body, blen);
        xs_sim::inject_before_next_reply(msg, sizeof(c.h) + blen);
        char *v = (char *)xenbus_read(XBT_NIL, "ktest", "r", nullptr);
        KEXPECT(!IS_ERR(v) && !strcmp(v, "good"), "%s: %ld", c.what, IS_ERR(v) ? PTR_ERR(v) : 0L);
        if (!IS_ERR(v))
            kfree(v);
    }

    // A reply nobody asked for.
    struct xsd_sockmsg h = header(XS_READ, 0, 3);
    char msg[19];
    memcpy(msg, &h, sizeof(h));
    memcpy(msg + sizeof(h), "bad", 3);
    {
        ktest_console_capture cap;
        xs_sim::inject(msg, sizeof(msg));
        KEXPECT(sleep_until([&] { return cap.contains("nobody waits for"); }, 60),
                "the unasked reply was not dropped");
    }
    char *v = (char *)xenbus_read(XBT_NIL, "ktest", "r", nullptr);
    KEXPECT(!IS_ERR(v) && !strcmp(v, "good"), "after an unasked reply");
    if (!IS_ERR(v))
        kfree(v);

    // The producer index more than a ring ahead: the reader resets the ring
    // and the next request is answered normally.
    {
        ktest_console_capture cap;
        xs_sim::corrupt_rsp_prod(XENSTORE_RING_SIZE + 8);
        KEXPECT(sleep_until([&] { return cap.contains("xenbus: error -5 while reading message"); }, 60));
    }
    v = (char *)xenbus_read(XBT_NIL, "ktest", "r", nullptr);
    KEXPECT(!IS_ERR(v) && !strcmp(v, "good"), "after corrupt indexes");
    if (!IS_ERR(v))
        kfree(v);

    // Broken while a reply is awaited: that request fails instead of
    // waiting for ever, and the one after it works.
    xs_sim::corrupt_next_reply();
    KEXPECT_EQ(PTR_ERR(xenbus_read(XBT_NIL, "ktest", "r", nullptr)), -EIO);
    v = (char *)xenbus_read(XBT_NIL, "ktest", "r", nullptr);
    KEXPECT(!IS_ERR(v) && !strcmp(v, "good"), "after a lost reply");
    if (!IS_ERR(v))
        kfree(v);
    KEXPECT_EQ(xs_sim::rm("ktest/r"), 0);
}

KTEST(hvsim_xen_xenstore, store_errors_map_to_errnos)
{
    KASSERT(xs_sim::active());
    // The daemon answers an unknown type with ENOSYS and a too long value
    // with ENOSPC.
    struct xsd_sockmsg m = header(XS_DEBUG, 0, 1);
    char buf[sizeof(m) + 1];
    memcpy(buf, &m, sizeof(m));
    buf[sizeof(m)] = 0;
    void *r = xenbus_dev_request_and_reply((struct xsd_sockmsg *)buf);
    KASSERT(!IS_ERR(r));
    KEXPECT_EQ(((struct xsd_sockmsg *)buf)->type, (u32)XS_ERROR);
    KEXPECT(!strcmp((char *)r, "ENOSYS"), "'%s'", (char *)r);
    kfree(r);

    char big[200];
    memset(big, 'v', sizeof(big) - 1);
    big[sizeof(big) - 1] = 0;
    KEXPECT_EQ(xenbus_write(XBT_NIL, "ktest", "big", big), -ENOSPC);

    // An error name outside the table is -EINVAL.
    struct xsd_sockmsg e = header(XS_ERROR, 0, 6);
    char emsg[sizeof(e) + 6];
    memcpy(emsg, &e, sizeof(e));
    memcpy(emsg + sizeof(e), "EWHAT", 6);
    KEXPECT_EQ(xs_sim::write("ktest/e", "x"), 0);
    xs_sim::inject_before_next_reply(emsg, sizeof(emsg), true);
    ktest_console_capture cap;
    KEXPECT_EQ(PTR_ERR(xenbus_read(XBT_NIL, "ktest", "e", nullptr)), -EINVAL);
    KEXPECT_EQ(xs_sim::rm("ktest/e"), 0);
    const char *log = cap.finish();
    KEXPECT(strstr(log, "xenbus: xen store gave: unknown error EWHAT"), "log: %s", log);
}

namespace {

struct long_writer {
    struct completion done;
    int rv;
};

// Writes a value longer than the ring, so that the request waits for room
// in the middle; a signal may come while it waits.
int write_long(void *arg)
{
    auto *w = (long_writer *)arg;
    allow_signal(SIGUSR1);
    static char value[XENSTORE_RING_SIZE + 200];
    memset(value, 'v', sizeof(value) - 1);
    value[sizeof(value) - 1] = 0;
    w->rv = xenbus_write(XBT_NIL, "ktest", "long", value);
    complete(&w->done);
    return 0;
}

} // namespace

// A signal to a writer waiting for ring room in the middle of its request
// does not cut the request short: the store goes on reading whole
// messages, and the next request is answered.
KTEST(hvsim_xen_xenstore, a_signal_never_cuts_a_request_short)
{
    KASSERT(xs_sim::active());
    KEXPECT_EQ(xs_sim::write("ktest/sig", "kept"), 0);
    static long_writer w;
    init_completion(&w.done);
    w.rv = 1;
    xs_sim::hold_requests(true);
    struct task_struct *t = kthread_run(write_long, &w, "ktest-xs-long");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    // The ring is full with the request's first bytes and the writer
    // sleeps, waiting for room.
    bool full = sleep_until([t] {
        return xs_sim::unread_request_bytes() == XENSTORE_RING_SIZE &&
               (READ_ONCE(t->state) & TASK_NORMAL);
    }, 60);
    KEXPECT(full, "%u bytes in the ring", xs_sim::unread_request_bytes());
    send_sig(SIGUSR1, t, 1);
    // Before the daemon reads on: the writer gave up, or sleeps on through
    // the signal.
    KEXPECT(sleep_until([t] {
        return completion_done(&w.done) || READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE;
    }, 60));
    bool quit = completion_done(&w.done);
    xs_sim::hold_requests(false);
    KEXPECT(wait_for_completion_timeout(&w.done, hang_guard) != 0, "the writer hangs");
    KEXPECT(!quit && w.rv != -ERESTARTSYS && w.rv != -EINTR, "the request stopped halfway: %d",
            w.rv);
    char *v = (char *)xenbus_read(XBT_NIL, "ktest", "sig", nullptr);
    KEXPECT(!IS_ERR(v) && !strcmp(v, "kept"), "the next request: %ld", IS_ERR(v) ? PTR_ERR(v) : 0L);
    if (!IS_ERR(v))
        kfree(v);
    KEXPECT_EQ(xs_sim::rm("ktest/sig"), 0);
    xs_sim::rm("ktest/long");
    put_task_struct(t);
}

namespace {

// Gives back a transaction count nobody holds, so the suspend goes on.
void end_stray_transaction()
{
    xenbus_transaction_end(XBT_NIL, 1);
}

} // namespace

// A transaction start through the raw path that the store does not answer
// as a start leaves nothing counted: a suspend (which waits for every
// counted transaction) goes ahead at once.
KTEST(hvsim_xen_xenstore, unanswered_starts_leave_no_transaction_behind)
{
    KASSERT(xs_sim::active());
    struct scase {
        const char *what;
        struct xsd_sockmsg h;
        const char *body;   // with its NUL
    };
    const scase cases[] = {
        { "an error", header(XS_ERROR, 0, 7), "EAGAIN" },
        { "a reply of another type", header(XS_READ, 0, 2), "7" },
    };
    for (const auto &c : cases) {
        char rmsg[32];
        memcpy(rmsg, &c.h, sizeof(c.h));
        memcpy(rmsg + sizeof(c.h), c.body, c.h.len);
        xs_sim::inject_before_next_reply(rmsg, sizeof(c.h) + c.h.len, true);
        struct xsd_sockmsg m = header(XS_TRANSACTION_START, 0, 1);
        char buf[sizeof(m) + 1];
        memcpy(buf, &m, sizeof(m));
        buf[sizeof(m)] = 0;
        void *r = xenbus_dev_request_and_reply((struct xsd_sockmsg *)buf);
        KASSERT(!IS_ERR(r), "%s: %ld", c.what, PTR_ERR(r));
        KEXPECT_EQ(((struct xsd_sockmsg *)buf)->type, c.h.type, "%s", c.what);
        kfree(r);

        KEXPECT(xs_sim::suspend_goes_ahead(end_stray_transaction),
                "%s: the suspend waits for a transaction nobody holds", c.what);
    }
    xs_sim::abort_transactions();
    // The store still answers, a real transaction included.
    struct xenbus_transaction t;
    KEXPECT_EQ(xenbus_transaction_start(&t), 0);
    KEXPECT_EQ(xenbus_transaction_end(t, 1), 0);
}

namespace {

// A watch whose callback for "ktest/hold/go" stays in the watch thread
// until released.
struct held_watch {
    struct xenbus_watch w;
    struct completion entered, release;
};

void hold_cb(struct xenbus_watch *w, const char **vec, unsigned int)
{
    auto *h = container_of(w, held_watch, w);
    if (strcmp(vec[XS_WATCH_PATH], "ktest/hold/go"))
        return;
    complete(&h->entered);
    wait_for_completion_timeout(&h->release, 3 * hang_guard);   // outlasts the case's wait
}

struct unregister_run {
    struct xenbus_watch *w;
    struct completion done;
};

int run_unregister(void *arg)
{
    auto *u = (unregister_run *)arg;
    unregister_xenbus_watch(u->w);
    complete(&u->done);
    return 0;
}

} // namespace

// Unregistering a watch waits for its own callback only: a driver leaving
// with its device locked must not wait behind another watch's callback
// (which may be waiting for that device).
KTEST(hvsim_xen_xenstore, unregister_waits_only_for_its_own_callback)
{
    KASSERT(xs_sim::active());
    static held_watch h;
    static counted_watch other;
    memset(&h, 0, sizeof(h));
    h.w.node = "ktest/hold";
    h.w.callback = hold_cb;
    init_completion(&h.entered);
    init_completion(&h.release);
    init_watch(&other, "ktest/other");
    KASSERT(register_xenbus_watch(&h.w) == 0);
    KASSERT(register_xenbus_watch(&other.w) == 0);
    KASSERT(wait_fired(&other));

    KASSERT(xs_sim::write("ktest/hold/go", "1") == 0);
    KASSERT(wait_for_completion_timeout(&h.entered, hang_guard));
    static unregister_run u;
    u.w = &other.w;
    init_completion(&u.done);
    struct task_struct *t = kthread_run(run_unregister, &u, "ktest-unwatch");
    KASSERT(!IS_ERR(t));
    // Done while the held callback still runs.
    bool done = wait_for_completion_timeout(&u.done, hang_guard) != 0;
    KEXPECT(done, "waited for another watch");
    complete(&h.release);
    if (!done)
        wait_for_completion(&u.done);
    KEXPECT(xs_sim::watch_barrier());
    unregister_xenbus_watch(&h.w);
    xenbus_rm(XBT_NIL, "ktest", "hold");
    xenbus_rm(XBT_NIL, "ktest", "other");
}
