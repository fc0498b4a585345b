#pragma once
// The battery-backed CMOS clock (index port 0x70, data port 0x71) and the
// short delay that slow legacy ports want between accesses.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/smp.h>
#include <tovra/atomic.h>
#include <x86/processor.h>

#define RTC_PORT(x)       (0x70 + (x))
#define RTC_IRQ           8
#define RTC_SECONDS       0x00
#define RTC_SECONDS_ALARM 0x01
#define RTC_MINUTES       0x02
#define RTC_MINUTES_ALARM 0x03
#define RTC_HOURS         0x04
#define RTC_HOURS_ALARM   0x05
#define RTC_DAY_OF_MONTH  0x07
#define RTC_MONTH         0x08
#define RTC_YEAR          0x09
#define RTC_REG_A         0x0A
#define RTC_REG_B         0x0B
#define RTC_REG_C         0x0C   // interrupt flags, cleared by reading
#define RTC_REG_D         0x0D
#define RTC_INTR_FLAGS    RTC_REG_C
#define RTC_VALID         RTC_REG_D
#define RTC_UIP           0x80   // register A: an update is in progress
#define RTC_DIV_RESET2    0x70   // register A: divider held in reset
#define RTC_REF_CLCK_32KHZ 0x20  // register A: 32.768 kHz time base
#define RTC_RATE_1024HZ   0x06   // register A: periodic rate 1024 Hz
#define RTC_SET           0x80   // register B: updates halted
#define RTC_PIE           0x40   // register B: periodic interrupt enable
#define RTC_AIE           0x20   // register B: alarm interrupt enable
#define RTC_UIE           0x10   // register B: update interrupt enable
#define RTC_24H           0x02   // register B: 24-hour mode
#define RTC_DST_EN        0x01   // register B: daylight saving
#define RTC_VRT           0x80   // register D: RAM and time valid
#define RTC_DM_BINARY     0x04   // register B: values binary, not BCD

// The FADT's fields on the CMOS clock; all clear without ACPI.
struct cmos_fadt {
    unsigned char day_alarm;    // register numbers, 0 when absent
    unsigned char month_alarm;
    unsigned char century;
    bool no_cmos_rtc;           // the boot flags say there is no CMOS clock
    bool s4_rtc_wake;           // the clock can wake the machine from S4
};

extern "C" {
// Held across every multi-register sequence on the clock.
extern spinlock_t rtc_lock;
// Serialises one index write and its data access, against NMIs too:
// 0 when free, else ((cpu + 1) << 8) | index.
extern unsigned long cmos_lock;

void cmos_read_fadt(struct cmos_fadt *f);
// For tests that drive IRQ 8 themselves: the CMOS driver lets go of its
// interrupt (true) and takes it back (false).
void cmos_rtc_irq_aside(bool aside);
unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);
// Seconds since the epoch, as the clock reads.
unsigned long mach_get_cmos_time(void);
// 0, or -EINVAL for a time the clock cannot hold (2070 on).
int mach_set_rtc_mmss(unsigned long nowtime);

// 0: write port 0x80, 1: write port 0xed, 2: wait 2 us, 3: nothing.
extern int io_delay_type;
extern int io_delay_override;
void native_io_delay(void);
void io_delay_init(void);
int io_delay_param(char *s);
}

// The index protocol behind the accessors, also for NMI code. Interrupts
// are off around each pair.
static inline void lock_cmos(unsigned char addr)
{
    const unsigned long mine = ((unsigned long)(smp_processor_id() + 1) << 8) | addr;
    for (;;) {
        while (READ_ONCE(cmos_lock))
            cpu_relax();
        if (cmpxchg(&cmos_lock, 0ul, mine) == 0)
            return;
    }
}

static inline void unlock_cmos(void)
{
    smp_store_release(&cmos_lock, 0ul);
}

// Whether this CPU holds cmos_lock: an NMI that came in between its index
// write and its data access.
static inline bool do_i_have_lock_cmos(void)
{
    return (READ_ONCE(cmos_lock) >> 8) == (unsigned long)smp_processor_id() + 1;
}

#define CMOS_READ(addr)       rtc_cmos_read(addr)
#define CMOS_WRITE(val, addr) rtc_cmos_write(val, addr)
