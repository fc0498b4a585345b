// The kit's fixed hardware: the FADT's register blocks in their extended
// form, the PM1 registers and their bit fields, ACPI mode and the reset
// register.
#include <acpi/acpi.h>
#include <acpi/achware.h>
#include <tovra/delay.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include "hw_internal.h"

extern "C" {

struct acpi_table_fadt acpi_gbl_FADT;
u8 acpi_gbl_reduced_hardware;

}  // extern "C"

namespace acpi_hw {

// Guards read-modify-write cycles of the PM1 registers; taken in the SCI
// path as well, so interrupts stay off while it is held.
DEFINE_RAW_SPINLOCK(hardware_lock);

// The PM1 event blocks hold the status register in their first half and
// the enable register in the second.
struct acpi_generic_address xpm1a_status, xpm1a_enable, xpm1b_status, xpm1b_enable;

}  // namespace acpi_hw

using namespace acpi_hw;

namespace {

// PM1 control bits that a write keeps as they are.
constexpr u32 PM1_CONTROL_PRESERVED_BITS = 0x0201;
constexpr u32 PM1_CONTROL_WRITEONLY_BITS = ACPI_BITMASK_SLEEP_ENABLE | 0x0004;

struct bit_register_info {
    u8 parent_register;
    u8 bit_position;
    u16 access_bit_mask;
};

// Indexed by the ACPI_BITREG_ ids.
constexpr bit_register_info bit_registers[ACPI_BITREG_MAX + 1] = {
    { ACPI_REGISTER_PM1_STATUS, 0, 0x0001 },   // timer status
    { ACPI_REGISTER_PM1_STATUS, 4, 0x0010 },   // bus master status
    { ACPI_REGISTER_PM1_STATUS, 5, 0x0020 },   // global lock status
    { ACPI_REGISTER_PM1_STATUS, 8, 0x0100 },   // power button status
    { ACPI_REGISTER_PM1_STATUS, 9, 0x0200 },   // sleep button status
    { ACPI_REGISTER_PM1_STATUS, 10, 0x0400 },  // real-time clock status
    { ACPI_REGISTER_PM1_STATUS, 15, 0x8000 },  // wake status
    { ACPI_REGISTER_PM1_STATUS, 14, 0x4000 },  // PCI Express wake status
    { ACPI_REGISTER_PM1_ENABLE, 0, 0x0001 },   // timer enable
    { ACPI_REGISTER_PM1_ENABLE, 5, 0x0020 },   // global lock enable
    { ACPI_REGISTER_PM1_ENABLE, 8, 0x0100 },   // power button enable
    { ACPI_REGISTER_PM1_ENABLE, 9, 0x0200 },   // sleep button enable
    { ACPI_REGISTER_PM1_ENABLE, 10, 0x0400 },  // real-time clock enable
    { ACPI_REGISTER_PM1_ENABLE, 14, 0x4000 },  // PCI Express wake disable
    { ACPI_REGISTER_PM1_CONTROL, 0, 0x0001 },  // SCI enable
    { ACPI_REGISTER_PM1_CONTROL, 1, 0x0002 },  // bus master reload
    { ACPI_REGISTER_PM1_CONTROL, 2, 0x0004 },  // global lock release
    { ACPI_REGISTER_PM1_CONTROL, 10, 0x1C00 }, // sleep type
    { ACPI_REGISTER_PM1_CONTROL, 13, 0x2000 }, // sleep enable
    { ACPI_REGISTER_PM2_CONTROL, 0, 0x0001 },  // arbiter disable
};
static_assert(sizeof(bit_registers) / sizeof(bit_registers[0]) == ACPI_BITREG_MAX + 1);

// A register this kit can reach: 8, 16 or 32 bits in I/O space. Fixed
// registers in memory space are left out: no machine of this kernel's has
// them.
acpi_status check_register(const struct acpi_generic_address *reg)
{
    if (!reg)
        return AE_BAD_PARAMETER;
    if (!reg->address)
        return AE_BAD_ADDRESS;
    if (reg->bit_width != 8 && reg->bit_width != 16 && reg->bit_width != 32)
        return AE_SUPPORT;
    if (reg->space_id != ACPI_ADR_SPACE_SYSTEM_IO || reg->address > 0xffff)
        return AE_SUPPORT;
    return AE_OK;
}

// A legacy block as an I/O register of `length` bytes, unless the extended
// form is already given.
void convert_block(struct acpi_generic_address &x, u32 legacy, u8 length)
{
    if (x.address || !legacy || !length)
        return;
    x.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
    x.bit_width = (u8)(length * 8);
    x.bit_offset = 0;
    x.access_width = 0;
    x.address = legacy;
}

// One half of a PM1 event block.
void split_block(const struct acpi_generic_address &block, u8 length,
                 struct acpi_generic_address &status, struct acpi_generic_address &enable)
{
    memset(&status, 0, sizeof(status));
    memset(&enable, 0, sizeof(enable));
    if (!block.address)
        return;
    status = block;
    status.bit_width = (u8)(length * 4);
    enable = status;
    enable.address = block.address + length / 2;
}

acpi_status read_register_pair(const struct acpi_generic_address &a,
                               const struct acpi_generic_address &b, u32 *value)
{
    u64 va = 0, vb = 0;
    acpi_status st = acpi_read(&va, const_cast<struct acpi_generic_address *>(&a));
    if (ACPI_FAILURE(st))
        return st;
    if (b.address) {
        st = acpi_read(&vb, const_cast<struct acpi_generic_address *>(&b));
        if (ACPI_FAILURE(st))
            return st;
    }
    *value = (u32)(va | vb);
    return AE_OK;
}

acpi_status write_register_pair(const struct acpi_generic_address &a,
                                const struct acpi_generic_address &b, u32 value)
{
    acpi_status st = acpi_write(value, const_cast<struct acpi_generic_address *>(&a));
    if (ACPI_FAILURE(st) || !b.address)
        return st;
    return acpi_write(value, const_cast<struct acpi_generic_address *>(&b));
}

}  // namespace

extern "C" {

acpi_status acpi_tb_create_local_fadt(struct acpi_table_header *table, u32 length)
{
    if (!table || length < sizeof(struct acpi_table_header))
        return AE_BAD_PARAMETER;
    // Older revisions are shorter: what the table lacks reads as zero.
    memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
    memcpy(&acpi_gbl_FADT, table, length < sizeof(acpi_gbl_FADT) ? length : sizeof(acpi_gbl_FADT));
    struct acpi_table_fadt &f = acpi_gbl_FADT;
    // The extended blocks count only from the revision that has them.
    if (f.header.revision < 3 || length < sizeof(acpi_gbl_FADT)) {
        memset(&f.xpm1a_event_block, 0,
               sizeof(f) - __builtin_offsetof(struct acpi_table_fadt, xpm1a_event_block));
    }
    convert_block(f.xpm1a_event_block, f.pm1a_event_block, f.pm1_event_length);
    convert_block(f.xpm1b_event_block, f.pm1b_event_block, f.pm1_event_length);
    convert_block(f.xpm1a_control_block, f.pm1a_control_block, f.pm1_control_length);
    convert_block(f.xpm1b_control_block, f.pm1b_control_block, f.pm1_control_length);
    convert_block(f.xpm2_control_block, f.pm2_control_block, f.pm2_control_length);
    convert_block(f.xpm_timer_block, f.pm_timer_block, f.pm_timer_length);
    convert_block(f.xgpe0_block, f.gpe0_block, f.gpe0_block_length);
    convert_block(f.xgpe1_block, f.gpe1_block, f.gpe1_block_length);
    acpi_gbl_reduced_hardware = (f.flags & ACPI_FADT_HW_REDUCED) ? 1 : 0;

    // A PM1 event block holds two registers of at least 16 bits each; a
    // control block at least one. Anything smaller is unusable.
    if (f.xpm1a_event_block.address && f.pm1_event_length < 4) {
        pr_warn("ACPI: PM1 event block of %u bytes is too short\n", f.pm1_event_length);
        f.xpm1a_event_block.address = 0;
        f.xpm1b_event_block.address = 0;
    }
    if (f.xpm1a_control_block.address && f.pm1_control_length < 2) {
        pr_warn("ACPI: PM1 control block of %u bytes is too short\n", f.pm1_control_length);
        f.xpm1a_control_block.address = 0;
        f.xpm1b_control_block.address = 0;
    }
    split_block(f.xpm1a_event_block, f.pm1_event_length, xpm1a_status, xpm1a_enable);
    split_block(f.xpm1b_event_block, f.pm1_event_length, xpm1b_status, xpm1b_enable);
    return AE_OK;
}

acpi_status acpi_read(u64 *value, struct acpi_generic_address *reg)
{
    if (!value)
        return AE_BAD_PARAMETER;
    *value = 0;
    acpi_status st = check_register(reg);
    if (ACPI_FAILURE(st))
        return st;
    u32 v = 0;
    acpi_os_read_port((unsigned long)reg->address, &v, reg->bit_width);
    *value = v;
    return AE_OK;
}

acpi_status acpi_write(u64 value, struct acpi_generic_address *reg)
{
    acpi_status st = check_register(reg);
    if (ACPI_FAILURE(st))
        return st;
    return acpi_os_write_port((unsigned long)reg->address, (u32)value, reg->bit_width);
}

acpi_status acpi_hw_register_read(u32 register_id, u32 *value)
{
    if (!value)
        return AE_BAD_PARAMETER;
    *value = 0;
    const struct acpi_table_fadt &f = acpi_gbl_FADT;
    u64 v = 0;
    acpi_status st;
    switch (register_id) {
    case ACPI_REGISTER_PM1_STATUS:
        return read_register_pair(xpm1a_status, xpm1b_status, value);
    case ACPI_REGISTER_PM1_ENABLE:
        return read_register_pair(xpm1a_enable, xpm1b_enable, value);
    case ACPI_REGISTER_PM1_CONTROL:
        st = read_register_pair(f.xpm1a_control_block, f.xpm1b_control_block, value);
        if (ACPI_SUCCESS(st))
            *value &= ~PM1_CONTROL_WRITEONLY_BITS;
        return st;
    case ACPI_REGISTER_PM2_CONTROL:
        st = acpi_read(&v, const_cast<struct acpi_generic_address *>(&f.xpm2_control_block));
        break;
    case ACPI_REGISTER_PM_TIMER:
        st = acpi_read(&v, const_cast<struct acpi_generic_address *>(&f.xpm_timer_block));
        break;
    case ACPI_REGISTER_SMI_COMMAND_BLOCK:
        if (!f.smi_command)
            return AE_BAD_ADDRESS;
        return acpi_os_read_port(f.smi_command, value, 8);
    default:
        return AE_BAD_PARAMETER;
    }
    *value = (u32)v;
    return st;
}

acpi_status acpi_hw_register_write(u32 register_id, u32 value)
{
    const struct acpi_table_fadt &f = acpi_gbl_FADT;
    switch (register_id) {
    case ACPI_REGISTER_PM1_STATUS:
        // Status bits clear when written as 1: never write back what was read.
        return write_register_pair(xpm1a_status, xpm1b_status,
                                   value & ACPI_BITMASK_ALL_FIXED_STATUS);
    case ACPI_REGISTER_PM1_ENABLE:
        return write_register_pair(xpm1a_enable, xpm1b_enable, value);
    case ACPI_REGISTER_PM1_CONTROL: {
        u32 old = 0;
        acpi_status st = read_register_pair(f.xpm1a_control_block, f.xpm1b_control_block, &old);
        if (ACPI_FAILURE(st))
            return st;
        value = (value & ~PM1_CONTROL_PRESERVED_BITS) | (old & PM1_CONTROL_PRESERVED_BITS);
        return write_register_pair(f.xpm1a_control_block, f.xpm1b_control_block, value);
    }
    case ACPI_REGISTER_PM2_CONTROL:
        return acpi_write(value, const_cast<struct acpi_generic_address *>(&f.xpm2_control_block));
    case ACPI_REGISTER_PM_TIMER:
        return acpi_write(value, const_cast<struct acpi_generic_address *>(&f.xpm_timer_block));
    case ACPI_REGISTER_SMI_COMMAND_BLOCK:
        if (!f.smi_command)
            return AE_BAD_ADDRESS;
        return acpi_os_write_port(f.smi_command, value, 8);
    default:
        return AE_BAD_PARAMETER;
    }
}

acpi_status acpi_read_bit_register(u32 register_id, u32 *value)
{
    if (register_id > ACPI_BITREG_MAX || !value)
        return AE_BAD_PARAMETER;
    const bit_register_info &info = bit_registers[register_id];
    u32 parent = info.parent_register;
    u32 raw = 0;
    acpi_status st = acpi_hw_register_read(parent, &raw);
    if (ACPI_FAILURE(st))
        return st;
    *value = (raw & info.access_bit_mask) >> info.bit_position;
    return AE_OK;
}

acpi_status acpi_write_bit_register(u32 register_id, u32 value)
{
    if (register_id > ACPI_BITREG_MAX)
        return AE_BAD_PARAMETER;
    const bit_register_info &info = bit_registers[register_id];
    u32 parent = info.parent_register;
    u32 field = (value << info.bit_position) & info.access_bit_mask;
    raw_spin_guard_irqsave g(&hardware_lock);
    if (parent == ACPI_REGISTER_PM1_STATUS) {
        // Only the one status bit is written: a 1 clears it, a 0 nothing.
        return field ? acpi_hw_register_write(parent, field) : AE_OK;
    }
    u32 raw = 0;
    acpi_status st = acpi_hw_register_read(parent, &raw);
    if (ACPI_FAILURE(st))
        return st;
    raw = (raw & ~(u32)info.access_bit_mask) | field;
    return acpi_hw_register_write(parent, raw);
}

acpi_status acpi_hw_clear_acpi_status(void)
{
    acpi_status st;
    {
        raw_spin_guard_irqsave g(&hardware_lock);
        st = acpi_hw_register_write(ACPI_REGISTER_PM1_STATUS, ACPI_BITMASK_ALL_FIXED_STATUS);
    }
    if (ACPI_FAILURE(st))
        return st;
    return acpi_hw_clear_gpe_status();
}

u32 acpi_hw_get_mode(void)
{
    // Without an SMI command port the machine is always in ACPI mode.
    if (acpi_gbl_reduced_hardware || !acpi_gbl_FADT.smi_command)
        return ACPI_SYS_MODE_ACPI;
    u32 sci = 0;
    if (ACPI_FAILURE(acpi_read_bit_register(ACPI_BITREG_SCI_ENABLE, &sci)))
        return ACPI_SYS_MODE_LEGACY;
    return sci ? ACPI_SYS_MODE_ACPI : ACPI_SYS_MODE_LEGACY;
}

namespace {

acpi_status hw_set_mode(u32 mode)
{
    const struct acpi_table_fadt &f = acpi_gbl_FADT;
    if (acpi_gbl_reduced_hardware)
        return AE_OK;
    if (!f.smi_command)
        return AE_NO_HARDWARE_RESPONSE;
    // Both values zero: the firmware offers no switch at all.
    if (!f.acpi_enable && !f.acpi_disable)
        return AE_NO_HARDWARE_RESPONSE;
    u8 cmd = mode == ACPI_SYS_MODE_ACPI ? f.acpi_enable : f.acpi_disable;
    acpi_status st = acpi_hw_register_write(ACPI_REGISTER_SMI_COMMAND_BLOCK, cmd);
    if (ACPI_FAILURE(st))
        return st;
    // The firmware may take its time: up to three seconds.
    for (int i = 0; i < 3000; i++) {
        if (acpi_hw_get_mode() == mode)
            return AE_OK;
        mdelay(1);
    }
    return AE_NO_HARDWARE_RESPONSE;
}

}  // namespace

acpi_status acpi_enable(void)
{
    if (!acpi_gbl_FADT.header.length)
        return AE_NO_ACPI_TABLES;
    if (acpi_hw_get_mode() == ACPI_SYS_MODE_ACPI)
        return AE_OK;
    acpi_status st = hw_set_mode(ACPI_SYS_MODE_ACPI);
    if (ACPI_FAILURE(st)) {
        pr_err("ACPI: Could not transition to ACPI mode\n");
        return st;
    }
    pr_info("ACPI: Transitioned to ACPI mode\n");
    return AE_OK;
}

acpi_status acpi_disable(void)
{
    if (acpi_gbl_reduced_hardware || acpi_hw_get_mode() == ACPI_SYS_MODE_LEGACY)
        return AE_OK;
    acpi_status st = hw_set_mode(ACPI_SYS_MODE_LEGACY);
    if (ACPI_FAILURE(st))
        pr_err("ACPI: Could not exit ACPI mode to legacy mode\n");
    return st;
}

acpi_status acpi_reset(void)
{
    struct acpi_generic_address reg = acpi_gbl_FADT.reset_register;
    if (!(acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER) || !reg.address)
        return AE_NOT_EXIST;
    // The width the firmware gives is not trusted: the value is one byte.
    reg.bit_width = 8;
    if (reg.space_id == ACPI_ADR_SPACE_SYSTEM_IO)
        return acpi_os_write_port((unsigned long)reg.address, acpi_gbl_FADT.reset_value, 8);
    return acpi_write(acpi_gbl_FADT.reset_value, &reg);
}

}  // extern "C"
