#pragma once
// The generic hardware error sources' objects, for their tests.
#include <acpi/apei.h>
#include <tovra/list.h>
#include <tovra/llist.h>
#include <tovra/timer.h>

// Severity classes of a status block, worst last.
enum {
    GHES_SEV_NO = 0x0,
    GHES_SEV_CORRECTED = 0x1,
    GHES_SEV_RECOVERABLE = 0x2,
    GHES_SEV_PANIC = 0x3,
};

// flags: the firmware's block must be acknowledged; the source is leaving.
#define GHES_TO_CLEAR 0x0001
#define GHES_EXITING 0x0002

#define GHES_ESTATUS_MAX_SIZE 65536u
#define GHES_IOREMAP_PAGES 2
#define GHES_ESTATUS_POOL_MIN_ALLOC_ORDER 3
#define GHES_ESTATUS_CACHES_SIZE 4
#define GHES_ESTATUS_CACHE_ALLOCED_MAX 6
#define GHES_ESTATUS_CACHE_AVG_SIZE 512
#define GHES_ESTATUS_IN_CACHE_MAX_NSEC 10000000000ULL

struct ghes {
    struct acpi_hest_generic *generic;
    struct acpi_generic_status *estatus;   // the last block read
    u32 estatus_size;                      // its buffer's size
    u64 buffer_paddr;                      // the firmware's block, when read
    unsigned long flags;
    union {
        struct list_head list;             // SCI and NMI sources
        struct timer_list timer;           // polled sources
        unsigned int irq;                  // external interrupt
    };
};

// A block queued from NMI context, its copy after it.
struct ghes_estatus_node {
    struct llist_node llnode;
    struct acpi_hest_generic *generic;
    struct ghes *ghes;
};

#define GHES_ESTATUS_NODE_LEN(estatus_len) (sizeof(struct ghes_estatus_node) + (estatus_len))
#define GHES_ESTATUS_FROM_NODE(node) ((struct acpi_generic_status *)((struct ghes_estatus_node *)(node) + 1))

struct pt_regs;
extern "C" {
extern int ghes_panic_timeout;
int ghes_severity(int severity);
int ghes_prepare(void);
int ghes_probe_source(struct acpi_hest_generic *generic, struct ghes **out);
void ghes_remove_source(struct ghes *ghes);
int ghes_read_estatus(struct ghes *ghes, int silent);
void ghes_clear_estatus(struct ghes *ghes);
int ghes_proc(struct ghes *ghes);
int ghes_estatus_cached(const struct acpi_generic_status *estatus);
void ghes_estatus_cache_add(struct acpi_hest_generic *generic,
                            const struct acpi_generic_status *estatus);
int ghes_notify_nmi(unsigned int cmd, struct pt_regs *regs);
}
