// The simulated store daemon (test image only). It runs in a work item on
// the system work queue, woken by the guest's notifications on the store
// port; the nodes live in one small table, and a transaction works on a
// copy of it that replaces the table on commit unless the store changed.
#include "xenstore_sim_ktest.h"
#include "../../arch/x86/kernel/hvsim_xen_ktest.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/mutex.h>
#include <tovra/workqueue.h>
#include <tovra/printk.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/interface/hvm/params.h>
#include <tovra/xen/interface/io/xs_wire.h>
#include <tovra/xen/xenbus.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>

namespace xs_sim {
namespace {

// Answers the guest's store requests from one work item. serve alternates between moving queued
// reply bytes into the response ring and taking request bytes out of the request ring, until
// neither makes progress. A complete request goes to handle, which works on the live table or a
// transaction's copy and queues its answer through reply. Live changes raise d.gen and queue watch
// events behind whatever is already waiting. The test-facing functions change the same state under
// d.lock, and those that queue output then schedule the work. They rely on xs_sim_init having set
// up the table and the ring.
constexpr unsigned int max_nodes = 160;
constexpr unsigned int max_watches = 48;
constexpr unsigned int max_tx = 4;
// A power of two, so that d.out_head % out_size stays continuous when the 32-bit counter wraps to
// 0.
constexpr unsigned int out_size = 32768;

// No parent links are kept: the hierarchy is read from the paths themselves. With the closing NUL,
// a path holds at most 95 characters and a value 127.
struct node {
    bool used;
    char path[96];
    char value[128];
};

// Flat and free of pointers, so one memcpy gives a transaction an independent copy.
struct tree {
    node n[max_nodes];
};

struct watch {
    bool used;
    char path[96];
    char token[32];
};

struct transaction {
    u32 id;             // 0: slot free
    u64 gen;            // the store's generation when it started
    // Owned by the slot while the transaction is open, and freed when it ends, is aborted or its
    // domain goes away.
    tree *copy;
};

// The daemon's state; everything below is guarded by lock.
struct daemon {
    struct mutex lock;
    struct xenstore_domain_interface *intf;
    int remote;
    tree *store;
    // Raised by each live change and each commit; a transaction may commit only if it still equals
    // the value saved at its start.
    u64 gen;
    watch w[max_watches];
    transaction tx[max_tx];
    // Incremented before use, so the first id is 1 and 0 can mean a free slot.
    u32 next_tx;
    char last_token[32];
    unsigned long served[32];
    // The request being assembled, and replies not yet in the ring.
    u32 in_len;
    char in[XENSTORE_PAYLOAD_MAX + sizeof(struct xsd_sockmsg)];
    char *out;
    // Both run freely and are reduced modulo out_size only when indexing; head - tail is the
    // number of bytes waiting, also across a wrap.
    u32 out_head, out_tail;
    // Bytes the daemon sends just before its next reply.
    u32 before_len;
    char before[64];
    bool instead;       // those bytes replace the reply
    bool corrupt_next;  // the next reply breaks the ring's indexes instead
    bool corrupt_kind;  // ...only a reply to a request of corrupt_type
    u32 corrupt_type;
    bool held;          // requests stay in the ring, unread
    // Writes to this path are answered with refused_err (0: none are).
    char refused_path[96];
    int refused_err;
    // Watches on this path are answered with refused_watch_err (0: none are).
    char refused_watch_path[96];
    int refused_watch_err;
};

daemon d = { .lock = __MUTEX_INITIALIZER(d.lock) };
bool up;

void serve(struct work_struct *);
DECLARE_WORK(serve_work, serve);

// Only queues the work: serve takes a mutex and may sleep, so it runs on the work queue and not in
// the notification's caller.
void kick(int, void *)
{
    schedule_work(&serve_work);
}

// The character after the prefix decides: "a/b" is under "a" because a slash follows, "a" is under
// itself because the string ends, and "ab" is not.
bool under(const char *path, const char *top)
{
    size_t n = strlen(top);
    return !strncmp(path, top, n) && (path[n] == '\0' || path[n] == '/');
}

node *find(tree *t, const char *path)
{
    for (auto &n : t->n)
        if (n.used && !strcmp(n.path, path))
            return &n;
    return nullptr;
}

// Creates the node and its missing parents; -ENOSPC when the table is full.
int make(tree *t, const char *path, node **out)
{
    // This bound is what lets the memcpy into part and the strcpy into the node go unchecked.
    if (strlen(path) >= sizeof(node::path) || !path[0])
        return -EINVAL;
    char part[sizeof(node::path)];
    // Stops at each slash and at the final NUL: "a/b/c" looks up or creates "a", then "a/b", then
    // "a/b/c".
    for (const char *p = path;; p++) {
        if (*p != '/' && *p)
            continue;
        size_t len = p - path;
        memcpy(part, path, len);
        part[len] = 0;
        node *n = find(t, part);
        if (!n) {
            for (auto &f : t->n)
                if (!f.used) {
                    n = &f;
                    break;
                }
            if (!n)
                return -ENOSPC;
            n->used = true;
            strcpy(n->path, part);
            n->value[0] = 0;
        }
        if (!*p) {
            *out = n;
            return 0;
        }
    }
}

// Takes raw bytes, so a message may be queued in several calls. The caller holds d.lock, which
// keeps those pieces together.
void queue_out(const void *data, u32 len)
{
    const char *p = (const char *)data;
    for (u32 i = 0; i < len; i++) {
        if (d.out_head - d.out_tail == out_size)
            return;     // a guest that never reads loses replies, never memory
        d.out[d.out_head++ % out_size] = p[i];
    }
}

void reply(u32 type, const struct xsd_sockmsg &req, const void *body, u32 len)
{
    // The guest's own requests (watches, its drivers) may come between: a
    // case that names the request's type hits that one's reply.
    if (d.corrupt_next && (!d.corrupt_kind || req.type == d.corrupt_type)) {
        d.corrupt_next = false;
        d.corrupt_kind = false;
        // Claims 8 bytes more than the ring can hold. flush_out_locked then moves nothing while
        // the distance stays at or above the ring size, so later replies wait in d.out.
        WRITE_ONCE(d.intf->rsp_prod, d.intf->rsp_cons + XENSTORE_RING_SIZE + 8);
        return;
    }
    // Worked out before before_len is cleared below. With no bytes stored, the reply is sent even
    // if replacement was asked for.
    bool instead = d.instead && d.before_len;
    queue_out(d.before, d.before_len);
    d.before_len = 0;
    d.instead = false;
    if (instead)
        return;
    // The request's own ids are echoed so that the guest can match the answer to its question.
    struct xsd_sockmsg h = { type, req.req_id, req.tx_id, len };
    queue_out(&h, sizeof(h));
    queue_out(body, len);
}

// Takes a negative errno and sends its name as text, NUL included: -ENOENT becomes the 7 bytes of
// "ENOENT". A code without a case, such as -ENOMEM, goes out as EINVAL.
void reply_error(const struct xsd_sockmsg &req, int err)
{
    const char *name = "EINVAL";
    switch (-err) {
    case ENOENT: name = "ENOENT"; break;
    case EAGAIN: name = "EAGAIN"; break;
    case ENOSPC: name = "ENOSPC"; break;
    case EEXIST: name = "EEXIST"; break;
    case ENOSYS: name = "ENOSYS"; break;
    case E2BIG: name = "E2BIG"; break;     // not in the guest's table on purpose
    default: break;
    }
    reply(XS_ERROR, req, name, strlen(name) + 1);
}

void reply_ok(const struct xsd_sockmsg &req)
{
    reply(req.type, req, "OK", 3);
}

void fire(const watch &w, const char *path)
{
    // The payload is path, NUL, token, NUL, hence the 2: path "a/b" with token "t1" gives 3 + 2 +
    // 2 = 7. The ids are 0 because an event answers no request.
    struct xsd_sockmsg h = { XS_WATCH_EVENT, 0, 0, (u32)(strlen(path) + strlen(w.token) + 2) };
    queue_out(&h, sizeof(h));
    queue_out(path, strlen(path) + 1);
    queue_out(w.token, strlen(w.token) + 1);
}

// A change at `path` (removals also reach the watches below it).
void changed(const char *path)
{
    // The first test finds watches on the path or above it, the second those below it. The event
    // carries the changed path, not the watched one: removing "a" tells a watch on "a/b" about
    // "a".
    for (auto &w : d.w)
        if (w.used && (under(path, w.path) || under(w.path, path)))
            fire(w, path);
}

// Compares the tables after the swap: the first pass reports new nodes and changed values, the
// second nodes that vanished. Each node is reported by itself, so committing the removal of "a"
// and "a/b" makes two changes, where a live removal makes one.
void commit_changes(const tree *old, const tree *now)
{
    for (auto &n : now->n) {
        if (!n.used)
            continue;
        const node *o = find((tree *)old, n.path);
        if (!o || strcmp(o->value, n.value))
            changed(n.path);
    }
    for (auto &o : old->n)
        if (o.used && !find((tree *)now, o.path))
            changed(o.path);
}

// vlen excludes any NUL; one is added here. With live false the target is a transaction's copy, so
// the generation and the watches stay untouched until commit.
int do_write(tree *t, const char *path, const char *value, size_t vlen, bool live)
{
    // Checked before make, so that a value too long leaves no new node behind.
    if (vlen >= sizeof(node::value))
        return -ENOSPC;
    node *n;
    if (int err = make(t, path, &n); err)
        return err;
    memcpy(n->value, value, vlen);
    n->value[vlen] = 0;
    if (live) {
        d.gen++;
        changed(path);
    }
    return 0;
}

// Removes the node with everything below it, then reports one change for the top path. A missing
// path gives -ENOENT and changes nothing.
int do_rm(tree *t, const char *path, bool live)
{
    if (!find(t, path))
        return -ENOENT;
    for (auto &n : t->n)
        if (n.used && under(n.path, path))
            n.used = false;
    if (live) {
        d.gen++;
        changed(path);
    }
    return 0;
}

transaction *tx_of(u32 id)
{
    // The test of id matters: free slots hold 0, so looking up 0 would otherwise return one of
    // them.
    for (auto &t : d.tx)
        if (id && t.id == id)
            return &t;
    return nullptr;
}

void handle(const struct xsd_sockmsg &req, char *body)
{
    // Counted before any check, so refused requests are included.
    if (req.type < ARRAY_SIZE(d.served))
        d.served[req.type]++;
    // Ends the payload so that the string functions below stop inside it; the caller's buffer must
    // have one byte beyond req.len.
    body[req.len] = 0;
    tree *t = d.store;
    bool live = true;
    if (req.tx_id) {
        transaction *tx = tx_of(req.tx_id);
        if (!tx)
            return reply_error(req, -ENOENT);
        t = tx->copy;
        live = false;
    }
    switch (req.type) {
    case XS_READ: {
        node *n = find(t, body);
        if (!n)
            return reply_error(req, -ENOENT);
        return reply(req.type, req, n->value, strlen(n->value));
    }
    case XS_WRITE: {
        // The value follows the path's NUL and has none of its own: for "a", NUL, "hi", req.len is
        // 4, plen is 1 and the value is 4 - 1 - 1 = 2 bytes. A payload without a NUL is refused.
        size_t plen = strnlen(body, req.len);
        if (plen == req.len)
            return reply_error(req, -EINVAL);
        if (d.refused_err && !strcmp(body, d.refused_path))
            return reply_error(req, d.refused_err);
        if (int err = do_write(t, body, body + plen + 1, req.len - plen - 1, live); err)
            return reply_error(req, err);
        return reply_ok(req);
    }
    case XS_MKDIR: {
        node *n;
        // Must be read before make creates the node. Making an existing directory succeeds but
        // fires no watch.
        bool had = find(t, body);
        if (int err = make(t, body, &n); err)
            return reply_error(req, err);
        if (live && !had) {
            d.gen++;
            changed(body);
        }
        return reply_ok(req);
    }
    case XS_RM:
        if (int err = do_rm(t, body, live); err)
            return reply_error(req, err);
        return reply_ok(req);
    case XS_DIRECTORY: {
        if (!find(t, body))
            return reply_error(req, -ENOENT);
        // Static to keep it off the stack; d.lock, held throughout handle, makes sharing it
        // possible.
        static char names[XENSTORE_PAYLOAD_MAX];
        u32 len = 0;
        size_t plen = strlen(body);
        for (auto &n : t->n) {
            // Keeps direct children only. For "a", the node "a/b" yields "b", "ab" and "a" itself
            // fail the slash test, and "a/b/c" is dropped below because "b/c" still holds a slash.
            if (!n.used || strncmp(n.path, body, plen) || n.path[plen] != '/')
                continue;
            const char *name = n.path + plen + 1;
            if (strchr(name, '/'))
                continue;
            size_t l = strlen(name) + 1;
            if (len + l > sizeof(names))
                break;
            memcpy(names + len, name, l);
            len += l;
        }
        return reply(req.type, req, names, len);
    }
    case XS_TRANSACTION_START: {
        for (auto &tx : d.tx) {
            if (tx.id)
                continue;
            tx.copy = (tree *)kmalloc(sizeof(tree), GFP_KERNEL);
            if (!tx.copy)
                return reply_error(req, -ENOMEM);
            // The snapshot and the generation are taken under one hold of the lock, so they
            // describe the same store.
            memcpy(tx.copy, d.store, sizeof(tree));
            tx.id = ++d.next_tx;
            tx.gen = d.gen;
            char num[12];
            int n = snprintf(num, sizeof(num), "%u", tx.id);
            return reply(req.type, req, num, n + 1);
        }
        return reply_error(req, -ENOSPC);
    }
    case XS_TRANSACTION_END: {
        transaction *tx = tx_of(req.tx_id);
        if (!tx)
            return reply_error(req, -ENOENT);
        int err = 0;
        // Only "T" commits; another body discards the copy and is answered with OK.
        if (!strcmp(body, "T")) {
            // Any live change since the start counts, even one to a path this transaction never
            // touched.
            if (tx->gen != d.gen) {
                err = -EAGAIN;
            } else {
                // After the swap tx->copy is the replaced table, so the kfree below releases the
                // right one in both outcomes. It has to follow commit_changes, which still reads
                // the old table.
                tree *old = d.store;
                d.store = tx->copy;
                tx->copy = old;
                // Makes the other open transactions fail their own commit with EAGAIN.
                d.gen++;
                commit_changes(old, d.store);
            }
        }
        kfree(tx->copy);
        tx->copy = nullptr;
        tx->id = 0;
        return err ? reply_error(req, err) : reply_ok(req);
    }
    case XS_WATCH: {
        size_t plen = strnlen(body, req.len);
        // Refuses a missing NUL as well as a missing token: "a" and its NUL alone give 1 + 1 >= 2.
        if (plen + 1 >= req.len)
            return reply_error(req, -EINVAL);
        const char *token = body + plen + 1;
        if (d.refused_watch_err && !strcmp(body, d.refused_watch_path))
            return reply_error(req, d.refused_watch_err);
        for (auto &w : d.w) {
            if (w.used)
                continue;
            w.used = true;
            strlcpy(w.path, body, sizeof(w.path));
            strlcpy(w.token, token, sizeof(w.token));
            strlcpy(d.last_token, token, sizeof(d.last_token));
            // The OK is queued ahead of the first event, which is sent whether or not the node
            // exists.
            reply_ok(req);
            fire(w, w.path);       // a new watch fires once at once
            return;
        }
        return reply_error(req, -ENOSPC);
    }
    case XS_UNWATCH: {
        size_t plen = strnlen(body, req.len);
        const char *token = plen + 1 < req.len ? body + plen + 1 : "";
        // Path and token must both match, so two watches on one path with different tokens are
        // removed separately.
        for (auto &w : d.w)
            if (w.used && !strcmp(w.path, body) && !strcmp(w.token, token)) {
                w.used = false;
                return reply_ok(req);
            }
        return reply_error(req, -ENOENT);
    }
    case XS_RESET_WATCHES:
        for (auto &w : d.w)
            w.used = false;
        return reply_ok(req);
    default:
        return reply_error(req, -ENOSYS);
    }
}

// Moves queued replies into the response ring; true if any moved.
bool flush_out_locked()
{
    struct xenstore_domain_interface *intf = d.intf;
    u32 prod = intf->rsp_prod, cons = READ_ONCE(intf->rsp_cons);
    u32 moved = 0;
    // prod - cons is the fill level even when the indexes have wrapped. What does not fit stays in
    // d.out for a later pass.
    while (d.out_tail != d.out_head && prod - cons < XENSTORE_RING_SIZE) {
        intf->rsp[MASK_XENSTORE_IDX(prod)] = d.out[d.out_tail++ % out_size];
        prod++;
        moved++;
    }
    if (!moved)
        return false;
    // The bytes must be visible before the index that announces them, or the guest could read
    // stale ring contents.
    smp_wmb();
    WRITE_ONCE(intf->rsp_prod, prod);
    return true;
}

// Takes request bytes; true if any were taken.
bool take_requests_locked()
{
    struct xenstore_domain_interface *intf = d.intf;
    if (d.held)
        return false;
    u32 cons = intf->req_cons, prod = READ_ONCE(intf->req_prod);
    // Pairs the index with its data: the request bytes are read only after the producer index
    // covering them.
    smp_rmb();
    bool took = false;
    while (cons != prod) {
        if (prod - cons > XENSTORE_RING_SIZE) {
            cons = prod;    // the guest's indexes are corrupt: drop everything
            d.in_len = 0;
            break;
        }
        d.in[d.in_len++] = intf->req[MASK_XENSTORE_IDX(cons)];
        cons++;
        took = true;
        // A partial message stays in d.in between runs, so a request may arrive in pieces or be
        // larger than the ring.
        if (d.in_len < sizeof(struct xsd_sockmsg))
            continue;
        struct xsd_sockmsg h;
        memcpy(&h, d.in, sizeof(h));
        if (h.len > XENSTORE_PAYLOAD_MAX) {
            d.in_len = 0;   // a daemon closes such a connection; this one forgets it
            continue;
        }
        // A request without payload completes with its last header byte and is handled at once.
        if (d.in_len == sizeof(h) + h.len) {
            static char body[XENSTORE_PAYLOAD_MAX + 1];
            memcpy(body, d.in + sizeof(h), h.len);
            d.in_len = 0;
            handle(h, body);
        }
    }
    // The bytes must have been read before the new consumer index lets the guest overwrite them.
    smp_mb();
    WRITE_ONCE(intf->req_cons, cons);
    return took;
}

// Set when the domain resumed as a new one: the daemon forgets the old
// domain's watches and transactions before it reads the new one's requests.
bool new_domain;

// The nodes and the generation stay: only what belonged to the old domain's connection goes.
void forget_domain_locked()
{
    for (auto &w : d.w)
        w.used = false;
    for (auto &t : d.tx) {
        kfree(t.copy);
        t = transaction{};
    }
}

void on_new_domain()
{
    WRITE_ONCE(new_domain, true);
}

void serve(struct work_struct *)
{
    mutex_guard g(&d.lock);
    // Reads and clears the flag in one step, so a resume that sets it during this run is seen by
    // the next.
    if (__atomic_exchange_n(&new_domain, false, __ATOMIC_SEQ_CST))
        forget_domain_locked();
    bool notify = false;
    // Both directions are retried because each can enable the other: requests taken produce
    // replies to flush. The guest gets one notification for the whole run.
    for (;;) {
        bool moved = flush_out_locked();
        bool took = take_requests_locked();
        notify |= moved || took;
        if (!moved && !took)
            break;
    }
    if (notify)
        hvsim::xen::remote_notify(d.remote);
}

int __init xs_sim_init(void)
{
    // Outside Xen mode this succeeds with up left false, which is what active reports.
    if (!xen_hvm_domain())
        return 0;
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    d.store = (tree *)kzalloc(sizeof(tree), GFP_KERNEL);
    d.out = (char *)kmalloc(out_size, GFP_KERNEL);
    if (!page || !d.store || !d.out)
        return -ENOMEM;
    d.intf = (struct xenstore_domain_interface *)page;
    int port = hvsim::xen::connect_remote(0, kick, nullptr, &d.remote);
    if (port < 0)
        return port;
    // The ring page and the port are published once both exist; up is set last, after nothing more
    // can fail.
    hvsim::xen::set_hvm_param(HVM_PARAM_STORE_PFN, __pa(page) >> PAGE_SHIFT);
    hvsim::xen::set_hvm_param(HVM_PARAM_STORE_EVTCHN, (u64)port);
    if (int err = hvsim::xen::add_restore_hook(on_new_domain); err)
        return err;
    up = true;
    return 0;
}
core_initcall(xs_sim_init);

} // namespace

bool active()
{
    return up;
}

// Applies the change at once; the events it queued reach the ring when the work runs, so the guest
// may not have seen them on return.
int write(const char *path, const char *value)
{
    int err;
    {
        mutex_guard g(&d.lock);
        err = do_write(d.store, path, value, strlen(value), true);
    }
    schedule_work(&serve_work);
    return err;
}

int rm(const char *path)
{
    int err;
    {
        mutex_guard g(&d.lock);
        err = do_rm(d.store, path, true);
    }
    schedule_work(&serve_work);
    return err;
}

// Reads the live table, so writes inside an open transaction are not visible. A value longer than
// the buffer is cut.
int read(const char *path, char *buf, size_t size)
{
    mutex_guard g(&d.lock);
    node *n = find(d.store, path);
    if (!n)
        return -ENOENT;
    strlcpy(buf, n->value, size);
    return 0;
}

unsigned long requests(unsigned int type)
{
    mutex_guard g(&d.lock);
    return type < ARRAY_SIZE(d.served) ? d.served[type] : 0;
}

void last_watch_token(char *buf, size_t size)
{
    mutex_guard g(&d.lock);
    strlcpy(buf, d.last_token, size);
}

void hold_requests(bool on)
{
    {
        mutex_guard g(&d.lock);
        d.held = on;
    }
    // Requests that arrived while held may bring no further notification, so the release has to
    // start the work itself.
    if (!on)
        schedule_work(&serve_work);
}

u32 unread_request_bytes()
{
    mutex_guard g(&d.lock);
    // The unsigned difference survives a wrap: producer 10 and consumer 4294967290 give 16.
    return READ_ONCE(d.intf->req_prod) - d.intf->req_cons;
}

// The copies are dropped without touching the store; a later request naming one of these ids gets
// ENOENT.
void abort_transactions()
{
    mutex_guard g(&d.lock);
    for (auto &tx : d.tx) {
        kfree(tx.copy);
        tx.copy = nullptr;
        tx.id = 0;
    }
}

int watches_on(const char *path)
{
    mutex_guard g(&d.lock);
    int n = 0;
    for (auto &w : d.w)
        n += w.used && !strcmp(w.path, path);
    return n;
}

void inject(const void *bytes, size_t n)
{
    {
        mutex_guard g(&d.lock);
        queue_out(bytes, n);
    }
    schedule_work(&serve_work);
}

void inject_before_next_reply(const void *bytes, size_t n, bool instead)
{
    mutex_guard g(&d.lock);
    // Bytes beyond the buffer are cut off, and a second call before the next reply replaces the
    // first one's bytes.
    d.before_len = min(n, sizeof(d.before));
    memcpy(d.before, bytes, d.before_len);
    d.instead = instead;
}

void corrupt_next_reply()
{
    mutex_guard g(&d.lock);
    d.corrupt_next = true;
}

void corrupt_next_reply_to(u32 type)
{
    mutex_guard g(&d.lock);
    d.corrupt_next = true;
    d.corrupt_kind = true;
    d.corrupt_type = type;
}

void refuse_writes_to(const char *path, int err)
{
    mutex_guard g(&d.lock);
    strlcpy(d.refused_path, path, sizeof(d.refused_path));
    d.refused_err = err;
}

void refuse_watches_on(const char *path, int err)
{
    mutex_guard g(&d.lock);
    strlcpy(d.refused_watch_path, path, sizeof(d.refused_watch_path));
    d.refused_watch_err = err;
}

// Writes the index directly and notifies the guest itself, without queueing bytes or running
// serve.
void corrupt_rsp_prod(u32 ahead)
{
    {
        mutex_guard g(&d.lock);
        WRITE_ONCE(d.intf->rsp_prod, d.intf->rsp_cons + ahead);
    }
    hvsim::xen::remote_notify(d.remote);
}

namespace {
struct completion barrier_done;
void barrier_cb(struct xenbus_watch *, const char **vec, unsigned int)
{
    // Registering the watch already fires it once with "ktest/barrier"; only the later write to x
    // may complete the barrier.
    if (!strcmp(vec[XS_WATCH_PATH], "ktest/barrier/x"))
        complete(&barrier_done);
}
} // namespace

bool watch_barrier()
{
    // Static because the watch is linked into xenbus while registered.
    static struct xenbus_watch w;
    w.node = "ktest/barrier";
    w.callback = barrier_cb;
    init_completion(&barrier_done);
    if (register_xenbus_watch(&w))
        return false;
    write("ktest/barrier/x", "1");
    bool ok = wait_for_completion_timeout(&barrier_done, 60 * HZ) != 0;
    unregister_xenbus_watch(&w);
    rm("ktest/barrier");
    return ok;
}

namespace {
// The mutexes xs_suspend takes stay with the thread that took them: the
// same thread cancels.
struct suspender {
    struct completion suspended, cancel, done;
};

int run_suspend(void *arg)
{
    auto *s = (suspender *)arg;
    xs_suspend();
    complete(&s->suspended);
    wait_for_completion(&s->cancel);
    xs_suspend_cancel();
    complete(&s->done);
    return 0;
}
} // namespace

bool suspend_goes_ahead(void (*unstick)())
{
    // Static because the thread can outlive this call: without unstick, the early return leaves it
    // still using s.
    static suspender s;
    init_completion(&s.suspended);
    init_completion(&s.cancel);
    init_completion(&s.done);
    struct task_struct *t = kthread_run(run_suspend, &s, "ktest-xs-suspend");
    if (IS_ERR(t))
        return false;
    bool went = wait_for_completion_timeout(&s.suspended, 60 * HZ) != 0;
    if (!went) {
        if (!unstick)
            return false;
        unstick();
        // No time limit here: unstick must really release the thread. The result stays false even
        // so.
        wait_for_completion(&s.suspended);
    }
    complete(&s.cancel);
    // Waits for the cancel to finish, so that the next caller finds the mutexes released and s no
    // longer in use.
    wait_for_completion(&s.done);
    return went;
}

void drain()
{
    for (;;) {
        // Done before taking the lock, which serve needs in order to finish.
        flush_work(&serve_work);
        mutex_guard g(&d.lock);
        // Both must be empty: requests taken and replies moved into the ring. The guest may still
        // have to read them. Requests must not be on hold here, or unread ones would keep this
        // loop going.
        if (d.intf->req_cons == READ_ONCE(d.intf->req_prod) && d.out_tail == d.out_head)
            return;
        schedule_work(&serve_work);
    }
}

// The front end's state is written last, so its backend and backend-id are already in place when
// that change is announced. For "vif" and "0", device/vif/0/backend holds backend/vif/1/0.
void make_node_pair(const char *type, const char *id)
{
    char p[64], v[64];
    snprintf(p, sizeof(p), "backend/%s/1/%s/state", type, id);
    write(p, "1");
    snprintf(p, sizeof(p), "device/%s/%s/backend-id", type, id);
    write(p, "0");
    snprintf(v, sizeof(v), "backend/%s/1/%s", type, id);
    snprintf(p, sizeof(p), "device/%s/%s/backend", type, id);
    write(p, v);
    snprintf(p, sizeof(p), "device/%s/%s/state", type, id);
    write(p, "1");
}

} // namespace xs_sim
