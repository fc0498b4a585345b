#pragma once
// Interrupt domains: a controller's hardware interrupt numbers translated
// into the kernel's interrupt numbers. A domain keeps a linear reverse map
// for small hardware numbers and a radix tree for the rest, and creates
// mappings on demand. No firmware tree exists on this machine: domains are
// found by number or with NULL nodes, whose names print as "<no-node>".
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/radix-tree.h>

// A hardware interrupt number inside its domain.
typedef unsigned long irq_hw_number_t;

// Firmware description node; no firmware tree fills it on this machine.
struct device_node;

#define MAX_PHANDLE_ARGS 16

// A firmware interrupt specifier: the node of the controller that serves
// it and its cells.
struct of_phandle_args {
    struct device_node *np;
    int args_count;
    u32 args[MAX_PHANDLE_ARGS];
};

struct irq_domain;
struct irq_data;
struct irq_chip_generic;

// All operations run in task context under irq_domain_mutex (they may sleep).
struct irq_domain_ops {
    // Non-zero if the domain serves the node.
    int (*match)(struct irq_domain *d, struct device_node *node);
    // Sets up a new mapping: 0, -EPERM for a protected line (refused
    // silently), or another error.
    int (*map)(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw);
    void (*unmap)(struct irq_domain *d, unsigned int virq);
    // Translates the cells of a specifier: 0 or a negative error.
    int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec,
                 unsigned int intsize, irq_hw_number_t *out_hwirq, unsigned int *out_type);
};

// A domain's bundle of generic chips (see <tovra/irq_generic_chip.h>).
struct irq_domain_chip_generic {
    unsigned int irqs_per_chip;
    unsigned int num_chips;
    unsigned int irq_flags_to_clear;
    unsigned int irq_flags_to_set;
    unsigned int gc_flags;          // enum irq_gc_flags
    struct irq_chip_generic *gc[];  // num_chips entries
};

struct irq_domain {
    struct list_head link;          // on irq_domain_list, newest first
    const char *name;               // NULL: the first mapped line's chip name
    const struct irq_domain_ops *ops;
    void *host_data;
    struct device_node *of_node;
    struct irq_domain_chip_generic *gc;

    irq_hw_number_t hwirq_max;      // largest hardware number plus one
    unsigned int revmap_direct_max_irq; // below it, hardware number = kernel number may be used
    unsigned int revmap_size;       // entries of linear_revmap
    struct radix_tree_root revmap_tree; // hardware numbers >= revmap_size; under revmap_trees_mutex
    unsigned int linear_revmap[];   // kernel number per hardware number, 0 = unmapped
};

extern "C" {
extern const struct irq_domain_ops irq_domain_simple_ops;

// Creation and removal may sleep. __irq_domain_add returns NULL (with a
// warning) when memory is short.
struct irq_domain *__irq_domain_add(struct device_node *of_node, int size,
                                    irq_hw_number_t hwirq_max, int direct_max,
                                    const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size,
                                         unsigned int first_irq,
                                         const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
                                         unsigned int first_irq, irq_hw_number_t first_hwirq,
                                         const struct irq_domain_ops *ops, void *host_data);
void irq_domain_remove(struct irq_domain *domain);
struct irq_domain *irq_find_host(struct device_node *node);
void irq_set_default_host(struct irq_domain *domain);

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
                               irq_hw_number_t hwirq_base, int count);
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base,
                               irq_hw_number_t hwirq_base, int count);

// Return the kernel number, or 0 on failure.
unsigned int irq_create_mapping(struct irq_domain *domain, irq_hw_number_t hwirq);
unsigned int irq_create_direct_mapping(struct irq_domain *domain);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
void irq_dispose_mapping(unsigned int virq);

// Lock-free for the linear map, RCU for the tree; 0 when unmapped.
unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq);

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, irq_hw_number_t *out_hwirq,
                             unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, irq_hw_number_t *out_hwirq,
                             unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr,
                                const u32 *intspec, unsigned int intsize,
                                irq_hw_number_t *out_hwirq, unsigned int *out_type);
}
