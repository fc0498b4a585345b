#pragma once
// What the audit files share among themselves: the per-namespace socket,
// the sender's login identity, the delivery thread's start and the wait in
// force.
#include <tovra/audit.h>
#include <tovra/string.h>
#include <tovra/auditsc.h>
#include <tovra/sched.h>
#include <tovra/user_namespace.h>

struct audit_net {
    struct sock *nlsk;      // this namespace's kernel audit socket
};

extern "C" {
extern int audit_net_id;
struct sock *audit_get_sock(struct net *net);
int audit_net_register(void);
int audit_kauditd_start(void);
// The namespace of the kernel socket sk ends: a daemon registered through it
// is gone. Returns once the delivery thread no longer sends through sk.
void audit_sock_forget(struct sock *sk);
// Registers the daemon pid, reached at portid through the kernel socket sk
// (pid 0: none), as one change against the delivery thread's sends.
void audit_daemon_register(int pid, u32 portid, struct sock *sk);
u32 audit_backlog_wait_in_force(void);
// Tests only: called by the delivery thread with each record it is about to
// send, before it looks up the daemon.
extern void (*kauditd_send_hook)(struct sk_buff *skb);
// Per class a 2048-bit system-call bitmap, or none.
extern u32 *classes[AUDIT_SYSCALL_CLASSES];
// Frees a rule that is on no list, with the parts it owns.
void audit_free_rule(struct audit_entry *e);
// Counts a rule that left the lists out of audit_n_rules and audit_signals.
// Called with audit_filter_mutex held.
void audit_rule_unlisted(struct audit_krule *r);
// The wire form of a stored rule and its size; NULL when memory runs out.
struct audit_rule_data *audit_krule_to_data(struct audit_krule *r, size_t *size);
}

// The current task's login uid and session id, as records print them.
static inline u32 audit_current_loginuid()
{
    return from_kuid(&init_user_ns, audit_get_loginuid(current));
}
static inline u32 audit_current_sessionid()
{
    return audit_get_sessionid(current);
}

// A constant text between double quotes.
static inline void audit_log_string(struct audit_buffer *ab, const char *s)
{
    audit_log_n_string(ab, s, strlen(s));
}
