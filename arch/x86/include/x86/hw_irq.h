#pragma once
// Interrupt vectors and their entry.
extern "C" void init_IRQ(void);
