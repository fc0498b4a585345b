#pragma once
// System V message queues, and the message buffer they share with the
// POSIX queues: a header and text in page-sized blocks.
#include <tovra/ipc.h>
#include <tovra/list.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/msg.h>

struct task_struct;

struct msg_msgseg {
    struct msg_msgseg *next;
    // the text follows
};

struct msg_msg {
    struct list_head m_list;
    long m_type;            // the type; the priority for POSIX queues
    size_t m_ts;            // text size
    struct msg_msgseg *next;
    void *security;
    // the text follows
};
static_assert(sizeof(struct msg_msg) == 24);
static_assert(sizeof(struct msg_msgseg) == 4);

#define DATALEN_MSG ((size_t)PAGE_SIZE - sizeof(struct msg_msg))
#define DATALEN_SEG ((size_t)PAGE_SIZE - sizeof(struct msg_msgseg))

// One queue; q_perm.lock guards every field and list.
struct msg_queue {
    struct kern_ipc_perm q_perm;
    time_t q_stime;
    time_t q_rtime;
    time_t q_ctime;
    unsigned long q_cbytes;
    unsigned long q_qnum;
    unsigned long q_qbytes;
    pid_t q_lspid;
    pid_t q_lrpid;
    struct list_head q_messages;
    struct list_head q_receivers;
    struct list_head q_senders;
};

extern "C" {
struct msg_msg *load_msg(user_ptr<const void> src, size_t len);
int store_msg(user_ptr<void> dest, struct msg_msg *msg, size_t len);
void free_msg(struct msg_msg *msg);
struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst);

long do_msgsnd(int msqid, long mtype, user_ptr<const void> mtext, size_t msgsz, int msgflg);
long do_msgrcv(int msqid, user_ptr<void> buf, size_t bufsz, long msgtyp, int msgflg,
               long (*fill)(user_ptr<void>, struct msg_msg *, size_t));
long do_msg_fill(user_ptr<void> dest, struct msg_msg *msg, size_t bufsz);
long sys_msgget(key_t key, int msgflg);
long sys_msgsnd(int msqid, user_ptr<void> msgp, size_t msgsz, int msgflg);
long sys_msgrcv(int msqid, user_ptr<void> msgp, size_t msgsz, long msgtyp, int msgflg);
long sys_msgctl(int msqid, int cmd, user_ptr<void> buf);
void msg_init(void);
}
