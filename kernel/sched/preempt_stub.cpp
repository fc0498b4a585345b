// FIXME(#9): the scheduler core replaces this file: nothing preempts until
// it exists.
#include <tovra/preempt.h>

extern "C" void preempt_schedule(void) {}
