/*
 * Declares the flags, records and C-linkage calls that signal-frame code works with: a ksignal
 * holds one signal's action, info and number together by value, while stack_t and the user_ptr
 * parameters refer to user memory.
 */
#pragma once
// STANDIN(15): what the signal frames need of the generic signal code until
// that code lands; the generic signal header replaces this file.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/signal.h>
#include <tovra/signal_types.h>

struct pt_regs;
struct task_struct;
struct restart_block;

// STANDIN(15)
#ifndef SA_SIGINFO
#define SA_SIGINFO      0x00000004
// The guard tests SA_SIGINFO alone, so a header that defines it earlier must supply this and the
// following flags too.
#define SA_ONSTACK      0x08000000
#define SA_RESTART      0x10000000
#define SA_RESTORER     0x04000000
#define SS_ONSTACK      1
#define SS_DISABLE      2
#endif

// STANDIN(15)
typedef struct sigaltstack {
    user_ptr<void> ss_sp;
    int ss_flags;
    size_t ss_size;
} stack_t;

// STANDIN(15)
struct ksignal {
    struct k_sigaction ka;
    siginfo_t info;
    int sig;
};

// STANDIN(15)
extern "C" {
int get_signal_to_deliver(siginfo_t *info, struct k_sigaction *return_ka, struct pt_regs *regs,
                          void *cookie);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
void signal_delivered(int sig, siginfo_t *info, struct k_sigaction *ka, struct pt_regs *regs,
                      int stepping);
// Takes a writable set, unlike the const one below, so callers should not rely on newset staying
// unchanged.
void set_current_blocked(sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
int copy_siginfo_to_user(user_ptr<siginfo_t> to, const siginfo_t *from);
int force_sigsegv(int sig, struct task_struct *p);
int on_sig_stack(unsigned long sp);
int sas_ss_flags(unsigned long sp);
// Reads the user's stack_t through a const pointer; __save_altstack takes a writable one.
int restore_altstack(user_ptr<const stack_t> uss);
int __save_altstack(user_ptr<stack_t> uss, unsigned long sp);
long do_no_restart_syscall(struct restart_block *param);
void ptrace_notify(int exit_code);
}
