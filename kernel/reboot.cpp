// Restarting the machine from any context.
#include <tovra/reboot.h>
#include <tovra/kmsg_dump.h>
#include <tovra/export.h>

struct pid *cad_pid;

extern "C" void emergency_restart(void)
{
    kmsg_dump(KMSG_DUMP_EMERG);
    machine_emergency_restart();
}
EXPORT_SYMBOL_GPL(emergency_restart);
