#pragma once
// The interpreter kit's hardware side: the fixed registers the FADT names,
// ACPI mode, the SCI with its fixed and general-purpose events, the sleep
// registers and the reset register.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>

#define AE_NO_HARDWARE_RESPONSE 0x0016

// FADT flags.
#define ACPI_FADT_WBINVD (1u << 0)
#define ACPI_FADT_POWER_BUTTON (1u << 4)  // the power button is a control-method device
#define ACPI_FADT_SLEEP_BUTTON (1u << 5)
#define ACPI_FADT_RESET_REGISTER (1u << 10)
#define ACPI_FADT_HW_REDUCED (1u << 20)

// Register ids of acpi_hw_register_read/write.
#define ACPI_REGISTER_PM1_STATUS 0x01
#define ACPI_REGISTER_PM1_ENABLE 0x02
#define ACPI_REGISTER_PM1_CONTROL 0x03
#define ACPI_REGISTER_PM2_CONTROL 0x04
#define ACPI_REGISTER_PM_TIMER 0x05
#define ACPI_REGISTER_SMI_COMMAND_BLOCK 0x07

// Bit registers of acpi_read_bit_register/acpi_write_bit_register.
#define ACPI_BITREG_TIMER_STATUS 0x00
#define ACPI_BITREG_BUS_MASTER_STATUS 0x01
#define ACPI_BITREG_GLOBAL_LOCK_STATUS 0x02
#define ACPI_BITREG_POWER_BUTTON_STATUS 0x03
#define ACPI_BITREG_SLEEP_BUTTON_STATUS 0x04
#define ACPI_BITREG_RT_CLOCK_STATUS 0x05
#define ACPI_BITREG_WAKE_STATUS 0x06
#define ACPI_BITREG_PCIEXP_WAKE_STATUS 0x07
#define ACPI_BITREG_TIMER_ENABLE 0x08
#define ACPI_BITREG_GLOBAL_LOCK_ENABLE 0x09
#define ACPI_BITREG_POWER_BUTTON_ENABLE 0x0A
#define ACPI_BITREG_SLEEP_BUTTON_ENABLE 0x0B
#define ACPI_BITREG_RT_CLOCK_ENABLE 0x0C
#define ACPI_BITREG_PCIEXP_WAKE_DISABLE 0x0D
#define ACPI_BITREG_SCI_ENABLE 0x0E
#define ACPI_BITREG_BUS_MASTER_RLD 0x0F
#define ACPI_BITREG_GLOBAL_LOCK_RELEASE 0x10
#define ACPI_BITREG_SLEEP_TYPE 0x11
#define ACPI_BITREG_SLEEP_ENABLE 0x12
#define ACPI_BITREG_ARB_DISABLE 0x13
#define ACPI_BITREG_MAX 0x13

// PM1 status bits; the enable register has the same layout.
#define ACPI_BITMASK_TIMER_STATUS 0x0001
#define ACPI_BITMASK_BUS_MASTER_STATUS 0x0010
#define ACPI_BITMASK_GLOBAL_LOCK_STATUS 0x0020
#define ACPI_BITMASK_POWER_BUTTON_STATUS 0x0100
#define ACPI_BITMASK_SLEEP_BUTTON_STATUS 0x0200
#define ACPI_BITMASK_RT_CLOCK_STATUS 0x0400
#define ACPI_BITMASK_PCIEXP_WAKE_STATUS 0x4000
#define ACPI_BITMASK_WAKE_STATUS 0x8000
#define ACPI_BITMASK_ALL_FIXED_STATUS                                               \
    (ACPI_BITMASK_TIMER_STATUS | ACPI_BITMASK_BUS_MASTER_STATUS |                   \
     ACPI_BITMASK_GLOBAL_LOCK_STATUS | ACPI_BITMASK_POWER_BUTTON_STATUS |           \
     ACPI_BITMASK_SLEEP_BUTTON_STATUS | ACPI_BITMASK_RT_CLOCK_STATUS |              \
     ACPI_BITMASK_WAKE_STATUS)
// PM1 control bits.
#define ACPI_BITMASK_SCI_ENABLE 0x0001
#define ACPI_BITMASK_SLEEP_TYPE 0x1C00
#define ACPI_BITMASK_SLEEP_ENABLE 0x2000
#define ACPI_BITPOSITION_SLEEP_TYPE 10

#define ACPI_SYS_MODE_ACPI 0x0001
#define ACPI_SYS_MODE_LEGACY 0x0002

#define ACPI_STATE_S1 1
#define ACPI_STATE_S3 3
#define ACPI_STATE_S4 4

// Fixed events, in the kit's order.
#define ACPI_EVENT_PMTIMER 0
#define ACPI_EVENT_GLOBAL 1
#define ACPI_EVENT_POWER_BUTTON 2
#define ACPI_EVENT_SLEEP_BUTTON 3
#define ACPI_EVENT_RTC 4
#define ACPI_EVENT_MAX 4
#define ACPI_NUM_FIXED_EVENTS (ACPI_EVENT_MAX + 1)

// Kinds of event for the global event handler.
#define ACPI_EVENT_TYPE_GPE 0
#define ACPI_EVENT_TYPE_FIXED 1

// Event status words.
#define ACPI_EVENT_FLAG_DISABLED 0x00
#define ACPI_EVENT_FLAG_ENABLED 0x01
#define ACPI_EVENT_FLAG_WAKE_ENABLED 0x02
#define ACPI_EVENT_FLAG_SET 0x04
#define ACPI_EVENT_FLAG_HAS_HANDLER 0x08

// Results of interrupt and GPE handlers.
#define ACPI_INTERRUPT_NOT_HANDLED 0x00
#define ACPI_INTERRUPT_HANDLED 0x01
#define ACPI_REENABLE_GPE 0x80000000

// GPE trigger types.
#define ACPI_GPE_ENABLE 0
#define ACPI_GPE_DISABLE 1
#define ACPI_GPE_EDGE_TRIGGERED 0x00
#define ACPI_GPE_LEVEL_TRIGGERED 0x01

#define ACPI_NOT_ISR 0x1
#define ACPI_ISR 0x0

extern "C" {

typedef u32 acpi_event_status;
typedef u32 (*acpi_event_handler)(void *context);
typedef u32 (*acpi_gpe_handler)(acpi_handle gpe_device, u32 gpe_number, void *context);
typedef void (*acpi_gbl_event_handler)(u32 event_type, acpi_handle device, u32 event_number,
                                       void *context);

// The FADT as the kit uses it: every register block also in its extended
// form, whatever the table's revision.
extern struct acpi_table_fadt acpi_gbl_FADT;
extern u8 acpi_gbl_reduced_hardware;
extern u32 acpi_current_gpe_count;
acpi_status acpi_tb_create_local_fadt(struct acpi_table_header *table, u32 length);

// Registers.
acpi_status acpi_read(u64 *value, struct acpi_generic_address *reg);
acpi_status acpi_write(u64 value, struct acpi_generic_address *reg);
acpi_status acpi_hw_register_read(u32 register_id, u32 *value);
acpi_status acpi_hw_register_write(u32 register_id, u32 value);
acpi_status acpi_read_bit_register(u32 register_id, u32 *value);
acpi_status acpi_write_bit_register(u32 register_id, u32 value);
acpi_status acpi_hw_clear_acpi_status(void);
u32 acpi_hw_get_mode(void);
acpi_status acpi_enable(void);
acpi_status acpi_disable(void);
acpi_status acpi_reset(void);

// Sleep states.
acpi_status acpi_enter_sleep_state_prep(u8 sleep_state);
acpi_status acpi_enter_sleep_state(u8 sleep_state);
acpi_status acpi_leave_sleep_state_prep(u8 sleep_state);
acpi_status acpi_leave_sleep_state(u8 sleep_state);

// Events: the SCI, fixed events and the global event handler.
acpi_status acpi_ev_initialize_events(void);
acpi_status acpi_ev_install_xrupt_handlers(void);
u32 acpi_ev_sci_xrupt_handler(void *context);
acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context);
acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler);
acpi_status acpi_enable_event(u32 event, u32 flags);
acpi_status acpi_disable_event(u32 event, u32 flags);
acpi_status acpi_clear_event(u32 event);
acpi_status acpi_get_event_status(u32 event, acpi_event_status *event_status);
acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context);

// General-purpose events of the FADT's blocks (gpe_device NULL).
acpi_status acpi_install_gpe_handler(acpi_handle gpe_device, u32 gpe_number, u32 type,
                                     acpi_gpe_handler address, void *context);
acpi_status acpi_remove_gpe_handler(acpi_handle gpe_device, u32 gpe_number,
                                    acpi_gpe_handler address);
acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_get_gpe_status(acpi_handle gpe_device, u32 gpe_number,
                                acpi_event_status *event_status);
acpi_status acpi_get_gpe_device(u32 index, acpi_handle *gpe_device);
acpi_status acpi_setup_gpe_for_wake(acpi_handle wake_device, acpi_handle gpe_device, u32 gpe_number);
// Whether a wake-up GPE is armed for system sleep (ACPI_GPE_ENABLE or
// ACPI_GPE_DISABLE); AE_TYPE for a GPE not set up for wake-up.
acpi_status acpi_set_gpe_wake_mask(acpi_handle gpe_device, u32 gpe_number, u8 action);
acpi_status acpi_update_all_gpes(void);

// The FACS global lock: timeout in milliseconds (ACPI_WAIT_FOREVER: none);
// AE_TIME when it stayed taken. The handle releases it.
acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle);
acpi_status acpi_release_global_lock(u32 handle);
acpi_status acpi_disable_all_gpes(void);
acpi_status acpi_enable_all_runtime_gpes(void);
acpi_status acpi_enable_all_wakeup_gpes(void);

// Operating-system services the SCI path uses.
acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler handler, void *context);
acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler handler);
extern u32 acpi_irq_handled;
extern u32 acpi_irq_not_handled;

}  // extern "C"
