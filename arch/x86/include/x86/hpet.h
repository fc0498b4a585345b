#pragma once
// The high precision event timer: a memory-mapped up-counter with several
// comparator channels. It serves as a clock source, as the global tick
// device through the legacy route (channel 0 on IRQ 0, channel 1 on IRQ 8),
// as per-CPU one-shot devices on message-signalled channels, and as the
// CMOS clock's interrupt source for the RTC driver.
#include <tovra/types.h>
#include <tovra/hpet.h>
#include <tovra/clockchips.h>
#include <tovra/irqreturn.h>
#include <uapi/tovra/rtc.h>

// Registers: offsets into the 1 KiB block, all accessed as 32-bit words.
#define HPET_MMAP_SIZE          1024
#define HPET_ID                 0x000
#define HPET_PERIOD             0x004
#define HPET_CFG                0x010
#define HPET_STATUS             0x020
#define HPET_COUNTER            0x0f0
#define HPET_Tn_CFG(n)          (0x100 + 0x20 * (n))
#define HPET_Tn_CMP(n)          (0x108 + 0x20 * (n))
#define HPET_Tn_ROUTE(n)        (0x110 + 0x20 * (n))
#define HPET_T0_CFG             HPET_Tn_CFG(0)
#define HPET_T0_CMP             HPET_Tn_CMP(0)
#define HPET_T1_CFG             HPET_Tn_CFG(1)
#define HPET_T1_CMP             HPET_Tn_CMP(1)

// ID: the number of the last channel and the legacy-route capability.
#define HPET_ID_NUMBER          0x00001f00
#define HPET_ID_NUMBER_SHIFT    8
#define HPET_ID_LEGSUP          0x00008000

// CFG.
#define HPET_CFG_ENABLE         0x001
#define HPET_CFG_LEGACY         0x002

// Tn_CFG.
#define HPET_TN_LEVEL           0x0002
#define HPET_TN_ENABLE          0x0004
#define HPET_TN_PERIODIC        0x0008
#define HPET_TN_PERIODIC_CAP    0x0010
#define HPET_TN_64BIT_CAP       0x0020
#define HPET_TN_SETVAL          0x0040
#define HPET_TN_32BIT           0x0100
#define HPET_TN_ROUTE           0x3e00
#define HPET_TN_ROUTE_SHIFT     9
#define HPET_TN_FSB             0x4000
#define HPET_TN_FSB_CAP         0x8000
// Tn_CFG bits start-up does not know: set by firmware, they are reported.
#define HPET_TN_CFG_UNKNOWN     0xffff00c1u

#define FSEC_PER_SEC            1000000000000000ULL

// Comparator programming: the smallest delta the devices accept, the
// largest, and the lead below which a written comparator may already have
// passed.
#define HPET_MIN_CYCLES         128
#define HPET_MIN_PROG_DELTA     (HPET_MIN_CYCLES + (HPET_MIN_CYCLES >> 1))
#define HPET_MAX_PROG_DELTA     0x7fffffffUL

// Flag bits of struct hpet_dev.
#define HPET_DEV_USED_BIT       2
#define HPET_DEV_USED           (1u << HPET_DEV_USED_BIT)
#define HPET_DEV_VALID          0x8
#define HPET_DEV_FSB_CAP        0x1000
#define HPET_DEV_PERI_CAP       0x2000

// The CMOS clock's interrupt-enable and -flag bits the emulation serves
// (RTC_UF, RTC_AF, RTC_PF, RTC_IRQF).
#define RTC_IRQMASK             (RTC_PF | RTC_AF | RTC_UF)
// 64 interrupts a second when the periodic rate asks for no more.
#define DEFAULT_RTC_INT_FREQ    64
#define DEFAULT_RTC_SHIFT       6

#ifndef __ASSEMBLER__
#include <tovra/percpu-defs.h>
struct irq_data;
struct msi_msg;
struct clocksource;

// One comparator channel used as a per-CPU clock-event device.
struct hpet_dev {
    struct clock_event_device evt;
    unsigned int num;           // channel number
    int cpu;                    // owner CPU
    unsigned int irq;
    unsigned long flags;        // HPET_DEV_*; USED taken atomically
    char name[10];              // "hpet%d"
};

typedef irqreturn_t (*rtc_irq_handler)(int interrupt, void *cookie);

extern "C" {
// Physical base from the ACPI table (or a chipset quirk); 0 = none usable.
extern unsigned long hpet_address;
// The table's sequence number: the block's id for MSI messages.
extern u8 hpet_blockid;
// Set by a chipset quirk that found a disabled HPET and switched it on.
extern unsigned long force_hpet_address;
// "nohpet" / "hpet=disable".
extern int boot_hpet_disable;
// "hpet=force": hand the channels to the character device even without
// firmware description.
extern int hpet_force_user;
// "hpet=verbose": dump the registers at start-up and mode changes.
extern bool hpet_verbose;
// Set by a quirk: the per-CPU MSI channels are unusable.
extern bool hpet_msi_disable;
// The uncached mapping of the register block; null when disabled.
extern void __iomem *hpet_virt_address;
// Counter frequency in Hz.
extern unsigned long hpet_freq;
// Channel 0 (and 1) drive IRQ 0 (and 8) instead of the PIT (and RTC).
extern int hpet_legacy_int_enabled;

extern struct clocksource clocksource_hpet;
// The per-CPU message-signalled channels: the lookup's table and each
// CPU's own channel (null when it has none).
extern struct hpet_dev *hpet_devs;
extern unsigned int hpet_num_timers;
extern struct clock_event_device hpet_clockevent;

// Start-up from the timer set-up; 1 when the HPET became the global tick
// device. On failure hpet_address is 0 and the PIT takes the tick.
int hpet_enable(void);
// File-system-level start-up call: the MSI channels and the character
// device's share.
int hpet_late_init(void);
// Nonzero when the HPET is usable and its legacy route is on.
int is_hpet_enabled(void);
// Restores the firmware's configuration (shutdown and crash paths).
void hpet_disable(void);
// Restarts the counter from 0.
void hpet_restart_counter(void);

// Raw register access; the caller knows the HPET is mapped.
static inline u32 hpet_readl(unsigned int a)
{
    return *(volatile u32 *)((char *)hpet_virt_address + a);
}
static inline void hpet_writel(u32 d, unsigned int a)
{
    *(volatile u32 *)((char *)hpet_virt_address + a) = d;
}

// The CMOS clock's interrupt emulated on channel 1. Each does nothing and
// returns 0 unless the HPET is enabled; else 1 where it returns a value.
// hpet_register_irq_handler: 0, -ENODEV without HPET, -EBUSY when taken.
int hpet_register_irq_handler(rtc_irq_handler handler);
void hpet_unregister_irq_handler(rtc_irq_handler handler);
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
int hpet_set_periodic_freq(unsigned long freq);
int hpet_rtc_dropped_irq(void);
int hpet_rtc_timer_init(void);
irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id);

// MSI glue for the "HPET_MSI" interrupt chip.
void hpet_msi_unmask(struct irq_data *data);
void hpet_msi_mask(struct irq_data *data);
void hpet_msi_write(struct hpet_dev *hdev, struct msi_msg *msg);
void hpet_msi_read(struct hpet_dev *hdev, struct msi_msg *msg);
int hpet_setup_msi_irq(unsigned int irq);
DECLARE_PER_CPU(struct hpet_dev *, cpu_hpet_dev);
}
#endif
