// STANDIN(15): the POSIX timers rearm their timer here when a record is
// taken off; until they exist no record asks for it.
#include <tovra/signal.h>

extern "C" __attribute__((weak)) void do_schedule_next_timer(siginfo_t *info)
{
    (void)info;
}
