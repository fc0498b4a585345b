// Socket-level control messages: the descriptors and credentials a sender
// attaches, held in a cookie while the message travels, and the control
// messages written back to a receiver.
#include <tovra/scm.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/slab.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/pid.h>
#include <tovra/pid_namespace.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/sock.h>
#include <tovra/cls_cgroup.h>
#include <tovra/netprio_cgroup.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/errno.h>

namespace {

// Credentials a sender may claim: its own ids, or any with the capability.
int scm_check_creds(const struct ucred *creds, kuid_t *uidp, kgid_t *gidp)
{
    const struct cred *cred = current_cred();
    // The claimed ids are numbers in the caller's user namespace, so they are translated before
    // comparison; an id with no mapping there is invalid, not merely forbidden.
    kuid_t uid = make_kuid(cred->user_ns, creds->uid);
    kgid_t gid = make_kgid(cred->user_ns, creds->gid);
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    // Nothing here tests that the claimed pid exists. __scm_send finds that out when it looks the
    // pid up.
    bool pid_ok = (pid_t)creds->pid == task_tgid_vnr(current) ||
                  ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN);
    bool uid_ok = uid_eq(uid, cred->uid) || uid_eq(uid, cred->euid) || uid_eq(uid, cred->suid) ||
                  ns_capable(cred->user_ns, CAP_SETUID);
    bool gid_ok = gid_eq(gid, cred->gid) || gid_eq(gid, cred->egid) || gid_eq(gid, cred->sgid) ||
                  ns_capable(cred->user_ns, CAP_SETGID);
    if (!pid_ok || !uid_ok || !gid_ok)
        return -EPERM;
    *uidp = uid;
    *gidp = gid;
    return 0;
}

// Appends one message's descriptors to the cookie's list, creating the list on first use, and
// returns how many were added. Several SCM_RIGHTS messages in one send share that list and its
// limit.
int scm_fp_copy(struct cmsghdr *cmsg, struct scm_fp_list **fplp)
{
    const int *fdp = (const int *)CMSG_DATA(cmsg);
    // With a 16-byte header, a cmsg_len of 28 gives (28 - 16) / 4 = 3 descriptors; leftover bytes
    // short of an int are ignored. The caller's CMSG_OK check has already refused lengths below
    // the header.
    int num = (int)((cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr))) / sizeof(int));
    if (num <= 0)
        return 0;
    if (num > SCM_MAX_FD)
        return -EINVAL;

    struct scm_fp_list *fpl = *fplp;
    if (!fpl) {
        fpl = (struct scm_fp_list *)kmalloc(sizeof(struct scm_fp_list), GFP_KERNEL);
        if (!fpl)
            return -ENOMEM;
        *fplp = fpl;
        // The list is already in the cookie, so count must be valid from here on: cleanup after a
        // later failure walks exactly count entries.
        fpl->count = 0;
        fpl->max = SCM_MAX_FD;
    }
    if (fpl->count + num > fpl->max)
        return -EINVAL;

    // Path-only descriptors pass too: no file-type filtering.
    for (int i = 0; i < num; i++) {
        int fd = fdp[i];
        struct file *file;
        if (fd < 0 || !(file = fget_raw((unsigned int)fd)))
            return -EBADF;
        // count grows only once the reference is held. If the third descriptor is bad, the first
        // two stay listed and the caller's error path drops them.
        fpl->fp[fpl->count++] = file;
    }
    return num;
}

} // namespace

void __scm_destroy(struct scm_cookie *scm)
{
    struct scm_fp_list *fpl = scm->fp;
    if (!fpl)
        return;
    // Detached from the cookie before the files are released, so a repeated call finds null and
    // returns.
    scm->fp = nullptr;
    for (int i = fpl->count - 1; i >= 0; i--)
        fput(fpl->fp[i]);
    kfree(fpl);
}
EXPORT_SYMBOL(__scm_destroy);

// Walks the sender's control messages and gathers descriptors and credentials into the cookie. Any
// failure destroys the whole cookie, including what earlier messages added, so the caller has
// nothing left to release.
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
    int err;
    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        // Reset on each pass, because scm_fp_copy leaves a positive count in err and several
        // checks below jump to error without setting it.
        err = -EINVAL;
        // A length below the header or past the buffer.
        if (!CMSG_OK(msg, cmsg))
            goto error;
        // Messages for other protocol levels are skipped, not refused; an unknown type at this
        // level is an error.
        if (cmsg->cmsg_level != SOL_SOCKET)
            continue;

        switch (cmsg->cmsg_type) {
        case SCM_RIGHTS:
            if (!sock->ops || sock->ops->family != PF_UNIX)
                goto error;
            err = scm_fp_copy(cmsg, &p->fp);
            if (err < 0)
                goto error;
            break;
        case SCM_CREDENTIALS: {
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
                goto error;
            struct ucred creds;
            memcpy(&creds, CMSG_DATA(cmsg), sizeof(creds));
            kuid_t uid;
            kgid_t gid;
            err = scm_check_creds(&creds, &uid, &gid);
            if (err)
                goto error;
            p->creds.pid = creds.pid;
            // The lookup is needed only when the cookie holds no pid or a different one. The old
            // reference is dropped after the new one is found, so on failure p->pid is still valid
            // for the cleanup.
            if (!p->pid || pid_vnr(p->pid) != (pid_t)creds.pid) {
                struct pid *pid = find_get_pid((int)creds.pid);
                err = -ESRCH;
                if (!pid)
                    goto error;
                put_pid(p->pid);
                p->pid = pid;
            }
            p->creds.uid = uid;
            p->creds.gid = gid;
            break;
        }
        default:
            goto error;
        }
    }

    if (p->fp && !p->fp->count) {
        kfree(p->fp);
        p->fp = nullptr;
    }
    return 0;

error:
    scm_destroy(p);
    return err;
}
EXPORT_SYMBOL(__scm_send);

// Writes one control message at the receiver's current position and moves that position past it. A
// missing or short buffer is no error: it sets MSG_CTRUNC and returns 0; only a failed copy gives
// -EFAULT.
int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data)
{
    user_ptr<struct cmsghdr> cm(msg->msg_control_user.addr());
    size_t cmlen = CMSG_LEN((size_t)len);

    if (!cm || msg->msg_controllen < sizeof(struct cmsghdr)) {
        msg->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    // Cuts the data to fit. With a 16-byte header, 12 bytes of data need 28; if 20 remain, the
    // header records 20 and 4 data bytes are copied.
    if (msg->msg_controllen < cmlen) {
        msg->msg_flags |= MSG_CTRUNC;
        cmlen = msg->msg_controllen;
    }
    struct cmsghdr cmhdr = { cmlen, level, type };
    if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
        return -EFAULT;
    user_ptr<void> cmdata(cm.addr() + CMSG_ALIGN(sizeof(struct cmsghdr)));
    if (copy_to_user(cmdata, data, cmlen - sizeof(struct cmsghdr)))
        return -EFAULT;
    // The next message starts at an aligned offset, but the final padding may not fit. Clamping
    // keeps the unsigned msg_controllen from wrapping below zero.
    cmlen = CMSG_SPACE((size_t)len);
    if (msg->msg_controllen < cmlen)
        cmlen = msg->msg_controllen;
    msg->msg_control_user += (long)cmlen;
    msg->msg_controllen -= cmlen;
    return 0;
}
EXPORT_SYMBOL(put_cmsg);

// Installs the message's files in the receiver's descriptor table, as many as fit, and then
// releases the list whatever the outcome.
void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
    user_ptr<struct cmsghdr> cm(msg->msg_control_user.addr());
    int fdnum = scm->fp->count;
    struct file **fp = scm->fp->fp;
    int fdmax = 0;
    // Without this test the unsigned subtraction would wrap for a buffer smaller than the header.
    // With a 16-byte header, 24 bytes leave room for 2 descriptors; if 3 were sent, 2 are
    // delivered and MSG_CTRUNC is set.
    if (msg->msg_controllen > sizeof(struct cmsghdr))
        fdmax = (int)((msg->msg_controllen - sizeof(struct cmsghdr)) / sizeof(int));
    if (fdnum < fdmax)
        fdmax = fdnum;

    unsigned int o_flags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
    user_ptr<int> cmfptr(cm.addr() + CMSG_ALIGN(sizeof(struct cmsghdr)));
    int i;
    for (i = 0; i < fdmax; i++, cmfptr++) {
        if (security_file_receive(fp[i]))
            break;
        int new_fd = get_unused_fd_flags(o_flags);
        if (new_fd < 0)
            break;
        // The number is written out before the file is installed, since a merely reserved
        // descriptor can still be given back.
        if (put_user(new_fd, cmfptr)) {
            put_unused_fd((unsigned int)new_fd);
            break;
        }
        // A passed socket now works for the receiver: its groups.
        int err;
        if (struct socket *sock = sock_from_file(fp[i], &err); sock && sock->sk) {
            sock_update_netprioidx(sock->sk);
            sock_update_classid(sock->sk);
        }
        // The descriptor table gets its own reference; the message's is dropped with the list at
        // the end.
        fd_install((unsigned int)new_fd, get_file(fp[i]));
    }

    // The header comes last because its length depends on how many descriptors were really
    // installed.
    if (i > 0) {
        struct cmsghdr hdr = { CMSG_LEN(i * sizeof(int)), SOL_SOCKET, SCM_RIGHTS };
        if (!copy_to_user(cm, &hdr, sizeof(hdr))) {
            size_t cmlen = CMSG_SPACE(i * sizeof(int));
            if (msg->msg_controllen < cmlen)
                cmlen = msg->msg_controllen;
            msg->msg_control_user += (long)cmlen;
            msg->msg_controllen -= cmlen;
        }
    }
    if (i < fdnum || (fdnum && fdmax <= 0))
        msg->msg_flags |= MSG_CTRUNC;

    // Files not installed lose their message reference here.
    __scm_destroy(scm);
}
EXPORT_SYMBOL(scm_detach_fds);

// Copies only the used part of the list and takes a reference on each file, so both lists are
// destroyed independently.
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
    if (!fpl)
        return nullptr;
    size_t size = offsetof(struct scm_fp_list, fp) + fpl->count * sizeof(struct file *);
    auto *new_fpl = (struct scm_fp_list *)kmemdup(fpl, size, GFP_KERNEL);
    if (new_fpl) {
        for (int i = 0; i < fpl->count; i++)
            get_file(fpl->fp[i]);
        // The copy has room for count entries only, so max must shrink to match or an append would
        // run past the allocation.
        new_fpl->max = new_fpl->count;
    }
    return new_fpl;
}
EXPORT_SYMBOL(scm_fp_dup);

int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, bool forcecreds)
{
    *scm = {};
    // The zeroed cookie would otherwise name uid and gid 0, which is root.
    scm->creds.uid = INVALID_UID;
    scm->creds.gid = INVALID_GID;
    // These are defaults: an SCM_CREDENTIALS message handled by __scm_send can replace them.
    if (forcecreds) {
        const struct cred *cred = current_cred();
        scm->pid = get_pid(task_tgid(current));
        scm->creds.pid = (u32)task_tgid_vnr(current);
        scm->creds.uid = cred->euid;
        scm->creds.gid = cred->egid;
    }
    if (msg->msg_controllen <= 0)
        return 0;
    return __scm_send(sock, msg, scm);
}
EXPORT_SYMBOL(scm_send);

void scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags)
{
    // With no control buffer, truncation is reported only if credentials were asked for or
    // descriptors were sent.
    if (!msg->msg_control_user) {
        if (test_bit(SOCK_PASSCRED, &sock->flags) || scm->fp)
            msg->msg_flags |= MSG_CTRUNC;
        scm_destroy(scm);
        return;
    }
    if (test_bit(SOCK_PASSCRED, &sock->flags)) {
        struct user_namespace *ns = current_user_ns();
        // The ids are translated into the reader's user namespace; one without a mapping there
        // shows as the overflow id.
        struct ucred ucreds = { scm->creds.pid, from_kuid_munged(ns, scm->creds.uid),
                                from_kgid_munged(ns, scm->creds.gid) };
        put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), &ucreds);
    }
    scm_destroy_cred(scm);
    if (test_bit(SOCK_PASSSEC, &sock->flags)) {
        char *secdata;
        u32 seclen;
        if (!security_secid_to_secctx(scm->secid, &secdata, &seclen)) {
            put_cmsg(msg, SOL_SOCKET, SCM_SECURITY, (int)seclen, secdata);
            security_release_secctx(secdata, seclen);
        }
    }
    if (!scm->fp)
        return;
    scm_detach_fds(msg, scm);
}
EXPORT_SYMBOL(scm_recv);
