#pragma once
// Control data in transit: descriptors and credentials a sender attached to
// one message, held in a cookie until the receiver takes them.
#include <tovra/types.h>
#include <tovra/uidgid.h>
#include <tovra/pid.h>
#include <uapi/tovra/socket.h>

struct file;
struct pid;
struct socket;
struct msghdr;

struct scm_fp_list {
    short count;                    // descriptors held
    short max;                      // capacity
    struct file *fp[SCM_MAX_FD];
};

struct scm_creds {
    u32 pid;                        // number in the sender's pid namespace
    kuid_t uid;
    kgid_t gid;
};

struct scm_cookie {
    struct pid *pid;                // counted reference to the sender's process
    struct scm_fp_list *fp;         // or null
    struct scm_creds creds;
    u32 secid;
};

extern "C" {
// Parses msg's control messages into scm (prepared by the family). 0, or a
// negative errno with scm already released.
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
// Installs the passed descriptors in the current task and describes them in
// msg's control buffer; always releases scm->fp.
void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm);
// Drops the file references of scm->fp and frees it.
void __scm_destroy(struct scm_cookie *scm);
// A copy with one more reference on every file, or null.
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl);

// The family's sending side: scm cleared, the sender's credentials filled
// when forcecreds, then the control messages parsed. 0, or a negative errno
// with scm released.
int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, bool forcecreds);
// The family's receiving side: the credentials when the socket passes them
// (SO_PASSCRED), the security context (SO_PASSSEC), then the descriptors;
// what does not fit sets MSG_CTRUNC. Always releases scm.
void scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags);
}

static inline void scm_destroy_cred(struct scm_cookie *scm)
{
    put_pid(scm->pid);
    scm->pid = nullptr;
}

static inline void scm_destroy(struct scm_cookie *scm)
{
    scm_destroy_cred(scm);
    if (scm->fp)
        __scm_destroy(scm);
}
