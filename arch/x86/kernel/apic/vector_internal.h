#pragma once
// Private to the vector code and its tests.
#include <x86/hw_irq.h>
#include <tovra/pause_point.h>

struct irq_data;

extern "C" {
// Where the next vector search starts; guarded by vector_lock.
extern int current_vector;
extern int current_offset;
// Tests only: reached by __create_irqs once the vectors are taken.
extern pause_point_of<unsigned int> create_irqs_assigned_pause;
}

namespace vector_detail {

// The interrupt's record when its chip data is one (a legacy record, or a
// chip that acknowledges through ack_apic_edge or lapic_chip); else null.
struct irq_cfg *irq_cfg_of(struct irq_data *data);
struct irq_cfg *irq_cfg(unsigned int irq);

} // namespace vector_detail
