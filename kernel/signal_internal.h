#pragma once
// Shared between signal generation, delivery and the signal calls.
#include <tovra/signal.h>
#include <tovra/uidgid.h>
#include <tovra/ptrace.h>

struct task_struct;
struct user_namespace;

// What a user ID with no mapping reads as.
#define OVERFLOW_UID 65534

namespace sigcore {
bool sig_handler_ignored(unsigned long handler, int sig);
// Handler SIG_DFL and a default action that kills.
bool sig_fatal(struct task_struct *t, int sig);
bool is_si_special(const struct siginfo *info);
bool si_fromuser(const struct siginfo *info);
uid_t uid_seen_by(struct user_namespace *ns, kuid_t uid);
// Tests only: called once a queue entry for receiver has been charged to
// its user, before the charge is judged against the limit.
extern void (*sigqueue_charged_hook)(struct task_struct *receiver);
}
