// The test image's key manager (see xfrm_testkm_ktest.h).
#include "xfrm_testkm_ktest.h"
#include "xfrm_internal.h"
#include <tovra/ktest_threads.h>
#include <tovra/string.h>
#include <tovra/sock.h>

// Acts as a key manager that records what the transform framework tells it, and as a device
// through which user space adds and deletes SAs and policies. Callbacks fill one shared event
// record, which tests read or wait on. Opening the device registers the transforms and then the
// manager, each write carries one complete command, and closing unregisters the manager. Socket
// policies and device policies go through the same message parser.
static struct testkm_events events;
static bool accept_acquires;

static int testkm_notify(struct xfrm_state *x, const struct km_event *c)
{
    if (c->event == XFRM_MSG_EXPIRE)
        atomic_inc(c->data.hard ? &events.state_hard : &events.state_soft);
    return 0;
}

// Called with the state lock held: never sleeps.
static int testkm_acquire(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *xp)
{
    // Refused requests are counted too, so a test can see that the manager was asked even when it
    // declines.
    atomic_inc(&events.acquires);
    if (!accept_acquires)
        return -EINVAL;
    // The number goes into both the state and the event record, so a test can answer this
    // particular request.
    x->km.seq = xfrm_get_acqseq();
    events.last_seq = x->km.seq;
    events.last_acq = x;
    return 0;
}

static int testkm_notify_policy(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
    if (c->event == XFRM_MSG_POLEXPIRE)
        atomic_inc(c->data.hard ? &events.pol_hard : &events.pol_soft);
    return 0;
}

static int testkm_migrate(const struct xfrm_selector *, u8, u8, const struct xfrm_migrate *, int,
                          const struct xfrm_kmaddress *)
{
    atomic_inc(&events.migrates);
    return 0;
}

// The policy a message describes, or null with the error in *dir. family 0
// takes the selector's.
static struct xfrm_policy *build_policy(struct net *net, u16 family, const u8 *data, int len,
                                        int max_dir, int *dir)
{
    const auto *msg = (const struct testkm_policy_msg *)data;
    // Every field read lies inside len: a template count past the message
    // is refused before a template is looked at.
    if (len < (int)sizeof(*msg) || msg->nr > XFRM_MAX_DEPTH ||
        len != (int)(sizeof(*msg) + msg->nr * sizeof(struct xfrm_tmpl))) {
        *dir = -EINVAL;
        return nullptr;
    }
    // Socket callers pass XFRM_POLICY_OUT as max_dir, which rules out forward policies; the device
    // passes XFRM_POLICY_FWD and accepts them.
    if (msg->dir > max_dir || (family && msg->sel.family != family) ||
        !xfrm::selector_valid(&msg->sel) || msg->type >= XFRM_POLICY_TYPE_MAX ||
        msg->action > XFRM_POLICY_BLOCK) {
        *dir = -EINVAL;
        return nullptr;
    }
    for (int i = 0; i < msg->nr; i++) {
        const struct xfrm_tmpl *t = &msg->tmpl[i];
        if (t->mode >= XFRM_MODE_MAX ||
            (t->encap_family != AF_INET && t->encap_family != AF_INET6)) {
            *dir = -EINVAL;
            return nullptr;
        }
    }
    // All checks on the message come before this allocation, so no refusal has a policy to free.
    struct xfrm_policy *xp = xfrm_policy_alloc(net, GFP_ATOMIC);
    if (!xp) {
        *dir = -ENOBUFS;
        return nullptr;
    }
    xp->selector = msg->sel;
    xp->family = msg->sel.family;
    xp->action = msg->action;
    xp->priority = msg->priority;
    xp->type = msg->type;
    xp->mark = msg->mark;
    xp->lft.soft_byte_limit = XFRM_INF;
    xp->lft.hard_byte_limit = XFRM_INF;
    xp->lft.soft_packet_limit = XFRM_INF;
    xp->lft.hard_packet_limit = XFRM_INF;
    xp->xfrm_nr = msg->nr;
    // The earlier XFRM_MAX_DEPTH check keeps this copy inside xfrm_vec.
    memcpy(xp->xfrm_vec, msg->tmpl, msg->nr * sizeof(struct xfrm_tmpl));
    *dir = msg->dir;
    return xp;
}

// A selector must match the socket's own address family. On success dir receives the policy's
// direction, on a null return a negative error.
struct xfrm_policy *testkm_compile(struct sock *sk, const u8 *data, int len, int *dir)
{
    return build_policy(sock_net(sk), sk->sk_family, data, len, XFRM_POLICY_OUT, dir);
}

static struct xfrm_policy *testkm_compile_policy(struct sock *sk, int opt, u8 *data, int len,
                                                 int *dir)
{
    return testkm_compile(sk, data, len, dir);
}

static int testkm_report(struct net *, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr)
{
    events.report_proto = proto;
    events.report_sel = *sel;
    // Without an address report_addr keeps its previous value, so readers must look at this flag
    // first.
    events.report_has_addr = addr != nullptr;
    if (addr)
        events.report_addr = *addr;
    atomic_inc(&events.reports);
    return 0;
}

static struct xfrm_mgr testkm_mgr = {
    .id = "testkm",
    .notify = testkm_notify,
    .acquire = testkm_acquire,
    .compile_policy = testkm_compile_policy,
    .notify_policy = testkm_notify_policy,
    .report = testkm_report,
    .migrate = testkm_migrate,
};

void testkm_register(bool accept)
{
    // The record and the accept flag are set before registration, because callbacks can arrive as
    // soon as the manager is known.
    memset(&events, 0, sizeof(events));
    accept_acquires = accept;
    xfrm_register_km(&testkm_mgr);
}

void testkm_unregister(void)
{
    xfrm_unregister_km(&testkm_mgr);
}

struct testkm_events *testkm_events(void)
{
    return &events;
}

bool testkm_wait(atomic_t *v, int n, unsigned int seconds)
{
    // Tests for at least n, since several events may arrive between two looks at the counter.
    return sleep_until([&] { return atomic_read(v) >= n; }, seconds, 10);
}

// ---- /dev/xfrm_testkm: the manager's own control channel ----

#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/init.h>
#include <tovra/miscdevice.h>
#include <tovra/nsproxy.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <tovra/auditsc.h>
#include "xfrm_test_ktest.h"

namespace {

// A minor of the range kept for local use.
constexpr int testkm_minor = 246;
atomic_t testkm_open_count = ATOMIC_INIT(0);

struct xfrm_audit current_audit()
{
    struct xfrm_audit a = { .secid = 0, .loginuid = audit_get_loginuid(current),
                            .sessionid = audit_get_sessionid(current) };
    return a;
}

// A NUL inside the name's field.
bool name_ok(const char *name)
{
    // Names are copied as whole 64-byte fields and later compared as strings, so one without a
    // terminator would be read past its end.
    return memchr(name, 0, 64) != nullptr;
}

int add_sa(struct net *net, const u8 *body, int len)
{
    const auto *m = (const struct testkm_sa_msg *)body;
    // The length must match exactly. A 128-bit cipher key and a 160-bit authentication key, for
    // example, need 16 + 20 = 36 bytes after the fixed part, cipher key first.
    if (len < (int)sizeof(*m) || m->ekey_bits % 8 || m->akey_bits % 8 ||
        len != (int)(sizeof(*m) + m->ekey_bits / 8 + m->akey_bits / 8))
        return -EINVAL;
    if (!name_ok(m->ealg) || !name_ok(m->aalg) || m->mode >= XFRM_MODE_MAX)
        return -EINVAL;
    if (m->family != AF_INET && m->family != AF_INET6)
        return -EAFNOSUPPORT;
    // A selector with family 0 counts as not given and is not checked.
    if (m->sel.family && !xfrm::selector_valid(&m->sel))
        return -EINVAL;

    struct xfrm_state *x = xfrm_state_alloc(net);
    if (!x)
        return -ENOMEM;
    // Stays in force if either key allocation below fails, so that case shares the audit and
    // cleanup at the end.
    int err = -ENOMEM;
    unsigned int ebytes = m->ekey_bits / 8, abytes = m->akey_bits / 8;
    x->id = m->id;
    x->props.saddr = m->saddr;
    x->props.family = m->family;
    x->props.mode = m->mode;
    x->props.reqid = m->reqid;
    x->props.replay_window = m->replay_window;
    x->props.flags = (u8)m->flags;
    x->sel = m->sel;
    x->lft = m->lft;
    u64 *limits[] = { &x->lft.soft_byte_limit, &x->lft.hard_byte_limit,
                      &x->lft.soft_packet_limit, &x->lft.hard_packet_limit };
    // Zero in the message means no limit; kept as zero, it would count as already reached.
    for (u64 *limit : limits)
        if (!*limit)
            *limit = XFRM_INF;
    x->ealg = (struct xfrm_algo *)kzalloc(sizeof(struct xfrm_algo) + ebytes, GFP_KERNEL);
    x->aalg = (struct xfrm_algo_auth *)kzalloc(sizeof(struct xfrm_algo_auth) + abytes,
                                               GFP_KERNEL);
    if (x->ealg && x->aalg) {
        memcpy(x->ealg->alg_name, m->ealg, 64);
        x->ealg->alg_key_len = m->ekey_bits;
        memcpy(x->ealg->alg_key, m->keys, ebytes);
        memcpy(x->aalg->alg_name, m->aalg, 64);
        x->aalg->alg_key_len = m->akey_bits;
        x->aalg->alg_trunc_len = m->icv_bits;
        memcpy(x->aalg->alg_key, m->keys + ebytes, abytes);
        // Initialisation reads the algorithm names, keys and lengths, so they are filled in first.
        // The state is added only afterwards, so lookups never find a half-built one.
        err = xfrm_init_state(x);
        if (!err)
            err = xfrm_state_add(x);
    }
    struct xfrm_audit a = current_audit();
    xfrm_audit_state_add(x, err ? 0 : 1, a.loginuid, a.sessionid, a.secid);
    if (err) {
        // Never linked: the put frees it with what it holds.
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
    return err;
}

int add_policy(struct net *net, const u8 *body, int len)
{
    int dir;
    struct xfrm_policy *xp = build_policy(net, 0, body, len, XFRM_POLICY_FWD, &dir);
    if (!xp)
        return dir;
    // The last argument asks for exclusive insertion: a policy that matches an existing one is
    // refused, not put in its place.
    int err = xfrm_policy_insert(dir, xp, 1);
    struct xfrm_audit a = current_audit();
    xfrm_audit_policy_add(xp, err ? 0 : 1, a.loginuid, a.sessionid, a.secid);
    // A policy must be marked dead before its last reference goes. After a successful insert the
    // database holds its own reference, so the put below drops just this function's.
    if (err)
        xp->walk.dead = 1;
    xfrm_pol_put(xp);
    return err;
}

int del_sa(struct net *net, const u8 *body, int len)
{
    const auto *m = (const struct testkm_del_sa_msg *)body;
    if (len != (int)sizeof(*m))
        return -EINVAL;
    struct xfrm_state *x = xfrm_state_lookup(net, 0, &m->daddr, m->spi, m->proto, m->family);
    if (!x)
        return -ESRCH;
    // States the kernel itself still uses are refused. The lookup's reference keeps x valid
    // through the audit call, whatever the delete did.
    int err = xfrm_state_kern(x) ? -EPERM : xfrm_state_delete(x);
    struct xfrm_audit a = current_audit();
    xfrm_audit_state_delete(x, err ? 0 : 1, a.loginuid, a.sessionid, a.secid);
    xfrm_state_put(x);
    return err;
}

ssize_t testkm_write(struct file *, user_ptr<const char> buf, size_t count, loff_t *)
{
    // The lower bound makes the header readable, and the upper one caps what a single write can
    // allocate.
    if (count < sizeof(struct testkm_hdr) || count > 4096)
        return -EINVAL;
    auto *msg = (u8 *)kmalloc(count, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    ssize_t ret = -EFAULT;
    if (!copy_from_user(msg, buf, count)) {
        const auto *h = (const struct testkm_hdr *)msg;
        struct net *net = current->nsproxy->net_ns;
        const u8 *body = msg + sizeof(*h);
        // Cannot be negative where it is used: the branches below run only once h->len equals
        // count, which is at least the header's size.
        int blen = (int)h->len - (int)sizeof(*h);
        // The header's length must be the write's: nothing is read past it.
        if (h->len != count)
            ret = -EINVAL;
        else if (h->type == TESTKM_ADD_SA)
            ret = add_sa(net, body, blen);
        else if (h->type == TESTKM_ADD_POLICY)
            ret = add_policy(net, body, blen);
        else if (h->type == TESTKM_DEL_SA)
            ret = del_sa(net, body, blen);
        else if (h->type == TESTKM_FLUSH && blen == 0) {
            struct xfrm_audit a = current_audit();
            // Both flushes run even if the first fails. -ESRCH only means there was nothing to
            // remove, so flushing an empty namespace succeeds; of two real errors, the state one
            // is returned.
            int e1 = xfrm_state_flush(net, 0, &a);
            int e2 = xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &a);
            ret = (e1 && e1 != -ESRCH) ? e1 : (e2 && e2 != -ESRCH) ? e2 : 0;
        } else
            ret = -EINVAL;
        if (ret == 0)
            ret = (ssize_t)count;
    }
    kfree(msg);
    return ret;
}

// One user at a time: the manager is registered while it is open.
int testkm_open(struct inode *, struct file *)
{
    // The first opener sees 1 and goes on; a second sees 2, takes its count back and gets -EBUSY.
    if (atomic_inc_return(&testkm_open_count) != 1) {
        atomic_dec(&testkm_open_count);
        return -EBUSY;
    }
    if (int err = test_esp_register(); err) {
        atomic_dec(&testkm_open_count);
        return err;
    }
    testkm_register(true);
    return 0;
}

int testkm_release(struct inode *, struct file *)
{
    // The manager goes before the count drops, so the next opener cannot register it while it is
    // still registered.
    testkm_unregister();
    atomic_dec(&testkm_open_count);
    return 0;
}

const struct file_operations testkm_fops = {
    .write = testkm_write,
    .open = testkm_open,
    .release = testkm_release,
};

struct miscdevice testkm_dev = {
    .minor = testkm_minor,
    .name = "xfrm_testkm",
    .fops = &testkm_fops,
};

} // namespace

static int __init testkm_dev_init(void)
{
    return misc_register(&testkm_dev);
}
late_initcall(testkm_dev_init);
