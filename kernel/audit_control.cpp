// The audit control protocol: each network namespace's kernel socket of the
// audit netlink family, the walk over a request datagram, the permission
// rules, every request type, and replies sent from short-lived threads after
// the request that made them was acknowledged.
#include <tovra/audit.h>
#include "audit_internal.h"
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/pid.h>
#include <tovra/sched/signal.h>
#include <tovra/pid_namespace.h>
#include <tovra/user_namespace.h>
#include <tovra/mutex.h>
#include <tovra/kthread.h>
#include <tovra/skbuff.h>
#include <tovra/netlink.h>
#include <tovra/sock.h>
#include <tovra/net_namespace.h>
#include <tovra/netdevice.h>
#include <tovra/security.h>
#include <tovra/capability.h>
#include <tovra/export.h>

extern "C" {

// Sender of the last recorded signal to the daemon, which audit_signal_info_reply hands out. A sid
// of 0 means there is no security context to report.
int audit_sig_pid = -1;
kuid_t audit_sig_uid = INVALID_UID;
u32 audit_sig_sid;
DEFINE_MUTEX(audit_cmd_mutex);
// audit_set_feature changes only features and lock here, and lock only ever gains bits.
// FEATURE_GET sends the whole struct back as it stands.
struct audit_features af = {
    .vers = AUDIT_FEATURE_VERSION,
    .mask = ~0u,
    .features = 0,
    .lock = 0,
};
// Filled in when audit_net_ops is registered, since its .id points here. Each net_generic lookup
// in this code uses it to find the namespace's struct audit_net.
int audit_net_id;

} // extern "C"

extern "C" {

// Indexed by feature number, so the order must follow the feature constants. The assertion below
// stops the build when a feature is added without a name.
static const char *const audit_feature_names[2] = {
    "only_unset_loginuid",
    "loginuid_immutable",
};
static_assert(sizeof(audit_feature_names) / sizeof(audit_feature_names[0]) ==
              AUDIT_LAST_FEATURE + 1);

// The control types and the capability each needs; 0 marks types refused
// before any check.
enum class msg_class : u8 { unknown, retired, control, user };

// Sorts a type by who may send it. audit_receive_msg relies on this twice: for the capability
// check, and because its default case then sees user messages alone. A new control type must
// therefore be added both here and in that switch, or it would be refused as unknown or logged as
// user text.
static msg_class classify(u16 type)
{
    switch (type) {
    case AUMSG_STATUS_GET:
    case AUMSG_STATUS_SET:
    case AUMSG_SIGNAL_INFO:
    case AUMSG_RULE_ADD:
    case AUMSG_RULE_DEL:
    case AUMSG_RULE_LIST:
    case AUMSG_TREE_TRIM:
    case AUMSG_TREE_EQUIV:
    case AUMSG_TTY_GET:
    case AUMSG_TTY_SET:
    case AUMSG_FEATURE_SET:
    case AUMSG_FEATURE_GET:
        return msg_class::control;
    case AUMSG_OLD_LIST:
    case AUMSG_OLD_ADD:
    case AUMSG_OLD_DEL:
        return msg_class::retired;
    case AUMSG_USER:
        return msg_class::user;
    default:
        if ((type >= AUMSG_USER_FIRST && type <= AUMSG_USER_LAST) ||
            (type >= AUMSG_USER2_FIRST && type <= AUMSG_USER2_LAST))
            return msg_class::user;
        return msg_class::unknown;
    }
}

// Null when the namespace has no socket, which is also what audit_net_exit leaves behind. No
// reference is taken on the socket, so the reply threads keep one on the namespace instead.
static struct sock *audit_net_sock(struct net *net)
{
    auto *aunet = (struct audit_net *)net_generic(net, audit_net_id);
    return aunet ? aunet->nlsk : nullptr;
}

// Owns everything in the reply: the message, the namespace reference and the struct itself. Each
// is given up here on both paths.
static int audit_send_reply_thread(void *arg)
{
    auto *reply = (struct audit_reply *)arg;
    // Waits until the request that made the reply is done and acknowledged.
    mutex_lock(&audit_cmd_mutex);
    // Taking and dropping the mutex is enough: audit_receive holds it until netlink_ack has run,
    // and nothing below needs it held.
    mutex_unlock(&audit_cmd_mutex);
    // The send takes over the message whether or not it succeeds, so kfree_skb is needed only when
    // there is no socket.
    struct sock *sk = audit_net_sock(reply->net);
    if (sk)
        netlink_unicast(sk, reply->skb, reply->portid, 0);
    else
        kfree_skb(reply->skb);
    put_net(reply->net);
    kfree(reply);
    return 0;
}

// Going to AUDIT_LOCKED is one-way: audit_do_config_change refuses every later change, including
// one back to AUDIT_OFF. audit_ever_enabled is raised on the first successful nonzero state and is
// not cleared here when auditing is turned off again.
static int audit_set_enabled(u32 state)
{
    if (state > AUDIT_LOCKED)
        return -EINVAL;
    int err = audit_do_config_change("audit_enabled", &audit_enabled, state);
    if (!err)
        audit_ever_enabled |= state != 0;
    return err;
}

static int audit_set_failure(u32 state)
{
    if (state > AUDIT_FAIL_PANIC)
        return -EINVAL;
    return audit_do_config_change("audit_failure", &audit_failure, state);
}

// Applies each field whose mask bit is set, in a fixed order, and stops at the first error. Fields
// applied before that stay applied: a request with a good failure mode and a refused rate limit
// still changes the failure mode.
static int audit_status_set(struct sk_buff *skb, const void *data, u32 len)
{
    struct audit_status s = {};
    // Payloads may be shorter or longer than the struct. Missing fields read as zero and extra
    // bytes are ignored, so an empty payload has an empty mask and changes nothing.
    memcpy(&s, data, len < sizeof(s) ? len : sizeof(s));
    if (s.mask & AUDIT_STATUS_ENABLED)
        if (int err = audit_set_enabled(s.enabled); err < 0)
            return err;
    if (s.mask & AUDIT_STATUS_FAILURE)
        if (int err = audit_set_failure(s.failure); err < 0)
            return err;
    if (s.mask & AUDIT_STATUS_PID) {
        int new_pid = (int)s.pid;
        // A zero pid means unregister, and the comparison is made with the thread group id, so any
        // thread of the daemon may ask for it.
        pid_t requester = task_tgid_vnr(current);
        if (new_pid == 0 && requester != audit_pid)
            return -EACCES;     // only the daemon may unregister itself
        if (audit_enabled != AUDIT_OFF)
            audit_log_config_change("audit_pid", (u32)new_pid, (u32)audit_pid, 1);
        // The port and socket of this request are handed over along with the pid.
        audit_daemon_register(new_pid, NETLINK_CB(skb).portid, skb->sk);
    }
    if (s.mask & AUDIT_STATUS_RATE_LIMIT)
        if (int err = audit_do_config_change("audit_rate_limit", &audit_rate_limit, s.rate_limit);
            err < 0)
            return err;
    if (s.mask & AUDIT_STATUS_BACKLOG_LIMIT)
        if (int err = audit_do_config_change("audit_backlog_limit", &audit_backlog_limit,
                                             s.backlog_limit);
            err < 0)
            return err;
    if (s.mask & AUDIT_STATUS_BACKLOG_WAIT_TIME) {
        // Unlike the other fields, this one needs the full struct, because a short payload would
        // otherwise read as a wait time of 0. The upper limit is 150000: that value is accepted,
        // 150001 is not.
        if (len < sizeof(s) || s.backlog_wait_time > 10 * 15000u)
            return -EINVAL;
        int err = audit_do_config_change("audit_backlog_wait_time", &audit_backlog_wait_time,
                                         s.backlog_wait_time);
        if (err < 0)
            return err;
        // Runs only after the stored value has changed. STATUS_GET reports the value in force
        // rather than the stored one.
        audit_backlog_wait_set(audit_backlog_wait_time);
    }
    return 0;
}

// The old and new arguments are masked bits, not flags, so each is reduced with !! to 0 or 1
// before it is printed. A bit worth 2 is logged as 1.
static void audit_log_feature_change(int which, u32 old_feature, u32 new_feature, u32 old_lock,
                              u32 new_lock, int res)
{
    if (audit_enabled == AUDIT_OFF)
        return;
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_FEATURE_CHANGE);
    if (!ab)
        return;
    audit_log_task_info(ab, current);
    audit_log_format(ab, " feature=%s old=%u new=%u old_lock=%u new_lock=%u res=%d",
                     audit_feature_names[which], !!old_feature, !!new_feature, !!old_lock,
                     !!new_lock, res);
    audit_log_end(ab);
}

// Changes the features selected by the request's mask, all or none. Suppose loginuid_immutable is
// on and locked, and a request selects both features but clears that one: the first loop passes
// feature 0, fails at feature 1 with -EPERM, and feature 0 is left as it was.
static int audit_set_feature(const void *data, u32 len)
{
    struct audit_features uaf = {};
    memcpy(&uaf, data, len < sizeof(uaf) ? len : sizeof(uaf));
    // Every change is checked before any is made.
    for (int i = 0; i <= AUDIT_LAST_FEATURE; i++) {
        u32 f = AUDIT_FEATURE_TO_MASK(i);
        if (!(f & uaf.mask))
            continue;
        u32 old_f = af.features & f, new_f = uaf.features & f;
        // The current lock bits are ORed in, so a request can add a lock but not remove one.
        // Setting a locked feature to the value it already has is allowed.
        u32 old_lock = af.lock & f, new_lock = (uaf.lock | af.lock) & f;
        if (old_lock && new_f != old_f) {
            audit_log_feature_change(i, old_f, new_f, old_lock, new_lock, 0);
            return -EPERM;
        }
    }
    for (int i = 0; i <= AUDIT_LAST_FEATURE; i++) {
        u32 f = AUDIT_FEATURE_TO_MASK(i);
        if (!(f & uaf.mask))
            continue;
        u32 old_f = af.features & f, new_f = uaf.features & f;
        u32 old_lock = af.lock & f, new_lock = (uaf.lock | af.lock) & f;
        // A request that only adds a lock leaves no record, since the value itself is unchanged.
        if (new_f != old_f)
            audit_log_feature_change(i, old_f, new_f, old_lock, new_lock, 1);
        if (new_f)
            af.features |= f;
        else
            af.features &= ~f;
        af.lock |= new_lock;
    }
    return 0;
}

// Answers with a fixed header followed directly by the security context text, whose length the
// receiver gets from the message size. With no sid, the header goes out alone.
static int audit_signal_info_reply(struct sk_buff *skb, int seq)
{
    char *ctx = nullptr;
    u32 len = 0;
    // Read once: a signal to the daemon records a new sender meanwhile,
    // which must not change whether the context is there.
    const u32 sid = READ_ONCE(audit_sig_sid);
    if (sid)
        if (int err = security_secid_to_secctx(sid, &ctx, &len); err)
            return err;
    auto *sig = (struct audit_sig_info *)kmalloc(sizeof(struct audit_sig_info) + len, GFP_KERNEL);
    if (!sig) {
        if (sid)
            security_release_secctx(ctx, len);
        return -ENOMEM;
    }
    sig->uid = from_kuid(&init_user_ns, audit_sig_uid);
    sig->pid = audit_sig_pid;
    if (sid) {
        memcpy(sig->ctx, ctx, len);
        // The context is copied into the reply buffer first, so it can be released before sending.
        security_release_secctx(ctx, len);
    }
    audit_send_reply(skb, seq, AUMSG_SIGNAL_INFO, 0, 0, sig,
                     (int)(sizeof(struct audit_sig_info) + len));
    // Can be freed at once because audit_make_reply has copied the payload into the message.
    kfree(sig);
    return 0;
}

// The payload is two u32 lengths followed by the two paths back to back, old first. Both unpack
// calls share bufp and remain, so their order must match that layout. The record is written
// whether the tagging worked or not, with res=1 only when err is 0.
static int audit_tree_equiv(const void *data, u32 len)
{
    if (len < 2 * sizeof(u32))
        return -EINVAL;
    u32 sizes[2];
    memcpy(sizes, data, sizeof(sizes));
    const void *bufp = (const char *)data + sizeof(sizes);
    size_t remain = len - sizeof(sizes);
    char *old_path = audit_unpack_string(&bufp, &remain, sizes[0]);
    if (IS_ERR(old_path))
        return (int)PTR_ERR(old_path);
    char *new_path = audit_unpack_string(&bufp, &remain, sizes[1]);
    if (IS_ERR(new_path)) {
        // The first path is already allocated here and has to be freed on this exit.
        kfree(old_path);
        return (int)PTR_ERR(new_path);
    }
    int err = audit_tag_tree(old_path, new_path);
    struct audit_buffer *ab;
    audit_log_common_recv_msg(&ab, AUREC_CONFIG_CHANGE);
    audit_log_format(ab, " op=make_equiv old=");
    audit_log_untrustedstring(ab, old_path);
    audit_log_format(ab, " new=");
    audit_log_untrustedstring(ab, new_path);
    audit_log_format(ab, " res=%d", !err);
    audit_log_end(ab);
    kfree(old_path);
    kfree(new_path);
    return err;
}

// Works on current, the task sending the request, because netlink runs the input handler in the
// sender's context. Values above 1 are refused, but the attempt is still logged with the old and
// the wanted values and res=0.
static int audit_tty_set(const void *data, u32 len)
{
    struct audit_tty_status s = {};
    memcpy(&s, data, len < sizeof(s) ? len : sizeof(s));
    bool valid = s.enabled <= 1 && s.log_passwd <= 1;
    u32 old_enabled, old_log_passwd;
    {
        // The lock makes reading the old pair and storing the new one a single step, so the record
        // shows exactly the values replaced. Logging, which allocates with GFP_KERNEL and may
        // sleep, has to wait until the lock is released.
        spin_guard g(&current->sighand->siglock);
        old_enabled = current->signal->audit_tty;
        old_log_passwd = current->signal->audit_tty_log_passwd;
        if (valid) {
            current->signal->audit_tty = s.enabled;
            current->signal->audit_tty_log_passwd = s.log_passwd;
        }
    }
    struct audit_buffer *ab;
    audit_log_common_recv_msg(&ab, AUREC_CONFIG_CHANGE);
    audit_log_format(ab,
                     " op=tty_set old-enabled=%d new-enabled=%d old-log_passwd=%d "
                     "new-log_passwd=%d res=%d",
                     (int)old_enabled, (int)s.enabled, (int)old_log_passwd, (int)s.log_passwd,
                     valid);
    audit_log_end(ab);
    return valid ? 0 : -EINVAL;
}

// Turns a message from user space into a record of the same type. A message dropped because
// auditing is off or the filter rejects it returns 0, so the sender sees success.
static int audit_user_msg(struct sk_buff *skb, u16 type, const char *data, u32 len)
{
    if (audit_enabled == AUDIT_OFF && type != AUMSG_USER_AVC)
        return 0;
    if (!audit_filter_user(type))
        return 0;
    if (type == AUMSG_USER_TTY) {
        // The sender's pending terminal input goes first.
        if (int err = tty_audit_push_current(); err)
            return err < 0 ? err : 0;
    }
    // The mutex is held on entry by audit_receive and is released only while the record is built.
    // Any exit added below must take it again first, because the guard in audit_receive unlocks it
    // at the end of the walk.
    mutex_unlock(&audit_cmd_mutex);
    struct audit_buffer *ab;
    audit_log_common_recv_msg(&ab, type);
    if (type != AUMSG_USER_TTY) {
        // The text need not be terminated: it ends at the first NUL, at the payload's end or after
        // 8560 bytes, whichever comes first. A 9000-byte text without a NUL is cut to 8560, and
        // the explicit precision keeps the format from reading further.
        u32 n = (u32)strnlen(data, len < 8560 ? len : 8560);
        audit_log_format(ab, " msg='%.*s'", (int)n, data);
    } else {
        u32 size = len;
        // Drops a single trailing NUL, so a 3-byte payload holding "ls" and its terminator is
        // logged as 2 bytes. The size test keeps an empty payload from reading data[-1].
        if (size > 0 && data[size - 1] == '\0')
            size--;
        audit_log_format(ab, " data=");
        audit_log_n_untrustedstring(ab, data, size);
    }
    // Puts the sender's port in the record's own header. ab is null when auditing is off or no
    // buffer could be had.
    if (ab && ab->skb)
        ((struct nlmsghdr *)ab->skb->data)->nlmsg_pid = NETLINK_CB(skb).portid;
    audit_log_end(ab);
    mutex_lock(&audit_cmd_mutex);
    return 0;
}

} // extern "C"

extern "C" {

int is_audit_feature_set(int i)
{
    return (af.features & AUDIT_FEATURE_TO_MASK(i)) != 0;
}

// Returns nonzero only when the task's security context could not be added. The record then says
// res=0, and audit_do_config_change refuses the change. Getting no buffer at all returns 0 and
// does not block it.
int audit_log_config_change(const char *name, u32 new_val, u32 old_val, int allow_changes)
{
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
    if (!ab)
        return 0;
    audit_log_format(ab, "%s=%u old=%u", name, new_val, old_val);
    audit_log_session_info(ab);
    int rc = audit_log_task_context(ab);
    if (rc)
        allow_changes = 0;
    audit_log_format(ab, " res=%d", allow_changes);
    audit_log_end(ab);
    return rc;
}

// Common path for the numeric settings: the change is logged first and stored afterwards.
// to_change may be &audit_enabled itself, so the decision rests on the state before the store:
// switching auditing on from AUDIT_OFF leaves no record, while switching it off does.
int audit_do_config_change(const char *name, u32 *to_change, u32 new_val)
{
    u32 old = *to_change;
    int allow = audit_enabled != AUDIT_LOCKED;
    int rc = 0;
    if (audit_enabled != AUDIT_OFF) {
        rc = audit_log_config_change(name, new_val, old, allow);
        if (rc)
            allow = 0;
    }
    if (allow) {
        *to_change = new_val;
        return 0;
    }
    return rc ? rc : -EPERM;
}

// Starts a record with the sender's identity, to which the caller adds its own fields. It returns
// 0 even when *ab is null, and callers here pass that null on to the audit_log_* calls untested.
int audit_log_common_recv_msg(struct audit_buffer **ab, u16 msg_type)
{
    if (audit_enabled == AUDIT_OFF && msg_type != AUMSG_USER_AVC) {
        *ab = nullptr;
        return 0;
    }
    *ab = audit_log_start(nullptr, GFP_KERNEL, msg_type);
    if (!*ab)
        return 0;
    audit_log_format(*ab, "pid=%d uid=%u", task_tgid_vnr(current),
                     from_kuid(&init_user_ns, current_uid()));
    audit_log_session_info(*ab);
    audit_log_task_context(*ab);
    return 0;
}

// Builds one complete message and copies the payload into it, so callers may pass a stack variable
// or free their buffer straight away. A nonzero done replaces type with NLMSG_DONE.
struct sk_buff *audit_make_reply(u32 portid, int seq, int type, int done, int multi,
                                 const void *payload, int size)
{
    if (size < 0)
        return nullptr;
    struct sk_buff *skb = nlmsg_new((size_t)size, GFP_KERNEL);
    if (!skb)
        return nullptr;
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, (u32)seq, done ? NLMSG_DONE : type, size,
                                     multi ? NLM_F_MULTI : 0);
    if (!nlh) {
        kfree_skb(skb);
        return nullptr;
    }
    if (size)
        memcpy(nlmsg_data(nlh), payload, (size_t)size);
    return skb;
}

// Queues one reply to the sender of request_skb. Failures are not reported: the request is still
// acknowledged as usual, but no reply follows.
void audit_send_reply(struct sk_buff *request_skb, int seq, int type, int done, int multi,
                      const void *payload, int size)
{
    auto *reply = (struct audit_reply *)kmalloc(sizeof(struct audit_reply), GFP_KERNEL);
    if (!reply)
        return;
    reply->portid = NETLINK_CB(request_skb).portid;
    reply->skb = audit_make_reply(reply->portid, seq, type, done, multi, payload, size);
    if (!reply->skb) {
        kfree(reply);
        return;
    }
    // The reference must be taken before the thread starts, as the thread may run and drop it at
    // once. It also keeps the namespace, and with it the socket, alive until the send.
    reply->net = get_net(sock_net(NETLINK_CB(request_skb).sk));
    struct task_struct *t = kthread_run(audit_send_reply_thread, reply, "audit_send_reply");
    // No thread exists to take ownership, so everything gathered above is given back here.
    if (IS_ERR(t)) {
        put_net(reply->net);
        kfree_skb(reply->skb);
        kfree(reply);
    }
}

// Thread body like audit_send_reply_thread, but for a whole queue of messages to one port, sent in
// queue order. It owns dest, the queue and the namespace reference. The queue is drained even
// without a socket, so that no message is left when its head is freed.
int audit_send_list(void *dest_arg)
{
    auto *dest = (struct audit_netlink_list *)dest_arg;
    mutex_lock(&audit_cmd_mutex);
    mutex_unlock(&audit_cmd_mutex);
    struct sock *sk = audit_net_sock(dest->net);
    while (struct sk_buff *skb = __skb_dequeue(dest->q)) {
        if (sk)
            netlink_unicast(sk, skb, dest->portid, 0);
        else
            kfree_skb(skb);
    }
    put_net(dest->net);
    kfree(dest->q);
    kfree(dest);
    return 0;
}

struct sock *audit_get_sock(struct net *net)
{
    return audit_net_sock(net);
}

// Handles one message, with audit_cmd_mutex held. Checks run from general to specific: namespaces,
// type, capability, then the payload in each handler. The result is 0 or a negative errno, which
// audit_receive puts in the acknowledgement.
int audit_receive_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    // The sender must be in both the initial user and the initial pid namespace, whatever its
    // capabilities elsewhere.
    if (current_user_ns() != &init_user_ns || task_active_pid_ns(current) != &init_pid_ns)
        return -ECONNREFUSED;
    u16 msg_type = nlh->nlmsg_type;
    switch (classify(msg_type)) {
    case msg_class::unknown:
        return -EINVAL;
    case msg_class::retired:
        return -EOPNOTSUPP;
    case msg_class::control:
        if (!netlink_capable(skb, CAP_AUDIT_CONTROL))
            return -EPERM;
        break;
    case msg_class::user:
        if (!netlink_capable(skb, CAP_AUDIT_WRITE))
            return -EPERM;
        break;
    }
    // Comes after the capability checks, so a refused message does not get this far.
    if (int err = audit_kauditd_start(); err)
        return err;

    // Replies carry the request's sequence number, which lets the sender match them up.
    int seq = (int)nlh->nlmsg_seq;
    void *data = nlmsg_data(nlh);
    u32 len = (u32)nlmsg_len(nlh);
    int err = 0;
    switch (msg_type) {
    case AUMSG_STATUS_GET: {
        struct audit_status s = {};
        s.enabled = audit_enabled;
        s.failure = audit_failure;
        s.pid = (u32)audit_pid;
        s.rate_limit = audit_rate_limit;
        s.backlog_limit = audit_backlog_limit;
        s.lost = (u32)atomic_read(&audit_lost);
        s.backlog = skb_queue_len(&audit_skb_queue);
        s.version = AUDIT_VERSION_LATEST;
        s.backlog_wait_time = audit_backlog_wait_in_force();
        audit_send_reply(skb, seq, AUMSG_STATUS_GET, 0, 0, &s, sizeof(s));
        break;
    }
    case AUMSG_STATUS_SET:
        err = audit_status_set(skb, data, len);
        break;
    case AUMSG_FEATURE_GET:
        // The reply carries the status type.
        audit_send_reply(skb, seq, AUMSG_STATUS_GET, 0, 0, &af, sizeof(af));
        break;
    case AUMSG_FEATURE_SET:
        err = audit_set_feature(data, len);
        break;
    case AUMSG_SIGNAL_INFO:
        err = audit_signal_info_reply(skb, seq);
        break;
    case AUMSG_RULE_ADD:
    case AUMSG_RULE_DEL:
        // The fixed part of the rule must be present before audit_rule_change is given the data.
        if (len < sizeof(struct audit_rule_data))
            return -EINVAL;
        // A locked configuration refuses rule changes and logs the attempt, while AUMSG_RULE_LIST
        // still works.
        if (audit_enabled == AUDIT_LOCKED) {
            struct audit_buffer *ab;
            audit_log_common_recv_msg(&ab, AUREC_CONFIG_CHANGE);
            audit_log_format(ab, " audit_enabled=%d res=0", (int)audit_enabled);
            audit_log_end(ab);
            return -EPERM;
        }
        err = audit_rule_change(msg_type, NETLINK_CB(skb).portid, seq, data, len);
        break;
    case AUMSG_RULE_LIST:
        err = audit_list_rules_send(skb, seq);
        break;
    case AUMSG_TREE_TRIM: {
        audit_trim_trees();
        struct audit_buffer *ab;
        audit_log_common_recv_msg(&ab, AUREC_CONFIG_CHANGE);
        audit_log_format(ab, " op=trim res=1");
        audit_log_end(ab);
        break;
    }
    case AUMSG_TREE_EQUIV:
        err = audit_tree_equiv(data, len);
        break;
    case AUMSG_TTY_GET: {
        struct audit_tty_status s = {};
        {
            spin_guard g(&current->sighand->siglock);
            s.enabled = current->signal->audit_tty;
            s.log_passwd = current->signal->audit_tty_log_passwd;
        }
        audit_send_reply(skb, seq, AUMSG_TTY_GET, 0, 0, &s, sizeof(s));
        break;
    }
    case AUMSG_TTY_SET:
        err = audit_tty_set(data, len);
        break;
    default:
        err = audit_user_msg(skb, msg_type, (const char *)data, len);
        break;
    }
    return err < 0 ? err : 0;
}

// Input handler of each namespace's socket. One datagram may hold several messages, and the mutex
// is held across all of them, so reply threads started by the first wait until the last is done.
// An error in one message does not stop those after it.
void audit_receive(struct sk_buff *skb)
{
    mutex_guard g(&audit_cmd_mutex);
    int len = (int)skb->len;
    auto *nlh = (struct nlmsghdr *)skb->data;
    // A header that claims more than is left, or less than itself, ends the walk.
    while (nlmsg_ok(nlh, len)) {
        int err = audit_receive_msg(skb, nlh);
        // Errors are always reported, while success is acknowledged only if the sender asked for
        // it.
        if (err || (nlh->nlmsg_flags & NLM_F_ACK))
            netlink_ack(skb, nlh, err);
        nlh = nlmsg_next(nlh, &len);
    }
}

} // extern "C"

extern "C" {

static int audit_net_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {
        .groups = 0,
        .flags = 0,
        .input = audit_receive,
        .cb_mutex = nullptr,
        .bind = nullptr,
        .compare = nullptr,
    };
    auto *aunet = (struct audit_net *)net_generic(net, audit_net_id);
    aunet->nlsk = netlink_kernel_create(net, NETLINK_AUDIT, &cfg);
    if (!aunet->nlsk) {
        audit_panic("cannot initialize netlink socket in namespace");
        return -ENOMEM;
    }
    aunet->nlsk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
    return 0;
}

// The pointer is cleared before synchronize_net, so readers still using the old socket can finish
// before it is released. Releasing it earlier could leave them with a freed socket.
static void audit_net_exit(struct net *net)
{
    auto *aunet = (struct audit_net *)net_generic(net, audit_net_id);
    struct sock *sk = aunet->nlsk;
    aunet->nlsk = nullptr;
    audit_sock_forget(sk);
    synchronize_net();
    netlink_kernel_release(sk);
}

// With .id and .size set, the network core allocates a struct audit_net for each namespace before
// calling init, which is why audit_net_init uses the result of net_generic unchecked.
struct pernet_operations audit_net_ops = {
    .list = {},
    .init = audit_net_init,
    .exit = audit_net_exit,
    .exit_batch = nullptr,
    .id = &audit_net_id,
    .size = sizeof(struct audit_net),
};

} // extern "C"

// Registration also runs audit_net_init for the namespaces that already exist, so a failure to
// create their socket is returned from here.
extern "C" int audit_net_register(void)
{
    return register_pernet_subsys(&audit_net_ops);
}
