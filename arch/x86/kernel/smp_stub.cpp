// FIXME(#13): the reschedule interrupt goes through the local APIC once the
// other CPUs run. Until then no other CPU exists that could be interrupted.
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/bug.h>

extern "C" void smp_send_reschedule(int cpu)
{
    WARN_ON_ONCE(cpu != smp_processor_id());
}
