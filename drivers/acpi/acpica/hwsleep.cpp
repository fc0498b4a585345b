// The kit's sleep registers: the sleep type values of each state, the
// SLP_TYP/SLP_EN sequence that enters a state and the steps around it.
#include <acpi/acpi.h>
#include <acpi/achware.h>
#include <tovra/delay.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <x86/processor.h>
#include "hw_internal.h"

using namespace acpi_hw;

namespace {

u8 sleep_type_a, sleep_type_b;

// The firmware's methods around a transition take the state; a missing
// method is no failure.
void execute_sleep_method(const char *path, u64 value)
{
    union acpi_object arg;
    arg.integer.type = ACPI_TYPE_INTEGER;
    arg.integer.value = value;
    struct acpi_object_list args = { 1, &arg };
    acpi_status st = acpi_evaluate_object(nullptr, path, &args, nullptr);
    if (ACPI_FAILURE(st) && st != AE_NOT_FOUND)
        pr_err("ACPI: While executing method %s: 0x%x\n", path, st);
}

// Writes both PM1 control registers, each with its own sleep type.
acpi_status write_pm1_control(u32 a, u32 b)
{
    const struct acpi_table_fadt &f = acpi_gbl_FADT;
    acpi_status st = acpi_write(a, const_cast<struct acpi_generic_address *>(&f.xpm1a_control_block));
    if (ACPI_FAILURE(st) || !f.xpm1b_control_block.address)
        return st;
    return acpi_write(b, const_cast<struct acpi_generic_address *>(&f.xpm1b_control_block));
}

}  // namespace

extern "C" {

acpi_status acpi_enter_sleep_state_prep(u8 sleep_state)
{
    acpi_status st = acpi_get_sleep_type_data(sleep_state, &sleep_type_a, &sleep_type_b);
    if (ACPI_FAILURE(st))
        return st;
    execute_sleep_method("\\_PTS", sleep_state);
    execute_sleep_method("\\_SI._SST", sleep_state == ACPI_STATE_S0 ? 1 :
                                       sleep_state == ACPI_STATE_S5 ? 0 : 3);
    return AE_OK;
}

acpi_status acpi_enter_sleep_state(u8 sleep_state)
{
    if (sleep_type_a > 7 || sleep_type_b > 7) {
        pr_err("ACPI: Sleep values out of range: A=0x%X B=0x%X\n", sleep_type_a, sleep_type_b);
        return AE_BAD_DATA;
    }
    if (!acpi_gbl_FADT.xpm1a_control_block.address)
        return AE_NOT_EXIST;
    acpi_status st = acpi_write_bit_register(ACPI_BITREG_WAKE_STATUS, 1);
    if (ACPI_SUCCESS(st))
        st = acpi_hw_clear_acpi_status();
    if (ACPI_FAILURE(st))
        return st;
    if (sleep_state != ACPI_STATE_S5) {
        // Only the events that may wake the machine stay on.
        acpi_disable_all_gpes();
        acpi_enable_all_wakeup_gpes();
    }
    u32 control = 0;
    st = acpi_hw_register_read(ACPI_REGISTER_PM1_CONTROL, &control);
    if (ACPI_FAILURE(st))
        return st;
    control &= ~(u32)(ACPI_BITMASK_SLEEP_TYPE | ACPI_BITMASK_SLEEP_ENABLE);
    u32 a = control | ((u32)sleep_type_a << ACPI_BITPOSITION_SLEEP_TYPE);
    u32 b = control | ((u32)sleep_type_b << ACPI_BITPOSITION_SLEEP_TYPE);
    // The type first, then the type with the enable bit: some chipsets
    // take the state only from a second write.
    st = write_pm1_control(a, b);
    if (ACPI_FAILURE(st))
        return st;
    wbinvd();
    st = acpi_os_prepare_sleep(sleep_state, a | ACPI_BITMASK_SLEEP_ENABLE, b | ACPI_BITMASK_SLEEP_ENABLE);
    if (st == AE_CTRL_SKIP)
        return AE_OK;
    if (ACPI_FAILURE(st))
        return st;
    st = write_pm1_control(a | ACPI_BITMASK_SLEEP_ENABLE, b | ACPI_BITMASK_SLEEP_ENABLE);
    if (ACPI_FAILURE(st))
        return st;
    if (sleep_state > ACPI_STATE_S3) {
        // A machine still running after a while gets the write once more.
        udelay(10);
        st = write_pm1_control(a | ACPI_BITMASK_SLEEP_ENABLE, b | ACPI_BITMASK_SLEEP_ENABLE);
        if (ACPI_FAILURE(st))
            return st;
    }
    // Bounded: a machine that neither sleeps nor wakes fails the entry.
    for (int i = 0; i < 3000; i++) {
        u32 wak = 0;
        st = acpi_read_bit_register(ACPI_BITREG_WAKE_STATUS, &wak);
        if (ACPI_FAILURE(st))
            return st;
        if (wak)
            return AE_OK;
        mdelay(1);
    }
    return AE_NO_HARDWARE_RESPONSE;
}

acpi_status acpi_leave_sleep_state_prep(u8 sleep_state)
{
    u8 a, b;
    // The S0 values, if the firmware has them, go back into the register.
    if (ACPI_SUCCESS(acpi_get_sleep_type_data(ACPI_STATE_S0, &a, &b))) {
        u32 control = 0;
        if (ACPI_SUCCESS(acpi_hw_register_read(ACPI_REGISTER_PM1_CONTROL, &control))) {
            control &= ~(u32)(ACPI_BITMASK_SLEEP_TYPE | ACPI_BITMASK_SLEEP_ENABLE);
            write_pm1_control(control | ((u32)a << ACPI_BITPOSITION_SLEEP_TYPE),
                              control | ((u32)b << ACPI_BITPOSITION_SLEEP_TYPE));
        }
    }
    execute_sleep_method("\\_BFS", sleep_state);
    execute_sleep_method("\\_SI._SST", 2);
    return AE_OK;
}

acpi_status acpi_leave_sleep_state(u8 sleep_state)
{
    execute_sleep_method("\\_WAK", sleep_state);
    acpi_write_bit_register(ACPI_BITREG_WAKE_STATUS, 1);
    acpi_enable();
    acpi_enable_all_runtime_gpes();
    // The button that woke the machine must not also turn it off.
    acpi_write_bit_register(ACPI_BITREG_POWER_BUTTON_STATUS, 1);
    acpi_write_bit_register(ACPI_BITREG_POWER_BUTTON_ENABLE, 1);
    execute_sleep_method("\\_SI._SST", 1);
    return AE_OK;
}

}  // extern "C"
