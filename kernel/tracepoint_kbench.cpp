// A tracepoint site with no probe connected: its static-key no-op and the
// loop around it.
#include <tovra/kbench.h>
#include <tovra/tracepoint.h>

DECLARE_TRACE(tp_kbench_idle, TP_PROTO(unsigned long i), TP_ARGS(i));
DEFINE_TRACE(tp_kbench_idle);

KBENCH(tracepoint_disabled)
{
    for (unsigned long i = 0; i < n; i++) {
        trace_tp_kbench_idle(i);
        barrier();
    }
}
