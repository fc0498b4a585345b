#pragma once
// What kernel/cpuset.cpp shares with its in-kernel tests.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/cpumask.h>
#include <tovra/sched.h>

// Memory-pressure meter: a per-cpuset filter of direct-reclaim events, in
// events per second times 1000.
struct fmeter {
    int cnt;            // events since the last update, times 1000
    int val;            // the filtered rate
    time_t time;        // seconds of the last update
    spinlock_t lock;    // guards the other fields
};

extern "C" {
namespace cpuset_internal {
void fmeter_init(struct fmeter *fmp);
// Once a new second has begun: decays the rate by the whole seconds since
// the last update (99 at most) and folds the pending events in. Lock held.
void fmeter_update_at(struct fmeter *fmp, time_t now);
void fmeter_markevent_at(struct fmeter *fmp, time_t now);
int fmeter_getrate_at(struct fmeter *fmp, time_t now);
// The scheduling-domain partition the cpusets ask for now: the count, and
// masks (null: one default domain) and attributes for free_sched_domains
// and kfree.
int current_sched_domains(cpumask_var_t **domains, struct sched_domain_attr **attributes);
// Waits until the cpusets have followed the last CPU hot-plug.
void flush_hotplug_work(void);
}
}
