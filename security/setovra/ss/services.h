#pragma once
// The security server's state shared by its files.
#include "policydb.h"
#include <tovra/pause_point.h>
#include <tovra/spinlock.h>

// Audit record types of the module.
constexpr int AUDIT_SETOVRA_AVC = 1400;
constexpr int AUDIT_SETOVRA_ERR = 1401;
constexpr int AUDIT_SETOVRA_MAC_POLICY_LOAD = 1403;
constexpr int AUDIT_SETOVRA_MAC_STATUS = 1404;
constexpr int AUDIT_SETOVRA_MAC_CONFIG_CHANGE = 1405;

extern "C" {
extern struct policydb policydb;
extern struct sidtab sidtab;
extern rwlock_t policy_rwlock;
extern struct setovra_mapping *current_mapping;
extern u16 current_mapping_size;

void context_struct_compute_av(struct context *scontext, struct context *tcontext, u16 tclass,
                               struct av_decision *avd);
int constraint_expr_eval(struct context *scontext, struct context *tcontext, struct context *xcontext,
                         struct constraint_expr *cexpr);
int setovra_set_mapping(struct policydb *pol, struct setovra_mapping **out_map, u16 *out_map_size);
int security_compute_sid(u32 ssid, u32 tsid, u16 orig_tclass, u32 specified, const char *objname,
                         u32 *out_sid, bool kern);
int context_struct_to_string(struct context *context, char **scontext, u32 *scontext_len);
int string_to_context_struct(struct policydb *pol, struct sidtab *sidtabp, char *scontext,
                             u32 scontext_len, struct context *ctx, u32 def_sid);
}

// Test pause point: the first load's database and SID table are built,
// not yet published.
extern void (*security_load_policy_built_hook)(void);
// Flow-cache and route generations after a load or commit: kernel-only
// (ss/netgen.cpp); the host tests count the calls.
void setovra_net_generation_bump(void);
// The labelling behaviour and SID of a file-system type (security_fs_use).
int setovra_fs_use_of(const char *fstype, unsigned short *behavior, u32 *sid);
// Tests only: reached by setovra_fs_use_of when no behaviour entry names
// the type, before the genfs lookup.
extern pause_point_of<const char *> fs_use_missed_pause;
// The kernel's class vocabulary: number of classes, and whether a kernel
// class is one of the socket classes.
u16 setovra_kernel_nclasses(void);
bool setovra_is_socket_kclass(u16 kclass);
