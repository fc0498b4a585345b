#pragma once
// Grant tables: granting this guest's frames to other domains, revoking
// them, and mapping and copying the grants of other domains.
// drivers/xen/grant-table.cpp.
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/grant_table.h>

struct page;

#define GNTTAB_RESERVED_XENSTORE 1
#define NR_RESERVED_ENTRIES      8
#define GNTTAB_LIST_END          0xffffffffu

#ifndef __ASSEMBLER__
extern "C" {

struct gnttab_free_callback {
    struct gnttab_free_callback *next;
    void (*fn)(void *);
    void *arg;
    u16 count;
};

// One entry layout's operations.
struct gnttab_ops {
    int (*map_frames)(xen_pfn_t *frames, unsigned int nr_gframes);
    void (*unmap_frames)(void);
    void (*update_entry)(grant_ref_t ref, domid_t domid, unsigned long frame, unsigned int flags);
    int (*end_foreign_access_ref)(grant_ref_t ref, int readonly);
    unsigned long (*end_foreign_transfer_ref)(grant_ref_t ref);
    int (*query_foreign_access)(grant_ref_t ref);
    void (*update_subpage_entry)(grant_ref_t ref, domid_t domid, unsigned long frame, int flags,
                                 unsigned int page_off, unsigned int length);
    void (*update_trans_entry)(grant_ref_t ref, domid_t domid, int flags, domid_t trans_domid,
                               grant_ref_t trans_gref);
};

// Granting access.
int gnttab_grant_foreign_access(domid_t domid, unsigned long frame, int readonly);
void gnttab_grant_foreign_access_ref(grant_ref_t ref, domid_t domid, unsigned long frame,
                                     int readonly);
int gnttab_grant_foreign_access_subpage(domid_t domid, unsigned long frame, int flags,
                                        unsigned int page_off, unsigned int length);
int gnttab_grant_foreign_access_subpage_ref(grant_ref_t ref, domid_t domid, unsigned long frame,
                                            int flags, unsigned int page_off, unsigned int length);
int gnttab_grant_foreign_access_trans(domid_t domid, int flags, domid_t trans_domid,
                                      grant_ref_t trans_gref);
int gnttab_grant_foreign_access_trans_ref(grant_ref_t ref, domid_t domid, int flags,
                                          domid_t trans_domid, grant_ref_t trans_gref);
bool gnttab_subpage_grants_available(void);
bool gnttab_trans_grants_available(void);
int gnttab_query_foreign_access(grant_ref_t ref);

// Revoking: 1 when revoked, 0 while the other domain still maps it.
int gnttab_end_foreign_access_ref(grant_ref_t ref, int readonly);
// Revokes, frees the reference and the page (unsigned long: its kernel
// address, 0 for none); still mapped: deferred until it is not.
void gnttab_end_foreign_access(grant_ref_t ref, int readonly, unsigned long page);

// Transfers.
int gnttab_grant_foreign_transfer(domid_t domid, unsigned long pfn);
void gnttab_grant_foreign_transfer_ref(grant_ref_t ref, domid_t domid, unsigned long pfn);
unsigned long gnttab_end_foreign_transfer_ref(grant_ref_t ref);
unsigned long gnttab_end_foreign_transfer(grant_ref_t ref);

// References and private chains of them.
int gnttab_alloc_grant_references(u16 count, grant_ref_t *pprivate_head);
void gnttab_free_grant_reference(grant_ref_t ref);
void gnttab_free_grant_references(grant_ref_t head);
int gnttab_empty_grant_references(const grant_ref_t *pprivate_head);
int gnttab_claim_grant_reference(grant_ref_t *pprivate_head);
void gnttab_release_grant_reference(grant_ref_t *private_head, grant_ref_t release);
void gnttab_request_free_callback(struct gnttab_free_callback *callback, void (*fn)(void *),
                                  void *arg, u16 count);
void gnttab_cancel_free_callback(struct gnttab_free_callback *callback);

// Foreign grants.
int gnttab_map_refs(struct gnttab_map_grant_ref *map_ops, struct gnttab_map_grant_ref *kmap_ops,
                    struct page **pages, unsigned int count);
int gnttab_unmap_refs(struct gnttab_unmap_grant_ref *unmap_ops,
                      struct gnttab_map_grant_ref *kunmap_ops, struct page **pages,
                      unsigned int count);
void gnttab_batch_map(struct gnttab_map_grant_ref *batch, unsigned count);
void gnttab_batch_copy(struct gnttab_copy *batch, unsigned count);

unsigned int gnttab_max_grant_frames(void);
int gnttab_setup_auto_xlat_frames(phys_addr_t addr);
void gnttab_free_auto_xlat_frames(void);
int gnttab_init(void);
int gnttab_suspend(void);
int gnttab_resume(void);

// The architecture's mapping of the table frames into kernel memory.
int arch_gnttab_map_shared(xen_pfn_t *frames, unsigned long nr_gframes, unsigned long max_nr_gframes,
                           void **__shared);
int arch_gnttab_map_status(u64 *frames, unsigned long nr_gframes, unsigned long max_nr_gframes,
                           grant_status_t **__shared);
void arch_gnttab_unmap(void *shared, unsigned long nr_gframes);

struct grant_frames {
    xen_pfn_t *pfn;
    unsigned int count;
    void *vaddr;
};
extern struct grant_frames xen_auto_xlat_grant_frames;

} // extern "C"

// A map or unmap request, filled as the callers do.
static inline void gnttab_set_map_op(struct gnttab_map_grant_ref *map, phys_addr_t addr, u32 flags,
                                     grant_ref_t ref, domid_t domid)
{
    map->host_addr = addr;
    map->flags = flags;
    map->ref = ref;
    map->dom = domid;
    map->status = 0;
    map->handle = 0;
    map->dev_bus_addr = 0;
}

static inline void gnttab_set_unmap_op(struct gnttab_unmap_grant_ref *unmap, phys_addr_t addr,
                                       u32 flags, grant_handle_t handle)
{
    (void)flags;
    unmap->host_addr = addr;
    unmap->dev_bus_addr = 0;
    unmap->handle = handle;
    unmap->status = 0;
}
#endif
