// STANDIN(18): N_TTY's signal test (ntty), until n_tty.cpp is on the
// integration branch.
#include <tovra/tty.h>
#include <tovra/compiler.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>

extern "C" __weak int is_ignored(int sig)
{
    return sigismember(&current->blocked, sig) ||
           current->sighand->action[sig - 1].sa.sa_handler.addr() == SIG_IGN;
}
