// Performance events: the event object, perf_event_open, event contexts
// and their scheduling, inheritance at fork and the hand-back at exit.
#include <tovra/perf_event.h>
#include <tovra/sched.h>
