// Hot-plug events: KEY=value variables describing a change of a kobject,
// numbered globally, broadcast on the uevent netlink socket of each network
// namespace and handed to the configured helper program.
#include <tovra/kobject.h>
#include <tovra/kmod.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include "kobject_internal.h"
#ifndef TOVRA_HOST
#include <tovra/kobject_ns.h>
#include <tovra/net_namespace.h>
#include <tovra/netlink.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/init.h>
#endif

extern "C" {

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "";

// Serialises sequence numbers and sending, so listeners see events in order.
DEFINE_MUTEX(uevent_sock_mutex);

#ifndef TOVRA_HOST
// The uevent socket of each network namespace, under uevent_sock_mutex.
struct uevent_sock {
    struct list_head list;
    struct sock *sk;
};
LIST_HEAD(uevent_sock_list);

// A socket hears an object of a tagged kind only when it lives in the
// object's namespace.
static int kobj_bcast_filter(struct sock *dsk, struct sk_buff *skb, void *data)
{
    struct kobject *kobj = (struct kobject *)data;
    const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
    if (!ops && kobj->kset) {
        struct kobject *ksobj = &kobj->kset->kobj;
        if (ksobj->parent != nullptr)
            ops = kobj_ns_ops(ksobj->parent);
    }
    if (ops && ops->netlink_ns && kobj->ktype && kobj->ktype->namespace_) {
        const void *sock_ns = ops->netlink_ns(dsk);
        const void *ns = kobj->ktype->namespace_(kobj);
        return sock_ns != ns;
    }
    return 0;
}

// "<action>@<devpath>" and the variables, NUL after each, to every
// namespace's listeners of group 1. Called under uevent_sock_mutex; the last
// allocation failure is the result.
static int uevent_broadcast(struct kobject *kobj, struct kobj_uevent_env *env,
                            const char *action_string, const char *devpath)
{
    int retval = 0;
    struct uevent_sock *ue_sk;
    list_for_each_entry(ue_sk, &uevent_sock_list, list) {
        struct sock *uevent_sock = ue_sk->sk;
        if (!netlink_has_listeners(uevent_sock, 1))
            continue;
        size_t len = strlen(action_string) + strlen(devpath) + 2;
        struct sk_buff *skb = alloc_skb((unsigned int)(len + env->buflen), GFP_KERNEL);
        if (!skb) {
            retval = -ENOMEM;
            continue;
        }
        char *scratch = (char *)skb_put(skb, (unsigned int)len);
        snprintf(scratch, len, "%s@%s", action_string, devpath);
        memcpy(skb_put(skb, (unsigned int)env->buflen), env->buf, (size_t)env->buflen);
        NETLINK_CB(skb).dst_group = 1;
        // Nobody listening, or full queues, are not the sender's failure.
        netlink_broadcast_filtered(uevent_sock, skb, 0, 1, GFP_KERNEL, kobj_bcast_filter, kobj);
    }
    return retval;
}

static int uevent_net_init(struct net *net)
{
    struct uevent_sock *ue_sk = (struct uevent_sock *)kzalloc(sizeof(*ue_sk), GFP_KERNEL);
    if (!ue_sk)
        return -ENOMEM;
    struct netlink_kernel_cfg cfg = {
        .groups = 1,
        .flags = NL_CFG_F_NONROOT_RECV,
        .input = nullptr,
        .cb_mutex = nullptr,
        .bind = nullptr,
        .compare = nullptr,
    };
    ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
    if (!ue_sk->sk) {
        printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
        kfree(ue_sk);
        return -ENODEV;
    }
    mutex_guard g(&uevent_sock_mutex);
    list_add_tail(&ue_sk->list, &uevent_sock_list);
    return 0;
}

static void uevent_net_exit(struct net *net)
{
    struct uevent_sock *ue_sk = nullptr, *pos;
    {
        mutex_guard g(&uevent_sock_mutex);
        list_for_each_entry(pos, &uevent_sock_list, list) {
            if (sock_net(pos->sk) == net) {
                ue_sk = pos;
                list_del(&ue_sk->list);
                break;
            }
        }
    }
    if (!ue_sk)
        return;
    netlink_kernel_release(ue_sk->sk);
    kfree(ue_sk);
}

static struct pernet_operations uevent_net_ops = {
    .init = uevent_net_init,
    .exit = uevent_net_exit,
};

static int __init kobject_uevent_init(void)
{
    return register_pernet_subsys(&uevent_net_ops);
}
postcore_initcall(kobject_uevent_init);
#endif

extern const char *const kobject_actions[] = {
    [KOBJ_ADD] = "add",
    [KOBJ_REMOVE] = "remove",
    [KOBJ_CHANGE] = "change",
    [KOBJ_MOVE] = "move",
    [KOBJ_ONLINE] = "online",
    [KOBJ_OFFLINE] = "offline",
};
static_assert(ARRAY_SIZE(kobject_actions) == KOBJ_MAX);

int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return -EINVAL;
    // Compared as count bytes: a NUL the writer put inside the text ends
    // no name, and the name is never read past its own end.
    for (int action = 0; action < KOBJ_MAX; action++) {
        const char *name = kobject_actions[action];
        if (strlen(name) != count || memcmp(name, buf, count) != 0)
            continue;
        *type = (enum kobject_action)action;
        return 0;
    }
    return -EINVAL;
}

// An object tagged with a name space other than its kind's initial one is
// not announced to the helper, which runs in the initial name spaces.
static bool kobj_usermode_filter(struct kobject *kobj)
{
    const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
    if (!ops || !ops->initial_ns || !kobj->ktype || !kobj->ktype->namespace_)
        return false;
    return kobj->ktype->namespace_(kobj) != ops->initial_ns();
}

static int run_uevent_helper(struct kobj_uevent_env *env, const char *subsystem)
{
    // The sysfs and sysctl files may rewrite the path meanwhile: a copy.
    char path[UEVENT_HELPER_PATH_LEN];
    strlcpy(path, uevent_helper, sizeof(path));
    if (!path[0])
        return 0;

    if (int retval = add_uevent_var(env, "HOME=/"); retval)
        return retval;
    if (int retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin"); retval)
        return retval;

    // All 32 variables may be used: the environment needs its NULL.
    char *envp[UEVENT_NUM_ENVP + 1];
    memcpy(envp, env->envp, sizeof(char *) * env->envp_idx);
    envp[env->envp_idx] = nullptr;
    char *argv[] = { path, const_cast<char *>(subsystem), nullptr };
    // The program has its own copies once it is started.
    return call_usermodehelper(path, argv, envp, UMH_WAIT_EXEC);
}

} // extern "C"

namespace {

// add_uevent_var's two limits, each with its warning.
bool uevent_keys_full(const struct kobj_uevent_env *env)
{
    if (env->envp_idx < (int)ARRAY_SIZE(env->envp))
        return false;
    WARN(1, "add_uevent_var: too many keys\n");
    return true;
}

bool uevent_text_fits(const struct kobj_uevent_env *env, size_t len)
{
    if (len < sizeof(env->buf) - env->buflen)
        return true;
    WARN(1, "add_uevent_var: buffer size too small\n");
    return false;
}

// The variable of len characters just written at the end of the buffer.
void uevent_var_commit(struct kobj_uevent_env *env, size_t len)
{
    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += (int)len + 1;
}

// head, a string and tail as one variable: what add_uevent_var makes of a
// format that is text around a single "%s", without the formatter.
int add_uevent_text(struct kobj_uevent_env *env, const char *head, size_t hlen,
                    const char *value, const char *tail = "")
{
    if (uevent_keys_full(env))
        return -ENOMEM;
    if ((unsigned long)value < 4096)
        value = "(null)";
    // Most variables have no tail: neither measured nor copied then.
    size_t vlen = strlen(value), tlen = *tail ? strlen(tail) : 0;
    if (!uevent_text_fits(env, hlen + vlen + tlen))
        return -ENOMEM;
    char *to = &env->buf[env->buflen];
    memcpy(to, head, hlen);
    memcpy(to + hlen, value, vlen);
    if (tlen)
        memcpy(to + hlen + vlen, tail, tlen);
    to[hlen + vlen + tlen] = '\0';
    uevent_var_commit(env, hlen + vlen + tlen);
    return 0;
}

// "KEY=" and a string.
template <size_t N>
int add_uevent_text(struct kobj_uevent_env *env, const char (&key)[N], const char *value)
{
    return add_uevent_text(env, key, N - 1, value);
}

// "DEVPATH=" and the object's path (plen bytes with its NUL), built in the
// buffer; *devpath is the path there.
int add_uevent_devpath(struct kobj_uevent_env *env, struct kobject *kobj, size_t plen,
                       const char **devpath)
{
    static const char key[] = "DEVPATH=";
    constexpr size_t klen = sizeof(key) - 1;
    if (uevent_keys_full(env) || !uevent_text_fits(env, klen + plen - 1))
        return -ENOMEM;
    char *to = &env->buf[env->buflen];
    memcpy(to, key, klen);
    if (!kobject_detail::fill_path(kobj, to + klen, plen))
        return -ENOENT;
    *devpath = to + klen;
    uevent_var_commit(env, klen + plen - 1);
    return 0;
}

} // namespace

extern "C" {

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
    pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);
    if ((unsigned int)action >= KOBJ_MAX)
        return -EINVAL;

    // The set that owns the event: the first one up the parents.
    struct kobject *top_kobj = kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset) {
        pr_debug("kobject: '%s' (%p): %s: attempted to send uevent without kset!\n",
                 kobject_name(kobj), kobj, __func__);
        return -EINVAL;
    }
    struct kset *kset = top_kobj->kset;
    const struct kset_uevent_ops *uevent_ops = kset->uevent_ops;

    if (kobj->uevent_suppress) {
        pr_debug("kobject: '%s' (%p): %s: uevent_suppress caused the event to drop!\n",
                 kobject_name(kobj), kobj, __func__);
        return 0;
    }
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj)) {
        pr_debug("kobject: '%s' (%p): %s: filter function caused the event to drop!\n",
                 kobject_name(kobj), kobj, __func__);
        return 0;
    }
    const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kset, kobj)
                                                           : kobject_name(&kset->kobj);
    if (!subsystem) {
        pr_debug("kobject: '%s' (%p): %s: unset subsystem caused the event to drop!\n",
                 kobject_name(kobj), kobj, __func__);
        return 0;
    }

    // Only what add_uevent_var wrote is ever read: no 2 KiB clearing.
    struct kobj_uevent_env *env =
        (struct kobj_uevent_env *)kmalloc(sizeof(*env), GFP_KERNEL);
    if (!env)
        return -ENOMEM;
    env->envp_idx = 0;
    env->buflen = 0;
    int retval;
    const char *devpath = nullptr;
    if (size_t plen = kobject_detail::path_length(kobj); !plen)
        retval = -ENOENT;
    else if (!(retval = add_uevent_text(env, "ACTION=", kobject_actions[action])))
        retval = add_uevent_devpath(env, kobj, plen, &devpath);
    if (retval)
        goto exit;
    retval = add_uevent_text(env, "SUBSYSTEM=", subsystem);
    if (retval)
        goto exit;
    for (int i = 0; envp_ext && envp_ext[i]; i++) {
        retval = add_uevent_var(env, "%s", envp_ext[i]);
        if (retval)
            goto exit;
    }
    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(kset, kobj, env);
        if (retval) {
            pr_debug("kobject: '%s' (%p): %s: uevent() returned %d\n", kobject_name(kobj),
                     kobj, __func__, retval);
            goto exit;
        }
    }

    // The release sends the "remove" an announced object still owes.
    if (action == KOBJ_ADD)
        kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_REMOVE)
        kobj->state_remove_uevent_sent = 1;

    {
        mutex_guard g(&uevent_sock_mutex);
        char seq[24];
        seq[num_to_str(seq, sizeof(seq) - 1, ++uevent_seqnum)] = '\0';
        retval = add_uevent_text(env, "SEQNUM=", seq);
        if (retval)
            goto exit;
#ifndef TOVRA_HOST
        retval = uevent_broadcast(kobj, env, kobject_actions[action], devpath);
#endif
    }

    // The last error: a helper that started (or none configured) must not
    // hide a broadcast that failed.
    if (!kobj_usermode_filter(kobj)) {
        if (int err = run_uevent_helper(env, subsystem))
            retval = err;
    }

exit:
    kfree(env);
    return retval;
}
EXPORT_SYMBOL_GPL(kobject_uevent_env);

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
    return kobject_uevent_env(kobj, action, nullptr);
}
EXPORT_SYMBOL_GPL(kobject_uevent);

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
    const char *conv = strchr(format, '%');
    bool one_string = conv && conv[1] == 's' && !strchr(conv + 2, '%');
    va_list args;
    va_start(args, format);
    int ret = -ENOMEM;
    if (one_string) {
        ret = add_uevent_text(env, format, (size_t)(conv - format), va_arg(args, const char *),
                              conv + 2);
    } else if (!uevent_keys_full(env)) {
        int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
        if (uevent_text_fits(env, len < 0 ? sizeof(env->buf) : (size_t)len)) {
            uevent_var_commit(env, (size_t)len);
            ret = 0;
        }
    }
    va_end(args);
    return ret;
}
EXPORT_SYMBOL_GPL(add_uevent_var);

} // extern "C"
