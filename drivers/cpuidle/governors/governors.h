#pragma once
// The ladder and menu governors' per-CPU records and their decisions,
// apart from the readings of the running system that feed them.
#include <tovra/cpuidle.h>

struct ladder_device_state {
    struct {
        int promotion_count;
        int demotion_count;
        u32 promotion_time;   // us
        u32 demotion_time;    // us
    } threshold;
    struct {
        int promotion_count;
        int demotion_count;
    } stats;
};

struct ladder_device {
    struct ladder_device_state states[CPUIDLE_STATE_MAX];
    int last_state_idx;
};

#define BUCKETS 12
#define INTERVALS 8
#define RESOLUTION 1024
#define DECAY 8
#define MAX_INTERESTING 50000

struct menu_device {
    int last_state_idx;
    int needs_update;
    unsigned int expected_us;
    unsigned int predicted_us;
    unsigned int exit_us;
    unsigned int bucket;
    unsigned int correction_factor[BUCKETS];
    unsigned int intervals[INTERVALS];
    int interval_ptr;
};

extern "C" {
int ladder_enable_device(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int ladder_select_state(struct cpuidle_driver *drv, struct cpuidle_device *dev);
void ladder_reflect(struct cpuidle_device *dev, int index);
int menu_enable_device(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int menu_select(struct cpuidle_driver *drv, struct cpuidle_device *dev);
void menu_reflect(struct cpuidle_device *dev, int index);
}

// What the running system tells the governors on one idle entry.
struct cpuidle_gov_input {
    u32 latency_req;          // us, PM QoS CPU DMA latency
    unsigned int expected_us; // until the next timer event
    unsigned long nr_iowaiters;
    unsigned long load;       // fixed point, 11 fractional bits
};

namespace cpuidle_gov {
void ladder_init(struct ladder_device *ldev, struct cpuidle_driver *drv);
int ladder_choose(struct ladder_device *ldev, struct cpuidle_driver *drv,
                  struct cpuidle_device *dev, u32 latency_req);
int menu_choose(struct menu_device *data, struct cpuidle_driver *drv,
                struct cpuidle_device *dev, const struct cpuidle_gov_input &in);
void menu_update(struct menu_device *data, struct cpuidle_driver *drv,
                 struct cpuidle_device *dev);
} // namespace cpuidle_gov
