# Kernel options for the machine that scripts/run.sh starts, QEMU's PC,
# sourced by run.sh and by bench.sh (whose user_reset_* rows boot that
# machine). The script knows the machine, so it skips the start-up probes
# and checks that concern hardware it does not have:
#   noisapnp        QEMU's PC has no ISA plug-and-play card: no isolation
#                   (about 0.35 s of the specified busy waits, eight
#                   read-data ports tried in turn).
#   no_timer_check  its firmware routes the 8254 to the IO-APIC pin its
#                   tables name: no 40 ms test that IRQ 0 ticks there.
# The test images never get these options: their runs exercise the probes.
# shellcheck disable=SC2034
TOVRA_MACHINE_OPTIONS="noisapnp no_timer_check"
