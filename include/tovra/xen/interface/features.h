/*
 * Numbers the features as bit positions, so a test shifts first: XENFEAT_dom0 is 1u << 11, or
 * 0x800.
 */
#pragma once
// Feature bits of submap 0, as xen_version(XENVER_get_features) reports.
#define XENFEAT_writable_page_tables       0
#define XENFEAT_writable_descriptor_tables 1
#define XENFEAT_auto_translated_physmap    2
#define XENFEAT_supervisor_mode_kernel     3
#define XENFEAT_pae_pgdir_above_4gb        4
#define XENFEAT_mmu_pt_update_preserve_ad  5
#define XENFEAT_highmem_assist             6
#define XENFEAT_gnttab_map_avail_bits      7
#define XENFEAT_hvm_callback_vector        8
#define XENFEAT_hvm_safe_pvclock           9
#define XENFEAT_hvm_pirqs                  10
#define XENFEAT_dom0                       11
// One 32-bit submap is enough, as the highest bit in use is 11.
#define XENFEAT_NR_SUBMAPS                 1
