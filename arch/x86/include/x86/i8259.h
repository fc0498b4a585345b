#pragma once
// The two cascaded 8259A interrupt controllers of a PC, reached through the
// legacy_pic table (which a platform without them points at
// null_legacy_pic) and through the interrupt chip "XT-PIC".
#include <tovra/types.h>
#include <tovra/spinlock_types.h>

// Ports: command (and in-service/request register reads) and mask.
#define PIC_MASTER_CMD      0x20
#define PIC_MASTER_IMR      0x21
#define PIC_SLAVE_CMD       0xa0
#define PIC_SLAVE_IMR       0xa1
// The edge/level control registers of both controllers.
#define PIC_ELCR1           0x4d0
#define PIC_ELCR2           0x4d1

// The slave sits on this master input.
#define PIC_CASCADE_IR      2

// Operation command word 3: which register a read of the command port gives.
#define PIC_OCW3_READ_IRR   0x0a
#define PIC_OCW3_READ_ISR   0x0b
// Specific end-of-interrupt for input n: PIC_SPECIFIC_EOI + n.
#define PIC_SPECIFIC_EOI    0x60

struct irq_chip;
struct irq_data;

extern "C" {

// The legacy interrupt controller in use. Each entry is called with no
// lock held; the 8259 driver serialises on i8259A_lock itself.
struct legacy_pic {
    int nr_legacy_irqs;
    struct irq_chip *chip;
    void (*mask)(unsigned int irq);
    void (*unmask)(unsigned int irq);
    void (*mask_all)(void);
    void (*restore_mask)(void);
    void (*init)(int auto_eoi);
    int (*irq_pending)(unsigned int irq);
    void (*make_irq)(unsigned int irq);
};

extern struct legacy_pic *legacy_pic;
extern struct legacy_pic default_legacy_pic;
extern struct legacy_pic null_legacy_pic;

extern struct irq_chip i8259A_chip;
// Guards the controllers' ports and cached_irq_mask; taken with interrupts
// off.
extern raw_spinlock_t i8259A_lock;
// Bit n set: line n masked. Low byte the master's mask, high byte the slave's.
extern unsigned int cached_irq_mask;
extern int i8259A_auto_eoi;

void init_8259A(int auto_eoi);
void mask_8259A_irq(unsigned int irq);
void unmask_8259A_irq(unsigned int irq);
void mask_8259A(void);
void unmask_8259A(void);
int i8259A_irq_pending(unsigned int irq);
void make_8259A_irq(unsigned int irq);

void disable_8259A_irq(struct irq_data *data);
void enable_8259A_irq(struct irq_data *data);
void mask_and_ack_8259A(struct irq_data *data);

int i8259A_suspend(void);
void i8259A_resume(void);
void i8259A_shutdown(void);

// The platform's pre-vector hook: the legacy lines' chip and flow handler.
void init_ISA_irqs(void);

}

static inline unsigned char cached_master_mask(void) { return (unsigned char)cached_irq_mask; }
static inline unsigned char cached_slave_mask(void) { return (unsigned char)(cached_irq_mask >> 8); }
