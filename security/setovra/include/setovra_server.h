#pragma once
// The SETovra security server as the rest of the module sees it: SIDs,
// decisions, the kernel class vocabulary's shape and the server's entry
// points (policy load, access and labelling decisions, context texts,
// booleans, the status page and the labelling queries).
#include <tovra/types.h>

// Initial SIDs; the policy supplies their contexts.
#define SETOVRA_SID_NULL       0
#define SETOVRA_SID_KERNEL     1
#define SETOVRA_SID_SECURITY   2
#define SETOVRA_SID_UNLABELED  3
#define SETOVRA_SID_FILE       5
#define SETOVRA_SID_INIT       7
#define SETOVRA_SID_PORT       9
#define SETOVRA_SID_NETIF      10
#define SETOVRA_SID_NODE       12
#define SETOVRA_SID_DEVNULL    27
#define SETOVRA_NUM_INITIAL_SIDS 27

// Kind bits of a labelling request (also rule kinds of the rule table).
#define AVTAB_ALLOWED     0x0001
#define AVTAB_AUDITALLOW  0x0002
#define AVTAB_AUDITDENY   0x0004
#define AVTAB_AV          (AVTAB_ALLOWED | AVTAB_AUDITALLOW | AVTAB_AUDITDENY)
#define AVTAB_TRANSITION  0x0010
#define AVTAB_MEMBER      0x0020
#define AVTAB_CHANGE      0x0040
#define AVTAB_TYPE        (AVTAB_TRANSITION | AVTAB_MEMBER | AVTAB_CHANGE)
#define AVTAB_ENABLED     0x8000

#define AVD_FLAGS_PERMISSIVE 0x0001

// Policy capability bits.
enum {
    POLICYDB_CAPABILITY_NETPEER = 0,
    POLICYDB_CAPABILITY_OPENPERM = 1,
    POLICYDB_CAPABILITY_BRENIC1 = 2,
    POLICYDB_CAPABILITY_ALWAYSNETWORK = 3,
};

// File-system labelling behaviours the server assigns itself.
#define SETOVRA_FS_USE_GENFS 4
#define SETOVRA_FS_USE_NONE  5

#ifndef __ASSEMBLER__
struct super_block;
struct audit_context;
struct qstr;
struct audit_krule;

extern "C" {

struct av_decision {
    u32 allowed;
    u32 auditallow;
    u32 auditdeny;
    u32 seqno;   // policy sequence number the decision belongs to
    u32 flags;
};

// One class of the kernel's vocabulary: its name and up to 32 permission
// names ending with a null one; the table ends with a null name.
struct security_class_mapping {
    const char *name;
    const char *perms[33];
};

// Kernel class -> policy class and bits (index = kernel class, 0 unused).
struct setovra_mapping {
    u16 value;
    unsigned num_perms;
    u32 perms[32];
};

// The page user space maps to see enforcement changes and reloads.
struct setovra_kernel_status {
    u32 version;
    u32 sequence;     // odd while an update is written
    u32 enforcing;
    u32 policyload;
    u32 deny_unknown;
};

extern int ss_initialized;
extern u32 latest_granting;
extern int setovra_policycap_netpeer;
extern int setovra_policycap_openperm;
extern int setovra_policycap_alwaysnetwork;

// Access decisions.
void security_compute_av(u32 ssid, u32 tsid, u16 orig_tclass, struct av_decision *avd);
void security_compute_av_user(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd);
int security_validate_transition(u32 oldsid, u32 newsid, u32 tasksid, u16 orig_tclass);
int security_bounded_transition(u32 old_sid, u32 new_sid);
u16 unmap_class(u16 tclass);
u16 map_class(u16 pol_value);

// Labelling decisions.
int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const struct qstr *qstr, u32 *out_sid);
int security_transition_sid_user(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid);
int security_member_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);
int security_change_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);

// Context texts.
int security_sid_to_context(u32 sid, char **scontext, u32 *scontext_len);
int security_sid_to_context_force(u32 sid, char **scontext, u32 *scontext_len);
int security_context_to_sid(const char *scontext, u32 scontext_len, u32 *sid, gfp_t gfp);
int security_context_to_sid_default(const char *scontext, u32 scontext_len, u32 *sid,
                                    u32 def_sid, gfp_t gfp);
int security_context_to_sid_force(const char *scontext, u32 scontext_len, u32 *sid);
const char *security_get_initial_sid_context(u32 sid);

// Policy load, read-out, booleans, capabilities.
int security_load_policy(void *data, size_t len);
int security_read_policy(void **data, size_t *len);
size_t security_policydb_len(void);
int security_get_bools(int *len, char ***names, int **values);
int security_set_bools(int len, int *values);
int security_get_bool_value(int index);
void security_load_policycaps(void);
int security_policycap_supported(unsigned int req_cap);
int security_get_reject_unknown(void);
int security_get_allow_unknown(void);
int security_mls_enabled(void);

// Status page.
struct page;
struct page *setovra_kernel_status_page(void);
void setovra_status_update_setenforce(int enforcing);
void setovra_status_update_policyload(int seqno);

// Labelling queries.
int security_port_sid(u8 protocol, u16 port, u32 *out_sid);
int security_netif_sid(const char *name, u32 *if_sid);
int security_node_sid(u16 domain, const void *addrp, u32 addrlen, u32 *out_sid);
int security_genfs_sid(const char *fstype, const char *path, u16 orig_sclass, u32 *sid);
// The hook side passes the two fields of its superblock record.
int security_fs_use(struct super_block *sb, unsigned short *behavior, u32 *sid);
int security_get_user_sids(u32 fromsid, const char *username, u32 **sids, u32 *nel);
int security_sid_mls_copy(u32 sid, u32 mls_sid, u32 *new_sid);
int security_net_peersid_resolve(u32 nlbl_sid, u32 nlbl_type, u32 xfrm_sid, u32 *peer_sid);
int security_get_classes(char ***classes, int *nclasses);
int security_get_permissions(const char *class_name, char ***perms, int *nperms);

// Audit rules on contexts.
int setovra_audit_rule_init(u32 field, u32 op, char *rulestr, void **vrule);
int setovra_audit_rule_known(struct audit_krule *rule);
int setovra_audit_rule_match(u32 sid, u32 field, u32 op, void *vrule, struct audit_context *actx);
void setovra_audit_rule_free(void *rule);
}

// Outside the server, provided by the cache, hook and notice side.
extern "C" {
extern int setovra_enforcing;
extern const struct security_class_mapping secclass_map[];
void setovra_complete_init(void);
int avc_ss_reset(u32 seqno);
void stvnl_notify_policyload(u32 seqno);
}
#endif
