// The test image's key manager (see xfrm_testkm_ktest.h).
#include "xfrm_testkm_ktest.h"
#include "xfrm_internal.h"
#include <tovra/ktest_threads.h>
#include <tovra/string.h>
#include <tovra/sock.h>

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
    atomic_inc(&events.acquires);
    if (!accept_acquires)
        return -EINVAL;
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

struct xfrm_policy *testkm_compile(struct sock *sk, const u8 *data, int len, int *dir)
{
    const auto *msg = (const struct testkm_policy_msg *)data;
    // Every field read lies inside len: a template count past the message
    // is refused before a template is looked at.
    if (len < (int)sizeof(*msg) || msg->nr > XFRM_MAX_DEPTH ||
        len != (int)(sizeof(*msg) + msg->nr * sizeof(struct xfrm_tmpl))) {
        *dir = -EINVAL;
        return nullptr;
    }
    if (msg->dir > XFRM_POLICY_OUT || msg->sel.family != sk->sk_family ||
        !xfrm::selector_valid(&msg->sel)) {
        *dir = -EINVAL;
        return nullptr;
    }
    struct xfrm_policy *xp = xfrm_policy_alloc(sock_net(sk), GFP_ATOMIC);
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
    memcpy(xp->xfrm_vec, msg->tmpl, msg->nr * sizeof(struct xfrm_tmpl));
    *dir = msg->dir;
    return xp;
}

static struct xfrm_policy *testkm_compile_policy(struct sock *sk, int opt, u8 *data, int len,
                                                 int *dir)
{
    return testkm_compile(sk, data, len, dir);
}

static struct xfrm_mgr testkm_mgr = {
    .id = "testkm",
    .notify = testkm_notify,
    .acquire = testkm_acquire,
    .compile_policy = testkm_compile_policy,
    .notify_policy = testkm_notify_policy,
    .migrate = testkm_migrate,
};

void testkm_register(bool accept)
{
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
    return sleep_until([&] { return atomic_read(v) >= n; }, seconds, 10);
}
