#pragma once
// Classifiers, actions and extended matches as user space configures them.
#include <tovra/types.h>

// Verdicts of classifiers and actions.
#define TC_VERDICT_UNSPEC     (-1)  // nothing matched / no action ran
#define TC_VERDICT_OK         0
#define TC_VERDICT_RECLASSIFY 1
#define TC_VERDICT_SHOT       2
#define TC_VERDICT_PIPE       3     // go on with the next action
#define TC_VERDICT_REPEAT     6     // run the same action again

// Attributes of one action (nested inside an action table slot).
enum {
    TCA_ACT_UNSPEC,
    TCA_ACT_KIND,       // string
    TCA_ACT_OPTIONS,    // nested, the kind's own
    TCA_ACT_INDEX,      // u32 instance index
    TCA_ACT_STATS,      // nested statistics
    __TCA_ACT_MAX,
};
// The parse of one action's attributes accepts numbers up to this.
#define TCA_ACT_MAX __TCA_ACT_MAX
// Slots of an action table.
#define TCA_ACT_MAX_PRIO 32

// The header of the stand-alone action messages, then TCA_ACT_TAB.
struct tcamsg {
    unsigned char tca_family;
    unsigned char tca__pad1;
    unsigned short tca__pad2;
};
static_assert(sizeof(struct tcamsg) == 4);
#define TCA_ACT_TAB 1
#define TCAA_MAX 1

// An old-style policer is an action of this type.
#define TCA_OLD_COMPAT (TCA_ACT_MAX + 1)

// Extended-match trees.
enum {
    TCA_EMATCH_TREE_UNSPEC,
    TCA_EMATCH_TREE_HDR,    // struct tcf_ematch_tree_hdr
    TCA_EMATCH_TREE_LIST,   // nested: one attribute per match, numbered from 1
    __TCA_EMATCH_TREE_MAX,
};
#define TCA_EMATCH_TREE_MAX (__TCA_EMATCH_TREE_MAX - 1)

struct tcf_ematch_tree_hdr {
    __u16 nmatches;
    __u16 progid;
};
static_assert(sizeof(struct tcf_ematch_tree_hdr) == 4);

// Starts every match's attribute; the match's configuration follows.
struct tcf_ematch_hdr {
    __u16 matchid;
    __u16 kind;
    __u16 flags;
    __u16 pad;
};
static_assert(sizeof(struct tcf_ematch_hdr) == 8);

// Relation of a match to the next one (flags bits 0-1).
#define TCF_EM_REL_END  0
#define TCF_EM_REL_AND  (1 << 0)
#define TCF_EM_REL_OR   (1 << 1)
#define TCF_EM_REL_MASK 3
#define TCF_EM_INVERT   (1 << 2)
#define TCF_EM_SIMPLE   (1 << 3)   // the configuration is one 32-bit value
#define TCF_EM_REL_VALID(v) (((v) & TCF_EM_REL_MASK) != TCF_EM_REL_MASK)

// Kind 0 is the container: its configuration is the index of a sub-expression.
#define TCF_EM_CONTAINER 0
