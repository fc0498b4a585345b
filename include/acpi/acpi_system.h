#pragma once
// The kernel's side of the ACPI system: start-up, /sys/firmware/acpi,
// system sleep states, power-off and the reset register.
#include <acpi/achware.h>

// More options of acpi_enable_subsystem.
#define ACPI_NO_HARDWARE_INIT 0x02
#define ACPI_NO_EVENT_INIT 0x04
#define ACPI_NO_HANDLER_INIT 0x08

struct kobject;
struct notifier_block;

extern "C" {

// Start-up.
void acpi_early_init(void);
acpi_status acpi_enable_subsystem(u32 flags);
acpi_status acpi_tb_parse_fadt(void);
extern struct kobject *acpi_kobj;

// /sys/firmware/acpi.
int acpi_sysfs_init(void);
void acpi_irq_stats_init(void);
extern u32 acpi_gpe_count;

// System sleep states.
extern bool sleep_states[ACPI_S_STATE_COUNT];
extern u32 acpi_target_sleep_state;
extern bool nvs_nosave, nvs_nosave_s3, old_suspend_ordering, nosigcheck;
extern u32 s4_hardware_signature;
extern bool pwr_btn_event_pending;
int acpi_sleep_init(void);
u32 acpi_target_system_state(void);
bool acpi_sleep_state_supported(u8 sleep_state);
void acpi_sleep_tts_switch(u32 acpi_state);
int acpi_sleep_prepare(u32 acpi_state);
bool acpi_suspend_state_valid(int pm_state);
int acpi_suspend_begin(int pm_state);
int acpi_suspend_begin_old(int pm_state);
int acpi_pm_prepare(void);
int acpi_pm_pre_suspend(void);
void acpi_pm_freeze(void);
void acpi_pm_thaw(void);
void acpi_pm_finish(void);
int acpi_suspend_enter(int pm_state);
int acpi_suspend(u32 acpi_state);
int acpi_hibernation_begin(void);
int acpi_hibernation_begin_old(void);
int acpi_hibernation_enter(void);
void acpi_hibernation_leave(void);
void acpi_pm_end(void);
void acpi_power_off_prepare(void);
void acpi_power_off(void);
void acpi_nvs_nosave(void);
void acpi_nvs_nosave_s3(void);
void acpi_old_suspend_ordering(void);
void acpi_no_s4_hw_signature(void);
// Resets through the FADT's reset register; returns only when it cannot.
void acpi_reboot(void);

}  // extern "C"

// The fixed power button's driver (its press: the orderly power-off),
// registered by start-up after the scan made the button's object.
struct acpi_driver;
extern struct acpi_driver acpi_button_driver;
int acpi_button_init(void);
