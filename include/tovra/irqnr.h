#pragma once
// The interrupt number space: numbers are the kernel's own, independent of
// hardware vectors.
#include <tovra/types.h>

// Numbers below nr_irqs at start-up; the space grows on demand up to
// IRQ_BITMAP_BITS.
#define NR_IRQS         2304
#define IRQ_BITMAP_BITS (NR_IRQS + 8196)

extern "C" {
// One above the highest number in use; never shrinks.
extern int nr_irqs;

// The next allocated number at or above offset, or nr_irqs when none.
unsigned int irq_get_next_irq(unsigned int offset);
}

// Every allocated number, ascending. Numbers freed meanwhile may still be
// visited: callers look the descriptor up and skip a missing one.
#define for_each_active_irq(irq) \
    for (irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1))
