#pragma once
// The memory balloon: pages handed back to the hypervisor and reclaimed,
// and the pool of empty frames drivers map foreign pages into.
#include <tovra/types.h>
#include <tovra/mutex.h>
#include <tovra/pause_point.h>

struct page;

extern "C" {

struct balloon_stats {
    unsigned long current_pages;
    unsigned long target_pages;
    unsigned long balloon_low;
    unsigned long balloon_high;
    unsigned long schedule_delay;
    unsigned long max_schedule_delay;
    unsigned long retry_count;
    unsigned long max_retry_count;
};

enum bp_state {
    BP_DONE = 0,
    BP_EAGAIN = 1,
    BP_ECANCELED = 2,
};

extern struct balloon_stats balloon_stats;
extern struct mutex balloon_mutex;

void balloon_set_new_target(unsigned long target);
int alloc_xenballooned_pages(int nr_pages, struct page **pages, bool highmem);
void free_xenballooned_pages(int nr_pages, struct page **pages);
// This CPU's stand-in for ballooned-out low-memory pages in the direct map
// (paravirtual guests): taken with preemption off until put back.
struct page *get_balloon_scratch_page(void);
void put_balloon_scratch_page(void);

}

namespace xen_balloon {
// The lowest target accepted: below it a target is raised to it, so that
// the host cannot starve the guest of the memory it needs to run at all.
unsigned long minimum_target();
// Tests only: the worker has read the retry limit of a refused step.
extern pause_point_of<> retry_limit_read_pause;
}
