// The real-mode restart's other way out, run by name only: back in real
// mode the APM BIOS is asked to power the machine off, after the other
// CPUs and the interrupt hardware have stopped.
#include <tovra/ktest.h>
#include <tovra/console.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/reboot.h>
#include <x86/reboot.h>

KTEST(fatal_apm_power_off, the_apm_bios_powers_the_machine_off)
{
    printk(KERN_EMERG "ktest: powering off through the APM BIOS\n");
    console_flush_pending();
    machine_shutdown();
    machine_real_restart(MRR_APM);
    panic("ktest: the APM BIOS came back");
}
