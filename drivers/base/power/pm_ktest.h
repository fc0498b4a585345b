#pragma once
// Test devices for the power-management suites: a bus whose callbacks log
// what they are called for and answer as a case tells them, devices made
// on it with a parent, and reads and writes of a device's power/ files.
#include "../base_ktest.h"
#include "power.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/pm_runtime.h>
#include <tovra/pm_wakeup.h>
#include <tovra/pm_qos.h>
#include <tovra/completion.h>
#include <tovra/atomic.h>

namespace pm_ktest {

using base_ktest::event_log;

// How a device's callbacks answer.
struct pm_dev {
    struct device dev;
    int rpm_suspend_ret;            // runtime_suspend result
    int rpm_resume_ret;
    int sleep_ret[4];               // prepare, suspend, late, noirq results
    int prepare_again;              // times prepare answers -EAGAIN first
    struct completion *hold;        // runtime_suspend waits for it when set
    struct completion *entered;     // completed when runtime_suspend starts
    struct completion *resume_hold; // runtime_resume waits for it when set
    struct completion *resume_entered; // completed when runtime_resume starts
    bool wake_in_late;              // a wake-up event from suspend_late
    atomic_t in_callback;           // callbacks running now
    atomic_t overlap;               // callbacks that found another running
    atomic_t suspends, resumes;
};

extern event_log log;
extern bool quiet;                  // callbacks count but do not log

inline struct pm_dev *to_pm_dev(struct device *dev)
{
    return container_of(dev, struct pm_dev, dev);
}

bool bus_setup();
void bus_teardown();
// A registered test device, runtime PM enabled and active unless `off`.
struct pm_dev *new_dev(const char *name, struct pm_dev *parent, bool off = false);
void del_dev(struct pm_dev *d);

// Moves every other device off the system-sleep list, so that the phase
// walks of a case see only its test devices; restore puts them back.
void isolate_dpm_list();
void restore_dpm_list();

// The attribute files of dev's power/ directory.
ssize_t power_store(struct device *dev, const char *name, const char *text);
ssize_t power_show(struct device *dev, const char *name, char *buf);
bool power_has(struct device *dev, const char *name);

// The first byte of dev's power record that `flip` changes (flip runs twice,
// so that the record is left as it was), or -1 if it changes none.
int power_byte_of(struct device *dev, void (*flip)(struct device *dev));
// Writes into the byte at `at` while `fn` runs, counted by a data
// breakpoint on every CPU; -1 if the breakpoint could not be set.
int writes_to_byte_during(const void *at, void (*fn)(struct device *dev), struct device *dev);

} // namespace pm_ktest
