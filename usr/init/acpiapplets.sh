# /sys/firmware/acpi from the shell, then the power button: the script asks
# the test runner to press it (QEMU's monitor command system_powerdown) and
# waits; the press powers the machine off in order (busybox's poweroff asks
# init), so the script never ends by itself. Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/acpiapplets.sh
fail=0
check() {   # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = yes ]; then
        echo "acpiapplets: ok $1"
    else
        echo "acpiapplets: FAIL $1: $3"
        fail=1
    fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }
has() { echo "$1" | grep -q -E "$2"; }         # has TEXT EXTENDED-PATTERN
refused() { ! (echo "$1" > "$2") 2>/dev/null; } # refused TEXT FILE
acpi=/sys/firmware/acpi
irq=$acpi/interrupts

# Each table file holds its table: the signature first, as long as its
# header says.
for t in DSDT FACP FACS APIC; do
    f=$acpi/tables/$t
    sig=$(head -c 4 $f 2>/dev/null)
    len=$(od -A n -t u4 -j 4 -N 4 $f 2>/dev/null | tr -d ' ')
    size=$(wc -c < $f 2>/dev/null)
    check table-$t "$(yes_if [ "$sig" = $t -a "$len" = "$size" ])" "sig=$sig len=$len size=$size"
done
check tables-dynamic "$(yes_if [ -d $acpi/tables/dynamic ])" ""

# The power button has its handler; GPE 0 has none.
out=$(cat $irq/ff_pwr_btn)
check ff_pwr_btn "$(yes_if has "$out" '^ +0   enabled$')" "$out"
out=$(cat $irq/gpe00)
check gpe00 "$(yes_if has "$out" '^ +0   invalid$')" "$out"
# A command without its newline is no command and no number; a number is
# the new count; an event without a handler takes nothing.
check ff_pwr_btn-garbage "$(yes_if refused enable-now $irq/ff_pwr_btn)" ""
check ff_pwr_btn-no-newline "$(yes_if refused "$(printf enable)" $irq/ff_pwr_btn)" ""
echo 7 > $irq/ff_pwr_btn
out=$(cat $irq/ff_pwr_btn)
check ff_pwr_btn-count "$(yes_if has "$out" '^ +7   enabled$')" "$out"
check gpe00-refused "$(yes_if refused 5 $irq/gpe00)" ""
# Anything written to "sci" zeroes every count.
echo x > $irq/sci
out=$(cat $irq/ff_pwr_btn)
check sci-reset "$(yes_if has "$out" '^ +0   enabled$')" "$out"
out=$(cat $irq/error)
check error "$(yes_if has "$out" '^ +0$')" "$out"

# The hot-plug switch takes a boolean.
echo 1 > $acpi/hotplug/force_remove
out=$(cat $acpi/hotplug/force_remove)
check force_remove "$(yes_if [ "$out" = 1 ])" "$out"
check force_remove-garbage "$(yes_if refused maybe $acpi/hotplug/force_remove)" ""
echo n > $acpi/hotplug/force_remove
out=$(cat $acpi/hotplug/force_remove)
check force_remove-off "$(yes_if [ "$out" = 0 ])" "$out"

out=$(cat $acpi/pm_profile)
check pm_profile "$(yes_if has "$out" '^[0-9]+$')" "$out"
out=$(cat /sys/module/acpi/parameters/acpica_version 2>&1)
check acpica_version "$(yes_if [ "$out" = 20131218 ])" "$out"

if [ $fail = 0 ]; then
    echo "acpiapplets: all passed"
else
    echo "acpiapplets: some failed"
    exit 1
fi
# The press: the machine goes off before the sleep ends.
echo "KTEST MONITOR system_powerdown"
sleep 600
echo "acpiapplets: FAIL the power button did not power the machine off"
exit 1
