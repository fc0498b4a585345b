#pragma once
// Simulated CPUs for host tests of per-CPU and interrupt-affinity code.
// Include after gtest and the kernel headers.
#include <initializer_list>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include "host_doubles.h"

// The mask of the listed CPUs.
inline struct cpumask mask_of(std::initializer_list<int> cpus)
{
    struct cpumask m {};
    for (int c : cpus)
        cpumask_set_cpu(c, &m);
    return m;
}

// Doubles of per-CPU memory, topology and interrupt lines (doubles.cpp).
// __alloc_percpu: distance between the copies of two CPUs.
#define HOST_PERCPU_UNIT 4096
// x86/topology.h reads the sibling and package masks from arrays there.
// irq_set_affinity_notifier: lines 0 .. HOST_NR_IRQS - 1 exist; the notifier
// installed on each, for a test to call.
#define HOST_NR_IRQS 16
struct irq_affinity_notify;
extern "C" struct irq_affinity_notify *host_irq_affinity_notifier[HOST_NR_IRQS];

// For its lifetime: CPUs 0 .. n-1 are possible and online (nr_cpu_ids is n),
// each with its own copy of per-CPU allocations (not of static per-CPU
// variables), and the test runs as CPU 0. Everything is put back at the end.
class host_cpus {
public:
    explicit host_cpus(int n)
        : possible_(cpu_possible_bits), online_(cpu_online_bits), active_(cpu_active_bits),
          nr_ids_(nr_cpu_ids)
    {
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            offsets_[cpu] = __per_cpu_offset[cpu];
            __per_cpu_offset[cpu] = cpu < n ? cpu * HOST_PERCPU_UNIT : 0;
            set_cpu_possible(cpu, cpu < n);
            set_cpu_online(cpu, cpu < n);
        }
        nr_cpu_ids = n;
        host_this_cpu = 0;
    }
    ~host_cpus()
    {
        for (int cpu = 0; cpu < NR_CPUS; cpu++)
            __per_cpu_offset[cpu] = offsets_[cpu];
        cpu_possible_bits = possible_;
        cpu_online_bits = online_;
        cpu_active_bits = active_;
        nr_cpu_ids = nr_ids_;
        host_this_cpu = 0;
    }
    host_cpus(const host_cpus &) = delete;
    host_cpus &operator=(const host_cpus &) = delete;

private:
    struct cpumask possible_, online_, active_;
    int nr_ids_;
    unsigned long offsets_[NR_CPUS];
};

// Code in this scope runs as the given CPU.
class host_on_cpu {
public:
    explicit host_on_cpu(int cpu) : saved_(host_this_cpu) { host_this_cpu = cpu; }
    ~host_on_cpu() { host_this_cpu = saved_; }
    host_on_cpu(const host_on_cpu &) = delete;
    host_on_cpu &operator=(const host_on_cpu &) = delete;

private:
    int saved_;
};
