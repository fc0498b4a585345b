#pragma once
// For the suites that program an IO-APIC pin of their own.

// Puts a pin a case programmed (for interrupt irq) back as start-up left an
// unused one: cleared and masked, not marked programmed, its vector, pin
// list, chip data and descriptor freed.
void ioapic_ktest_give_back(int apic, int pin, unsigned int irq);
