#pragma once
// Memory-pressure levels per memory control group, judged per window of
// scanned pages from the share reclaim could free.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/workqueue.h>
#include <tovra/gfp.h>

struct mem_cgroup;
struct eventfd_ctx;
struct cgroup_subsys_state;

struct vmpressure {
    unsigned long scanned;              // this window
    unsigned long reclaimed;
    spinlock_t sr_lock;                 // guards scanned and reclaimed
    struct list_head events;            // struct vmpressure_event
    struct mutex events_lock;           // guards events
    struct work_struct work;
};

enum vmpressure_levels {
    VMPRESSURE_LOW,
    VMPRESSURE_MEDIUM,
    VMPRESSURE_CRITICAL,
    VMPRESSURE_NUM_LEVELS,
};

struct vmpressure_event {
    struct eventfd_ctx *efd;
    enum vmpressure_levels level;
    struct list_head node;
};

extern "C" {
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, unsigned long scanned,
                unsigned long reclaimed);
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);
[[nodiscard]] int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
                                            const char *args);
void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
void vmpressure_init(struct vmpressure *vmpr);
void vmpressure_cleanup(struct vmpressure *vmpr);
struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg);
struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr);
// The level of a window; exposed for the suites.
enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed);
}
