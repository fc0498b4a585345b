#pragma once
// A dynamic interrupt on a vector of its own, for the vector and IPI tests
// and benchmarks: its chip acknowledges through ack_apic_edge; the default
// flow handler counts the arrivals on this CPU and acknowledges.
#include <tovra/irq.h>
#include <tovra/sched_clock.h>
#include <tovra/irqdesc.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/cpumask.h>
#include <tovra/preempt.h>
#include <x86/apic.h>
#include <x86/hw_irq.h>
#include <x86/irqflags.h>
#include <x86/processor.h>

namespace vector_ktest {

// Nothing to mask: a self-IPI is the only source.
inline void test_vector_mask(struct irq_data *data) {}

inline struct irq_chip test_vector_chip = {
    .name = "test-vector",
    .irq_ack = ack_apic_edge,
    .irq_mask = test_vector_mask,
    .irq_unmask = test_vector_mask,
};

inline volatile unsigned int arrivals;

inline void counting_flow(unsigned int irq, struct irq_desc *desc)
{
    // Several CPUs may take it at once.
    __atomic_fetch_add(&arrivals, 1, __ATOMIC_RELAXED);
    desc->irq_data.chip->irq_ack(&desc->irq_data);
}

// Waits until *count reaches expect (ten seconds at most: another CPU's
// interrupt waits for the host to run that CPU), then a while longer for
// one too many, so that the caller can check the count is exact.
inline bool wait_for_count(const volatile unsigned int *count, unsigned int expect)
{
    unsigned long long end = sched_clock() + 10000000000ULL;
    while (*count < expect && sched_clock() < end)
        cpu_relax();
    for (int i = 0; i < 100000 && *count <= expect; i++)
        cpu_relax();
    return *count >= expect;
}

// Waits a bounded time for the count to reach n.
inline bool wait_arrivals(unsigned int n)
{
    return wait_for_count(&arrivals, n);
}

class test_irq {
public:
    explicit test_irq(irq_flow_handler_t flow = counting_flow)
    {
        migrate_disable();
        int n = create_irq();
        irq_ = n > 0 ? (unsigned int)n : 0;
        if (irq_)
            irq_set_chip_and_handler_name(irq_, &test_vector_chip, flow, "edge");
        arrivals = 0;
    }
    ~test_irq()
    {
        if (irq_) {
            raw_spin_guard_irqsave g(&vector_lock);
            unsigned int cpu;
            for_each_cpu(cpu, &spread_)
                per_cpu(vector_irq, cpu)[vector()] = VECTOR_UNDEFINED;
        }
        if (irq_)
            destroy_irq(irq_);
        migrate_enable();
    }

    // Installs the vector on every online CPU where it is free, for sends
    // to other CPUs: a driver whose domain is one CPU gave it to this one
    // only, and elsewhere it would arrive unclaimed. False if some online
    // CPU has it for another interrupt.
    bool spread()
    {
        raw_spin_guard_irqsave g(&vector_lock);
        int v = vector();
        bool all = true;
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            int &slot = per_cpu(vector_irq, cpu)[v];
            if (slot == (int)irq_)
                continue;
            if (slot != VECTOR_UNDEFINED) {
                all = false;
                continue;
            }
            slot = (int)irq_;
            cpumask_set_cpu(cpu, &spread_);
        }
        return all;
    }
    test_irq(const test_irq &) = delete;
    test_irq &operator=(const test_irq &) = delete;

    unsigned int irq() const { return irq_; }
    struct irq_cfg *cfg() const { return static_cast<struct irq_cfg *>(irq_get_chip_data(irq_)); }
    int vector() const { return cfg()->vector; }

private:
    unsigned int irq_;
    struct cpumask spread_ = {};
};

} // namespace vector_ktest
