#pragma once
// The page the hypervisor's domain builder hands a paravirtual guest at
// entry (ESI), in its 32-bit layout.
#include <tovra/types.h>

#define SIF_PRIVILEGED 0x1
#define SIF_INITDOMAIN 0x2
#define MAX_GUEST_CMDLINE 1024

#ifndef __ASSEMBLER__
extern "C" {
struct start_info {
    char magic[32];
    unsigned long nr_pages;
    unsigned long shared_info;      // machine address
    u32 flags;
    unsigned long store_mfn;
    u32 store_evtchn;
    union {
        struct {
            unsigned long mfn;
            u32 evtchn;
        } domU;
        struct {
            u32 info_off;
            u32 info_size;
        } dom0;
    } console;
    unsigned long pt_base;
    unsigned long nr_pt_frames;
    unsigned long mfn_list;         // virtual address of the flat PFN-to-MFN list
    unsigned long mod_start;
    unsigned long mod_len;
    s8 cmd_line[MAX_GUEST_CMDLINE];
    unsigned long first_p2m_pfn;
    unsigned long nr_p2m_frames;
};
}
static_assert(offsetof(struct start_info, nr_pages) == 32);
static_assert(offsetof(struct start_info, console) == 52);
static_assert(offsetof(struct start_info, pt_base) == 60);
static_assert(offsetof(struct start_info, cmd_line) == 80);
static_assert(sizeof(struct start_info) == 1112);
#endif
