#pragma once
// What an interrupt handler tells the core about one interrupt.

enum irqreturn {
    IRQ_NONE        = 0,        // not from this device
    IRQ_HANDLED     = 1 << 0,
    IRQ_WAKE_THREAD = 1 << 1,   // wake the action's handler thread
};
typedef enum irqreturn irqreturn_t;

#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)
