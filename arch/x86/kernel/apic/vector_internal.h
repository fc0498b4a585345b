#pragma once
// Private to the vector code and its tests.
#include <x86/hw_irq.h>

struct irq_data;

namespace vector_detail {

// Where the next vector search starts; guarded by vector_lock.
struct search_cursor {
    int vector;
    int offset;
};
extern struct search_cursor cursor;

// The interrupt's record when its chip data is one (a legacy record, or a
// chip that acknowledges through ack_apic_edge or lapic_chip); else null.
struct irq_cfg *irq_cfg_of(struct irq_data *data);
struct irq_cfg *irq_cfg(unsigned int irq);

} // namespace vector_detail
