#pragma once
// Page vectors: small batches of page references, so that the zone's LRU
// lock is taken once per batch instead of once per page.
#include <tovra/types.h>

#define PAGEVEC_SIZE 14

struct page;

// Each page held owns one reference, dropped when the vector is released.
struct pagevec {
    unsigned long nr;
    unsigned long cold;             // freed pages go to the cold end
    struct page *pages[PAGEVEC_SIZE];
};
static_assert(sizeof(struct pagevec) == 64, "a vector fills one cache line");

extern "C" {
void __pagevec_release(struct pagevec *pvec);
void __pagevec_lru_add(struct pagevec *pvec);
}

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
    pvec->nr = 0;
    pvec->cold = (unsigned long)cold;
}

static inline void pagevec_reinit(struct pagevec *pvec)
{
    pvec->nr = 0;
}

static inline unsigned pagevec_count(const struct pagevec *pvec)
{
    return (unsigned)pvec->nr;
}

static inline unsigned pagevec_space(const struct pagevec *pvec)
{
    return PAGEVEC_SIZE - (unsigned)pvec->nr;
}

// Returns the room left after the page was added: 0 means the vector is full
// now and must be drained before the next add.
static inline unsigned pagevec_add(struct pagevec *pvec, struct page *page)
{
    pvec->pages[pvec->nr++] = page;
    return pagevec_space(pvec);
}

static inline void pagevec_release(struct pagevec *pvec)
{
    if (pagevec_count(pvec))
        __pagevec_release(pvec);
}
