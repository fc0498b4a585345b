#pragma once
// Host tests only: a recording stand-in for the event-channel layer under
// the x86 Xen files: the IRQs bound to VIRQs and IPIs (each bind answered
// by the test's script, or given a fresh IRQ), unbinds, and IPIs sent.
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <tovra/interrupt.h>
#include <tovra/xen/events.h>

struct xen_evtchn_binding {
    bool ipi;                   // else a VIRQ
    unsigned what;              // the Xen IPI or the VIRQ
    unsigned cpu;
    unsigned long flags;
    std::string name;           // "" for a null name
    irq_handler_t handler;
    int irq;
};

struct xen_evtchn_mock {
    std::vector<xen_evtchn_binding> bound;      // bound now, in binding order
    int binds = 0;                              // binds that succeeded
    int bad_unbinds = 0;                        // unbinds of an IRQ not bound
    std::vector<std::pair<unsigned, int>> ipis; // (CPU, Xen IPI) sent
    // A bind's answer: < 0 refuses it; anything else binds a fresh IRQ.
    std::function<int(const xen_evtchn_binding &)> answer;

    // What is bound now for that CPU, in order.
    std::vector<xen_evtchn_binding> of_cpu(unsigned cpu) const
    {
        std::vector<xen_evtchn_binding> r;
        for (const auto &b : bound)
            if (b.cpu == cpu)
                r.push_back(b);
        return r;
    }
};

// The layer's records, emptied when a scope starts and ends.
extern xen_evtchn_mock xen_evtchn;

class xen_evtchn_scope {
public:
    xen_evtchn_scope() { xen_evtchn = {}; }
    ~xen_evtchn_scope() { xen_evtchn = {}; }
    xen_evtchn_scope(const xen_evtchn_scope &) = delete;
    xen_evtchn_scope &operator=(const xen_evtchn_scope &) = delete;
};
