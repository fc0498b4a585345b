/* Single-threaded, no signals: the libraries' signal masking does nothing. */
#ifndef TOVRA_DEPS_SIGNAL_H
#define TOVRA_DEPS_SIGNAL_H
typedef unsigned long sigset_t;
#define SIG_SETMASK 2
static inline int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{ (void)how; (void)set; (void)old; return 0; }
#endif
