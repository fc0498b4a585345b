// The security server: access and labelling decisions, context texts,
// policy load with SID conversion, booleans, the status page and the
// labelling queries. Every entry point takes the policy lock itself.
#include "services.h"
#include "mls.h"
#include <tovra/audit.h>
#include <tovra/dcache.h>
#include <tovra/auditsc.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/uidgid.h>
#include <tovra/user_namespace.h>
#include <tovra/vmalloc.h>

// The cache, hook and notice side of the module.
extern "C" {
extern int setovra_enforcing;
extern const struct security_class_mapping secclass_map[];
void setovra_complete_init(void);
int avc_ss_reset(u32 seqno);
void stvnl_notify_policyload(u32 seqno);
int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned flags,
                         struct av_decision *avd);
}

extern "C" {
struct policydb policydb;
// The lock is set up statically because this object exists for the module's whole life.
// install_policy swaps a built table's contents in through sidtab_set and leaves the object itself
// in place.
struct sidtab sidtab = { .lock = __SPIN_LOCK_UNLOCKED(sidtab.lock) };
DEFINE_RWLOCK(policy_rwlock);   // policydb, sidtab, current_mapping
// Zero until install_policy publishes the first policy. Entry points that test it give a fixed
// answer while it is zero, because the database has no names, contexts or rules to consult yet.
int ss_initialized;
// Policy sequence number, raised by one under the writer side by a policy install and by a boolean
// change. avd_init copies it into decisions and audit rules remember it, so a holder can tell that
// its copy was worked out under an earlier policy.
u32 latest_granting;
// Indexed by kernel class number from 1, with slot 0 left zeroed. install_policy swaps it together
// with policydb, since its values mean something only for the database they were resolved against.
struct setovra_mapping *current_mapping;
u16 current_mapping_size;
int setovra_policycap_netpeer;
int setovra_policycap_openperm;
int setovra_policycap_alwaysnetwork;
}

namespace {

// Holds the reader side for a scope, so the early returns in the entry points release it too. Code
// under it must not sleep, which is why allocations made there use GFP_ATOMIC.
class policy_read_guard {
public:
    policy_read_guard() { read_lock(&policy_rwlock); }
    ~policy_read_guard() { read_unlock(&policy_rwlock); }
    policy_read_guard(const policy_read_guard &) = delete;
    policy_read_guard &operator=(const policy_read_guard &) = delete;
};

// Interrupts are off while the writer side is held, so a reader running in an interrupt on the
// same CPU cannot spin on a lock that its own CPU holds. The unlock turns interrupts on
// unconditionally, so it must not be used where they were already off.
class policy_write_guard {
public:
    policy_write_guard() { write_lock_irq(&policy_rwlock); }
    ~policy_write_guard() { write_unlock_irq(&policy_rwlock); }
    policy_write_guard(const policy_write_guard &) = delete;
    policy_write_guard &operator=(const policy_write_guard &) = delete;
};

int enforcing() { return READ_ONCE(setovra_enforcing); }

// Indexed by SID, so the order matters: entry 1 is "kernel", entry 3 "unlabeled". Before the first
// load these names stand in for whole contexts in both directions: sid_to_context_core hands them
// out and context_to_sid_core matches against them.
constexpr const char *initial_sid_to_string[SETOVRA_NUM_INITIAL_SIDS + 1] = {
    "null", "kernel", "security", "unlabeled", "fs", "file", "file_labels", "init",
    "any_socket", "port", "netif", "netmsg", "node", "igmp_packet", "icmp_socket",
    "tcp_socket", "sysctl_modprobe", "sysctl", "sysctl_fs", "sysctl_kernel", "sysctl_net",
    "sysctl_net_unix", "sysctl_vm", "sysctl_dev", "kmod", "policy", "scmp_packet", "devnull",
};

// Compared by name with secclass_map, so the result does not depend on where a socket class sits
// in the kernel's numbering. A class listed here makes security_compute_sid start from the
// source's role and type, as it does for a process.
constexpr const char *socket_class_names[] = {
    "socket", "tcp_socket", "udp_socket", "rawip_socket", "netlink_socket", "packet_socket",
    "key_socket", "unix_stream_socket", "unix_dgram_socket", "netlink_route_socket",
    "netlink_firewall_socket", "netlink_tcpdiag_socket", "netlink_hxlog_socket",
    "netlink_xfrm_socket", "netlink_setovra_socket", "netlink_audit_socket",
    "netlink_ip6fw_socket", "netlink_dnrt_socket", "netlink_kobject_uevent_socket",
    "appletalk_socket", "dccp_socket", "tun_socket",
};

// Zero and numbers above nprim give "?", so a message can still be formatted for a class the
// loaded policy does not have. It reads policydb, so the policy lock must be held.
const char *class_name(u16 tclass)
{
    return tclass && tclass <= policydb.symtab[SYM_CLASSES].nprim ? sym_name(&policydb, SYM_CLASSES, tclass) : "?";
}

// Runs after the writer guard has gone out of scope. The status update takes a mutex, which may
// sleep, and that is not allowed under policy_rwlock with interrupts off.
void notify_policy_change(u32 seqno)
{
    avc_ss_reset(seqno);
    stvnl_notify_policyload(seqno);
    setovra_status_update_policyload((int)seqno);
    setovra_net_generation_bump();
}

} // namespace

// Counts up to the entry with a null name, which ends secclass_map. Kernel class numbers start at
// 1, so class k is secclass_map[k - 1] and the count is also the highest valid number.
u16 setovra_kernel_nclasses(void)
{
    u16 n = 0;
    while (secclass_map[n].name)
        n++;
    return n;
}

bool setovra_is_socket_kclass(u16 kclass)
{
    // Zero must be refused before kclass - 1 is used as an index. map_class returns 0 for a policy
    // class without a kernel counterpart, and such a class then simply does not count as a socket.
    if (!kclass || kclass > setovra_kernel_nclasses())
        return false;
    for (const char *s : socket_class_names)
        if (!strcmp(secclass_map[kclass - 1].name, s))
            return true;
    return false;
}

extern "C" const char *security_get_initial_sid_context(u32 sid)
{
    // The bound is inclusive because the table has one entry more than SETOVRA_NUM_INITIAL_SIDS,
    // for SID 0. A larger SID gives null.
    return sid <= SETOVRA_NUM_INITIAL_SIDS ? initial_sid_to_string[sid] : nullptr;
}

// ---------------------------------------------------------------- mapping

extern "C" u16 unmap_class(u16 tclass)
{
    // A kernel class that the policy does not define gives 0. A number outside the map is passed
    // through unchanged, as happens to any class while the map is still empty, so the result still
    // needs a range check against the policy's class count.
    return tclass < current_mapping_size ? current_mapping[tclass].value : tclass;
}

// Reverse lookup by linear scan: the lowest kernel class holding this policy value wins, and 0
// means none does. Slot 0 is skipped because it stands for no class.
extern "C" u16 map_class(u16 pol_value)
{
    for (u16 i = 1; i < current_mapping_size; i++)
        if (current_mapping[i].value == pol_value)
            return i;
    return 0;
}

// Builds the map aside and sets the outputs only on success. Classes and permissions are resolved
// by name, so the kernel's bit order need not match the policy's. If the kernel's permission at
// index 2 is policy bit 0x10, perms[2] becomes 0x10 and map_decision later turns that bit into 1
// << 2.
extern "C" int setovra_set_mapping(struct policydb *pol, struct setovra_mapping **out_map, u16 *out_map_size)
{
    u16 n = setovra_kernel_nclasses();
    // One slot more than the class count lets kernel numbers index directly. Zeroed memory
    // matters: slot 0 and skipped slots read as policy class 0.
    auto *map = (setovra_mapping *)kcalloc((size_t)n + 1, sizeof(setovra_mapping), GFP_ATOMIC);
    if (!map)
        return -ENOMEM;
    bool print_unknown = false;
    for (u16 k = 1; k <= n; k++) {
        const security_class_mapping *m = &secclass_map[k - 1];
        setovra_mapping *e = &map[k];
        // A kernel number without a class name keeps a zeroed slot and is not reported as unknown.
        if (!m->name[0])
            continue;
        e->value = string_to_security_class(pol, m->name);
        if (!e->value) {
            pr_info("SETovra:  Class %s not defined in policy.\n", m->name);
            // With reject_unknown set, one missing class or permission fails the whole mapping and
            // with it the policy load. Otherwise the class keeps value 0 and security_compute_av
            // settles it by allow_unknown.
            if (pol->reject_unknown)
                goto err;
            e->num_perms = 0;
            print_unknown = true;
            continue;
        }
        unsigned i = 0;
        // The index is the kernel's bit position, so a permission without a name is skipped but
        // still uses up its position. The limit of 32 is the width of an access vector.
        for (; i < 32 && m->perms[i]; i++) {
            if (!m->perms[i][0])
                continue;
            e->perms[i] = string_to_av_perm(pol, e->value, m->perms[i]);
            // An unresolved permission leaves zero in perms[i], which map_decision later
            // recognizes as unknown.
            if (!e->perms[i]) {
                pr_info("SETovra:  Permission %s in class %s not defined in policy.\n", m->perms[i], m->name);
                if (pol->reject_unknown)
                    goto err;
                print_unknown = true;
            }
        }
        // Counts positions, including unnamed and unknown ones, so that map_decision visits each
        // of them.
        e->num_perms = i;
    }
    if (print_unknown)
        pr_info("SETovra: the above unknown classes and permissions will be %s\n",
                pol->allow_unknown ? "allowed" : "denied");
    *out_map = map;
    *out_map_size = (u16)(n + 1);
    return 0;
err:
    kfree(map);
    return -EINVAL;
}

// ---------------------------------------------------------------- access decisions

extern "C" int constraint_expr_eval(struct context *scontext, struct context *tcontext,
                                    struct context *xcontext, struct constraint_expr *cexpr)
{
    // Evaluates the list as a postfix expression: attribute and name tests push a result, while
    // NOT, AND and OR replace their operands. A user test giving 1, a type test giving 0 and then
    // AND leave s[0] = 0. A malformed expression or an unhandled code yields 0, which callers
    // treat as a constraint that is not met.
    int s[CEXPR_MAXDEPTH];
    int sp = -1;
    for (constraint_expr *e = cexpr; e; e = e->next) {
        switch (e->expr_type) {
        case CEXPR_NOT:
            if (sp < 0)
                return 0;
            s[sp] = !s[sp];
            break;
        case CEXPR_AND:
        case CEXPR_OR:
            // sp is the index of the top entry, so a value below 1 means fewer than two operands
            // are present. NOT needs one operand and checks for a negative sp instead.
            if (sp < 1)
                return 0;
            // The result overwrites the lower operand, so the stack shrinks by one.
            sp--;
            s[sp] = e->expr_type == CEXPR_AND ? (s[sp] && s[sp + 1]) : (s[sp] || s[sp + 1]);
            break;
        case CEXPR_ATTR: {
            // The push increments sp first, so a stack whose top is already the last slot has to
            // be refused here. The names case makes the same check.
            if (sp == CEXPR_MAXDEPTH - 1)
                return 0;
            u32 v1 = 0, v2 = 0;
            const mls_level *l1 = nullptr, *l2 = nullptr;
            switch (e->attr) {
            case CEXPR_USER: v1 = scontext->user; v2 = tcontext->user; break;
            case CEXPR_TYPE: v1 = scontext->type; v2 = tcontext->type; break;
            case CEXPR_ROLE: {
                v1 = scontext->role;
                v2 = tcontext->role;
                // Plain equality of roles goes through the number comparison further down. The
                // dominance operators need the role datums, so both values are checked against
                // nprim before value - 1 is used as an index.
                if (e->op == CEXPR_EQ || e->op == CEXPR_NEQ)
                    break;
                u32 nroles = policydb.symtab[SYM_ROLES].nprim;
                if (!v1 || !v2 || v1 > nroles || v2 > nroles)
                    return 0;
                role_datum *r1 = policydb.role_val_to_struct[v1 - 1];
                role_datum *r2 = policydb.role_val_to_struct[v2 - 1];
                int res;
                switch (e->op) {
                // Role maps hold value - 1: role 3 dominates role 5 when bit 4 is set in role 3's
                // map.
                case CEXPR_DOM: res = ebitmap_get_bit(&r1->dominates, v2 - 1); break;
                case CEXPR_DOMBY: res = ebitmap_get_bit(&r2->dominates, v1 - 1); break;
                case CEXPR_INCOMP:
                    res = !ebitmap_get_bit(&r1->dominates, v2 - 1) && !ebitmap_get_bit(&r2->dominates, v1 - 1);
                    break;
                default: return 0;
                }
                // The role result is pushed here, and the continue moves on to the next expression
                // node. Falling into the shared code below would push a second value.
                s[++sp] = res;
                continue;
            }
            // The digit picks the context, 1 for source and 2 for target, while L is level[0] and
            // H is level[1]. A non-null l1 is also what selects the level comparison over the
            // number comparison below.
            case CEXPR_L1L2: l1 = &scontext->range.level[0]; l2 = &tcontext->range.level[0]; break;
            case CEXPR_L1H2: l1 = &scontext->range.level[0]; l2 = &tcontext->range.level[1]; break;
            case CEXPR_H1L2: l1 = &scontext->range.level[1]; l2 = &tcontext->range.level[0]; break;
            case CEXPR_H1H2: l1 = &scontext->range.level[1]; l2 = &tcontext->range.level[1]; break;
            case CEXPR_L1H1: l1 = &scontext->range.level[0]; l2 = &scontext->range.level[1]; break;
            case CEXPR_L2H2: l1 = &tcontext->range.level[0]; l2 = &tcontext->range.level[1]; break;
            default:
                // Codes the reader lets through but no constraint can mean.
                return 0;
            }
            int res;
            if (l1) {
                switch (e->op) {
                case CEXPR_EQ: res = mls_level_eq(l1, l2); break;
                case CEXPR_NEQ: res = !mls_level_eq(l1, l2); break;
                case CEXPR_DOM: res = mls_level_dom(l1, l2); break;
                case CEXPR_DOMBY: res = mls_level_dom(l2, l1); break;
                // Levels are only partly ordered: two of them can differ without either dominating
                // the other, so this is a narrower test than CEXPR_NEQ.
                case CEXPR_INCOMP: res = !mls_level_dom(l1, l2) && !mls_level_dom(l2, l1); break;
                default: return 0;
                }
            } else {
                switch (e->op) {
                case CEXPR_EQ: res = v1 == v2; break;
                case CEXPR_NEQ: res = v1 != v2; break;
                default: return 0;
                }
            }
            s[++sp] = res;
            break;
        }
        case CEXPR_NAMES: {
            if (sp == CEXPR_MAXDEPTH - 1)
                return 0;
            // A names test looks at one context: the target or the third if flagged, otherwise the
            // source. Access checks pass no third context, while security_validate_transition
            // passes the task's, so an expression that asks for a missing one is not met.
            context *c = scontext;
            if (e->attr & CEXPR_TARGET)
                c = tcontext;
            else if (e->attr & CEXPR_XTARGET)
                c = xcontext;
            if (!c)
                return 0;
            u32 v;
            if (e->attr & CEXPR_USER)
                v = c->user;
            else if (e->attr & CEXPR_ROLE)
                v = c->role;
            else if (e->attr & CEXPR_TYPE)
                v = c->type;
            else
                return 0;
            // Values start at 1 and bit v - 1 stands for value v, so a zero value has no bit to
            // test.
            if (!v)
                return 0;
            int res = ebitmap_get_bit(&e->names, v - 1);
            if (e->op == CEXPR_EQ)
                s[++sp] = res;
            else if (e->op == CEXPR_NEQ)
                s[++sp] = !res;
            else
                return 0;
            break;
        }
        default:
            return 0;
        }
    }
    // Exactly one value must remain. sp is still -1 for an empty list and above 0 when operands
    // were left over; both count as not met.
    return sp == 0 ? s[0] : 0;
}

namespace {

// Reports the permissions that the bounds check took away. The caller has already reduced the
// decision, so a failed allocation here loses the record and not the restriction.
void audit_bounds(context *scontext, context *tcontext, u16 tclass, u32 masked)
{
    char *s = nullptr, *t = nullptr;
    u32 slen, tlen;
    if (context_struct_to_string(scontext, &s, &slen) || context_struct_to_string(tcontext, &t, &tlen)) {
        // Only s can hold memory at this point: a failing context_struct_to_string leaves its
        // output null, and t is the second of the two.
        kfree(s);
        return;
    }
    struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC, AUDIT_SETOVRA_ERR);
    if (ab) {
        audit_log_format(ab, "op=security_compute_av reason=%s scontext=%s tcontext=%s tclass=%s perms=",
                         "bounds", s, t, class_name(tclass));
        // Names by bit: the common's first, then the class's own.
        const char *names[32] = {};
        class_datum *cls = policydb.class_val_to_struct[tclass - 1];
        // Permission value v names bit v - 1, so value 3 fills names[2]. The entries point at the
        // symbol table's own keys and not at copies, so they may be used only while the policy
        // lock is held.
        auto fill = [&](symtab *st) {
            hashtab_map(st->table, [](void *k, void *d, void *a) {
                u32 v = ((perm_datum *)d)->value;
                if (v >= 1 && v <= 32)
                    ((const char **)a)[v - 1] = (const char *)k;
                return 0;
            }, names);
        };
        if (cls->comdatum)
            fill(&cls->comdatum->permissions);
        fill(&cls->permissions);
        bool first = true;
        for (u32 i = 0; i < 32; i++)
            if (masked & (1u << i)) {
                audit_log_format(ab, "%s%s", first ? "" : ",", names[i] ? names[i] : "????");
                first = false;
            }
        audit_log_end(ab);
    }
    kfree(s);
    kfree(t);
}

// Keeps a bounded type from being granted more than its bounding type. The decision is recomputed
// with the bounding type in place, and if such a run covers all of avd->allowed the decision
// stands. Otherwise the missing bits are removed: with only the source bounded, allowed 0x7
// against a bound granting 0x3 gives masked 0x4 and leaves 0x3.
void type_attribute_bounds_av(context *scontext, context *tcontext, u16 tclass, av_decision *avd)
{
    type_datum *source = policydb.type_val_to_struct_array[scontext->type - 1];
    type_datum *target = policydb.type_val_to_struct_array[tcontext->type - 1];
    u32 masked = 0;
    // These are shallow copies that share their category maps with the originals. Just the type is
    // changed in them, and they must not be destroyed.
    context lo_s = *scontext, lo_t = *tcontext;
    av_decision lo;
    if (source->bounds) {
        lo_s.type = source->bounds;
        // context_struct_compute_av ends by calling back into this function, so the bounding
        // type's result has itself been limited by its own bound. The recursion stops at types
        // without bounds.
        context_struct_compute_av(&lo_s, tcontext, tclass, &lo);
        if ((lo.allowed & avd->allowed) == avd->allowed)
            return;
        masked = ~lo.allowed & avd->allowed;
    }
    if (target->bounds) {
        lo_t.type = target->bounds;
        context_struct_compute_av(scontext, &lo_t, tclass, &lo);
        if ((lo.allowed & avd->allowed) == avd->allowed)
            return;
        masked = ~lo.allowed & avd->allowed;
    }
    // When both sides are bounded, the pair of bounding types has the last word: its mask replaces
    // the ones from the two steps above.
    if (source->bounds && target->bounds) {
        context_struct_compute_av(&lo_s, &lo_t, tclass, &lo);
        if ((lo.allowed & avd->allowed) == avd->allowed)
            return;
        masked = ~lo.allowed & avd->allowed;
    }
    if (masked) {
        avd->allowed &= ~masked;
        audit_bounds(scontext, tcontext, tclass, masked);
    }
}

} // namespace

extern "C" void context_struct_compute_av(struct context *scontext, struct context *tcontext, u16 tclass,
                                          struct av_decision *avd)
{
    // Type rules build up the decision first; constraints, the role check and type bounds then
    // only take permissions away. The starting values deny everything and audit each denial, and
    // an invalid class returns with exactly these.
    avd->allowed = 0;
    avd->auditallow = 0;
    avd->auditdeny = 0xffffffff;
    if (!tclass || tclass > policydb.symtab[SYM_CLASSES].nprim) {
        if (printk_ratelimit())
            pr_warn("SETovra:  Invalid class %hu\n", tclass);
        return;
    }
    class_datum *tclass_datum = policydb.class_val_to_struct[tclass - 1];
    avtab_key avkey;
    avkey.target_class = tclass;
    avkey.specified = AVTAB_AV;
    // Rules can be written for attributes as well as for single types, so each set bit of the
    // source's map is paired with each of the target's. Bit i stands for type value i + 1. Maps
    // with 3 and 4 bits set lead to 12 lookups in te_avtab.
    ebitmap *sattr = &policydb.type_attr_map_array[scontext->type - 1];
    ebitmap *tattr = &policydb.type_attr_map_array[tcontext->type - 1];
    ebitmap_for_each(sattr, [&](u32 i) {
        ebitmap_for_each(tattr, [&](u32 j) {
            avkey.source_type = (u16)(i + 1);
            avkey.target_type = (u16)(j + 1);
            // Several rule kinds can share one key, hence the walk over the following nodes. Allow
            // and auditallow data are ORed in, but auditdeny data is ANDed, so such a rule can
            // only silence denials.
            for (avtab_node *n = avtab_search_node(&policydb.te_avtab, &avkey); n;
                 n = avtab_search_node_next(n, avkey.specified)) {
                if (n->key.specified == AVTAB_ALLOWED)
                    avd->allowed |= n->datum.data;
                else if (n->key.specified == AVTAB_AUDITALLOW)
                    avd->auditallow |= n->datum.data;
                else if (n->key.specified == AVTAB_AUDITDENY)
                    avd->auditdeny &= n->datum.data;
            }
            // Rules that depend on booleans live in a separate table and are added for the same
            // pair of types.
            cond_compute_av(&policydb.te_cond_avtab, &avkey, avd);
            return 0;
        });
        return 0;
    });
    // A constraint is evaluated only if it covers something still allowed. When it is not met, all
    // the permissions it lists go at once.
    for (constraint_node *c = tclass_datum->constraints; c; c = c->next)
        if ((c->permissions & avd->allowed) && !constraint_expr_eval(scontext, tcontext, nullptr, c->expr))
            avd->allowed &= ~c->permissions;
    // A process transition that also changes the role needs a matching role allow rule. Without
    // one the process_trans_perms bits are dropped, while the other process permissions stay.
    if (tclass == policydb.process_class && (avd->allowed & policydb.process_trans_perms) &&
        scontext->role != tcontext->role) {
        bool found = false;
        for (role_allow *ra = policydb.role_allow; ra; ra = ra->next)
            if (scontext->role == ra->role && tcontext->role == ra->new_role) {
                found = true;
                break;
            }
        if (!found)
            avd->allowed &= ~policydb.process_trans_perms;
    }
    // Runs last so that the bounds are compared with a set the constraints and the role check have
    // already reduced.
    type_attribute_bounds_av(scontext, tcontext, tclass, avd);
}

namespace {

// Rewrites avd in place from policy bits to kernel bits. A permission the policy lacks has
// perms[i] zero and matches none of the masks, so allow_unknown decides it. With perms {0x4, 0}
// and allowed 0x4 the result is 0x1, or 0x3 when unknown permissions are allowed.
void map_decision(u16 tclass, av_decision *avd, int allow_unknown)
{
    // unmap_class passed such a class through unchanged, so its permission bits are left in the
    // policy's numbering as well.
    if (tclass >= current_mapping_size)
        return;
    const setovra_mapping *m = &current_mapping[tclass];
    u32 allowed = 0, auditallow = 0, auditdeny = 0;
    unsigned n = m->num_perms;
    for (unsigned i = 0; i < n; i++) {
        if ((avd->allowed & m->perms[i]) || (allow_unknown && !m->perms[i]))
            allowed |= 1u << i;
        if (avd->auditallow & m->perms[i])
            auditallow |= 1u << i;
        if ((avd->auditdeny & m->perms[i]) || (!allow_unknown && !m->perms[i]))
            auditdeny |= 1u << i;
    }
    // Positions past num_perms have no permission behind them. They stay denied, and the denial is
    // audited.
    for (unsigned i = n; i < 32; i++)
        auditdeny |= 1u << i;
    avd->allowed = allowed;
    avd->auditallow = auditallow;
    avd->auditdeny = auditdeny;
}

// Sets up a full denial and stamps it with the sequence number. Both callers hold the reader side,
// so the number belongs to the policy that the decision is then computed from.
// context_struct_compute_av leaves seqno and flags alone.
void avd_init(av_decision *avd)
{
    avd->allowed = 0;
    avd->auditallow = 0;
    avd->auditdeny = 0xffffffff;
    avd->seqno = latest_granting;
    avd->flags = 0;
}

// Steps shared by both entry points; false when the decision is final.
bool lookup_pair(const char *fn, u32 ssid, u32 tsid, context **sc, context **tc, av_decision *avd)
{
    *sc = sidtab_search(&sidtab, ssid);
    if (!*sc) {
        pr_err("SETovra: %s:  unrecognized SID %d\n", fn, (int)ssid);
        return false;
    }
    // The bit number is the type value itself here, not value - 1 as in the attribute maps. The
    // flag is set before the target is looked up, so it is present even when an unknown target SID
    // ends in a denial.
    if (ebitmap_get_bit(&policydb.permissive_map, (*sc)->type))
        avd->flags |= AVD_FLAGS_PERMISSIVE;
    *tc = sidtab_search(&sidtab, tsid);
    if (!*tc) {
        pr_err("SETovra: %s:  unrecognized SID %d\n", fn, (int)tsid);
        return false;
    }
    return true;
}

} // namespace

extern "C" void security_compute_av(u32 ssid, u32 tsid, u16 orig_tclass, struct av_decision *avd)
{
    policy_read_guard g;
    avd_init(avd);
    // Without a policy there is nothing to decide by, so all permissions are granted until the
    // first load.
    if (!ss_initialized) {
        avd->allowed = 0xffffffff;
        return;
    }
    context *sc, *tc;
    if (!lookup_pair("security_compute_av", ssid, tsid, &sc, &tc, avd))
        return;
    u16 tclass = unmap_class(orig_tclass);
    // A non-zero kernel class that unmaps to 0 is one the policy does not define. A class that was
    // 0 from the start is not treated as unknown: it goes on to context_struct_compute_av, which
    // denies it.
    if (orig_tclass && !tclass) {
        if (policydb.allow_unknown)
            avd->allowed = 0xffffffff;
        return;
    }
    context_struct_compute_av(sc, tc, tclass, avd);
    map_decision(orig_tclass, avd, policydb.allow_unknown);
}

// Here tclass is already in the policy's numbering, so neither unmap_class nor map_decision is
// applied and the answer keeps the policy's permission bits. Class 0 is taken as unknown.
extern "C" void security_compute_av_user(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd)
{
    policy_read_guard g;
    avd_init(avd);
    if (!ss_initialized) {
        avd->allowed = 0xffffffff;
        return;
    }
    context *sc, *tc;
    if (!lookup_pair("security_compute_av_user", ssid, tsid, &sc, &tc, avd))
        return;
    if (!tclass) {
        if (policydb.allow_unknown)
            avd->allowed = 0xffffffff;
        return;
    }
    context_struct_compute_av(sc, tc, tclass, avd);
}

// Each validatetrans expression of the class sees the old context as source, the new one as target
// and the task's as the third. The first expression not met ends the check; the result is -EPERM
// while enforcing and 0 otherwise, with the denial logged in both cases.
extern "C" int security_validate_transition(u32 oldsid, u32 newsid, u32 tasksid, u16 orig_tclass)
{
    if (!ss_initialized)
        return 0;
    policy_read_guard g;
    u16 tclass = unmap_class(orig_tclass);
    if (!tclass || tclass > policydb.symtab[SYM_CLASSES].nprim) {
        pr_err("SETovra: %s:  unrecognized class %d\n", "security_validate_transition", tclass);
        return -EINVAL;
    }
    context *c[3];
    const u32 sids[3] = { oldsid, newsid, tasksid };
    for (int i = 0; i < 3; i++) {
        c[i] = sidtab_search(&sidtab, sids[i]);
        if (!c[i]) {
            pr_err("SETovra: %s:  unrecognized SID %d\n", "security_validate_transition", (int)sids[i]);
            return -EINVAL;
        }
    }
    for (constraint_node *cn = policydb.class_val_to_struct[tclass - 1]->validatetrans; cn; cn = cn->next) {
        if (constraint_expr_eval(c[0], c[1], c[2], cn->expr))
            continue;
        // The slots start out null and the chain of conversions stops at the first failure, so the
        // loop can free all three whatever happened.
        char *s[3] = {};
        u32 len;
        if (!context_struct_to_string(c[0], &s[0], &len) && !context_struct_to_string(c[1], &s[1], &len) &&
            !context_struct_to_string(c[2], &s[2], &len))
            audit_log(current->audit_context, GFP_ATOMIC, AUDIT_SETOVRA_ERR,
                      "security_validate_transition:  denied for oldcontext=%s newcontext=%s taskcontext=%s tclass=%s",
                      s[0], s[1], s[2], class_name(tclass));
        for (char *p : s)
            kfree(p);
        return enforcing() ? -EPERM : 0;
    }
    return 0;
}

// Accepts a change to the same type or to one that is bounded, directly or through a chain, by the
// old type. If type 9 is bounded by 6 and 6 by 4, going from 4 to 9 passes at the second step;
// going from 9 to an unbounded 4 is refused. The refusal does not depend on enforcing mode.
extern "C" int security_bounded_transition(u32 old_sid, u32 new_sid)
{
    if (!ss_initialized)
        return 0;
    policy_read_guard g;
    context *oc = sidtab_search(&sidtab, old_sid);
    context *nc = sidtab_search(&sidtab, new_sid);
    if (!oc || !nc) {
        pr_err("SETovra: %s: unrecognized SID %u\n", "security_bounded_transition", !oc ? old_sid : new_sid);
        return -EINVAL;
    }
    if (oc->type == nc->type)
        return 0;
    // The reader bounds chains at three steps.
    for (type_datum *t = policydb.type_val_to_struct_array[nc->type - 1]; t->bounds;
         t = policydb.type_val_to_struct_array[t->bounds - 1])
        if (t->bounds == oc->type)
            return 0;
    char *os = nullptr, *ns = nullptr;
    u32 len;
    if (!context_struct_to_string(oc, &os, &len) && !context_struct_to_string(nc, &ns, &len))
        audit_log(current->audit_context, GFP_ATOMIC, AUDIT_SETOVRA_ERR,
                  "op=security_bounded_transition result=denied oldcontext=%s newcontext=%s", os, ns);
    kfree(os);
    kfree(ns);
    return -EPERM;
}

// ---------------------------------------------------------------- context texts

extern "C" int context_struct_to_string(struct context *context, char **scontext, u32 *scontext_len)
{
    // Gives the text in a new buffer that the caller frees. A null scontext asks for the length
    // alone. The outputs are cleared first, so callers may pass the pointer to kfree after a
    // failure too.
    if (scontext)
        *scontext = nullptr;
    *scontext_len = 0;
    // A non-zero len marks a context kept as raw text because the policy could not resolve it.
    // There are no numbers to look up names for, so the text is returned with the length it was
    // stored with.
    if (context->len) {
        *scontext_len = context->len;
        if (scontext) {
            // The stored bytes as they were given, terminated.
            *scontext = (char *)kmalloc(context->len + 1, GFP_ATOMIC);
            if (!*scontext)
                return -ENOMEM;
            memcpy(*scontext, context->str, context->len);
            (*scontext)[context->len] = 0;
        }
        return 0;
    }
    const char *u = sym_name(&policydb, SYM_USERS, context->user);
    const char *r = sym_name(&policydb, SYM_ROLES, context->role);
    const char *t = sym_name(&policydb, SYM_TYPES, context->type);
    // Counts one byte for each colon and one for the final NUL, plus the MLS part. Names of two
    // letters each without a range take 2+1+2+1+2+1 = 9 bytes. mls_sid_to_context is given no
    // limit, so what it writes has to agree with mls_compute_context_len.
    u32 len = (u32)(strlen(u) + 1 + strlen(r) + 1 + strlen(t) + 1) + (u32)mls_compute_context_len(&policydb, context);
    *scontext_len = len;
    if (!scontext)
        return 0;
    char *buf = (char *)kmalloc(len, GFP_ATOMIC);
    if (!buf)
        return -ENOMEM;
    char *p = buf;
    const char *const parts[] = { u, ":", r, ":", t };
    for (const char *part : parts) {
        size_t n = strlen(part);
        memcpy(p, part, n);
        p += n;
    }
    mls_sid_to_context(&policydb, context, &p);
    *p = 0;
    *scontext = buf;
    return 0;
}

namespace {

// Before the first load the initial SIDs give their fixed names and other SIDs are refused.
// Afterwards force only selects which table lookup is used; the text is formed the same way.
int sid_to_context_core(u32 sid, char **scontext, u32 *scontext_len, bool force)
{
    if (scontext)
        *scontext = nullptr;
    *scontext_len = 0;
    if (!ss_initialized) {
        if (sid <= SETOVRA_NUM_INITIAL_SIDS) {
            const char *name = initial_sid_to_string[sid];
            *scontext_len = (u32)strlen(name) + 1;
            if (!scontext)
                return 0;
            *scontext = (char *)kmemdup(name, *scontext_len, GFP_ATOMIC);
            return *scontext ? 0 : -ENOMEM;
        }
        pr_err("SETovra: %s:  called before initial load_policy on unknown SID %d\n",
               "security_sid_to_context_core", (int)sid);
        return -EINVAL;
    }
    policy_read_guard g;
    context *c = force ? sidtab_search_force(&sidtab, sid) : sidtab_search(&sidtab, sid);
    if (!c) {
        pr_err("SETovra: %s:  unrecognized SID %d\n", "security_sid_to_context_core", (int)sid);
        return -EINVAL;
    }
    return context_struct_to_string(c, scontext, scontext_len);
}

} // namespace

extern "C" int security_sid_to_context(u32 sid, char **scontext, u32 *scontext_len)
{
    return sid_to_context_core(sid, scontext, scontext_len, false);
}

extern "C" int security_sid_to_context_force(u32 sid, char **scontext, u32 *scontext_len)
{
    return sid_to_context_core(sid, scontext, scontext_len, true);
}

namespace {

// Cuts off the next field in place and reports the character that ended it. On "a:b" it returns
// "a", sets delim to ':' and leaves pos at "b". At the end of the text delim is 0 and pos stays on
// the NUL, so another call gives an empty field and does not run past the end.
char *take_to(char **pos, char stop, char *delim)
{
    char *s = *pos, *q = s;
    while (*q && *q != stop)
        q++;
    *delim = *q;
    if (*q)
        *q++ = 0;
    *pos = q;
    return s;
}

} // namespace

// Parses user, role, type and an optional range, resolving names in pol, which need not be the
// live policy. The text is cut up in place, so callers pass a copy. On failure ctx is destroyed.
// context_to_sid_core and convert_context rely on -EINVAL to tell unusable text from other errors.
extern "C" int string_to_context_struct(struct policydb *pol, struct sidtab *sidtabp, char *scontext,
                                        u32 scontext_len, struct context *ctx, u32 def_sid)
{
    context_init(ctx);
    char *pos = scontext, delim;
    int rc = -EINVAL;
    char *name = take_to(&pos, ':', &delim);
    if (delim != ':')
        goto out;
    {
        auto *usr = (user_datum *)hashtab_search(pol->symtab[SYM_USERS].table, name);
        if (!usr)
            goto out;
        ctx->user = usr->value;
    }
    name = take_to(&pos, ':', &delim);
    if (delim != ':')
        goto out;
    {
        auto *role = (role_datum *)hashtab_search(pol->symtab[SYM_ROLES].table, name);
        if (!role)
            goto out;
        ctx->role = role->value;
    }
    // The type may end the text, so a missing colon is no error here. delim goes to the MLS
    // parser, which needs it to know whether a range follows.
    name = take_to(&pos, ':', &delim);
    {
        auto *typdatum = (type_datum *)hashtab_search(pol->symtab[SYM_TYPES].table, name);
        // Attributes share the symbol table with types but cannot be the type of a context.
        if (!typdatum || typdatum->attribute)
            goto out;
        ctx->type = typdatum->value;
    }
    rc = mls_context_to_sid(pol, delim, &pos, ctx, sidtabp, def_sid);
    if (rc)
        goto out;
    rc = -EINVAL;
    {
        // The length given must not reach beyond what was parsed. If parsing stopped after 5
        // bytes, a length of 5 passes, 6 passes when byte 5 is NUL, and 7 is refused.
        size_t used = (size_t)(pos - scontext);
        // A length that counts the terminating NUL is accepted too, with or
        // without a range after the type.
        if (used < scontext_len && !(used + 1 == scontext_len && scontext[used] == 0))
            goto out;
    }
    if (!policydb_context_isvalid(pol, ctx))
        goto out;
    return 0;
out:
    context_destroy(ctx);
    return rc;
}

namespace {

// Copies are made before the reader side is taken, because gfp may allow sleeping. With force, a
// text the policy cannot resolve is stored as it stands and still gets a SID.
int context_to_sid_core(const char *scontext, u32 scontext_len, u32 *sid, u32 def_sid, gfp_t gfp, bool force)
{
    // The copy takes one byte more: a length of 4 GiB - 1 would wrap it.
    if (!scontext_len || scontext_len == 0xffffffffu)
        return -EINVAL;
    *sid = SETOVRA_SID_NULL;
    if (!ss_initialized) {
        // With no policy loaded only the initial names are known. The comparison stays within
        // scontext_len, as the text need not be terminated: "kernel" with length 6, or 7 counting
        // the NUL, gives SID 1. Other texts give the kernel SID and no error.
        for (u32 i = 1; i <= SETOVRA_NUM_INITIAL_SIDS; i++)
            if (strnlen(scontext, scontext_len) == strlen(initial_sid_to_string[i]) &&
                !strncmp(initial_sid_to_string[i], scontext, scontext_len)) {
                *sid = i;
                return 0;
            }
        *sid = SETOVRA_SID_KERNEL;
        return 0;
    }
    char *scontext2 = (char *)kmalloc((size_t)scontext_len + 1, gfp);
    if (!scontext2)
        return -ENOMEM;
    memcpy(scontext2, scontext, scontext_len);
    scontext2[scontext_len] = 0;
    char *str = nullptr;
    if (force) {
        // A second copy is needed because parsing puts NULs into scontext2 at the colons, while
        // the stored text has to stay whole.
        str = (char *)kmemdup(scontext2, (size_t)scontext_len + 1, gfp);
        if (!str) {
            kfree(scontext2);
            return -ENOMEM;
        }
    }
    int rc;
    {
        policy_read_guard g;
        context ctx;
        rc = string_to_context_struct(&policydb, &sidtab, scontext2, scontext_len, &ctx, def_sid);
        // Only -EINVAL turns into a raw-text context; running out of memory still fails. The
        // failed parse left ctx empty, so it can take over str. Clearing the local pointer hands
        // over ownership, and the kfree at the end then does nothing.
        if (rc == -EINVAL && force) {
            ctx.str = str;
            ctx.len = scontext_len;
            str = nullptr;
            rc = 0;
        }
        if (!rc) {
            // The table keeps a deep copy, so ctx and any text it took over are destroyed here.
            rc = sidtab_context_to_sid(&sidtab, &ctx, sid);
            context_destroy(&ctx);
        }
    }
    kfree(scontext2);
    kfree(str);
    return rc;
}

} // namespace

extern "C" int security_context_to_sid(const char *scontext, u32 scontext_len, u32 *sid, gfp_t gfp)
{
    return context_to_sid_core(scontext, scontext_len, sid, SETOVRA_SID_NULL, gfp, false);
}

// Force is on, so a text the policy does not know still yields a SID. def_sid is handed on to the
// range parser and plays no part in resolving user, role or type.
extern "C" int security_context_to_sid_default(const char *scontext, u32 scontext_len, u32 *sid,
                                               u32 def_sid, gfp_t gfp)
{
    return context_to_sid_core(scontext, scontext_len, sid, def_sid, gfp, true);
}

// Allocates with GFP_KERNEL, so it must be called where sleeping is allowed.
extern "C" int security_context_to_sid_force(const char *scontext, u32 scontext_len, u32 *sid)
{
    return context_to_sid_core(scontext, scontext_len, sid, SETOVRA_SID_NULL, GFP_KERNEL, true);
}

// ---------------------------------------------------------------- labelling

namespace {

// Runs under the caller's reader side, hence GFP_ATOMIC. If a text cannot be built the message is
// lost, but the caller's verdict is unaffected.
void audit_invalid_compute(context *scontext, context *tcontext, context *newcontext, u16 tclass)
{
    char *s = nullptr, *t = nullptr, *n = nullptr;
    u32 len;
    if (!context_struct_to_string(newcontext, &n, &len) && !context_struct_to_string(scontext, &s, &len) &&
        !context_struct_to_string(tcontext, &t, &len))
        audit_log(current->audit_context, GFP_ATOMIC, AUDIT_SETOVRA_ERR,
                  "security_compute_sid:  invalid context %s for scontext=%s tcontext=%s tclass=%s",
                  n, s, t, class_name(tclass));
    kfree(s);
    kfree(t);
    kfree(n);
}

} // namespace

// Computes the context in layers, each able to override the one before: class defaults, then a
// type rule, then a rule by object name, then a role transition. The MLS range is worked out last.
// kern tells whether orig_tclass is a kernel or a policy class number.
extern "C" int security_compute_sid(u32 ssid, u32 tsid, u16 orig_tclass, u32 specified, const char *objname,
                                    u32 *out_sid, bool kern)
{
    if (!ss_initialized) {
        *out_sid = orig_tclass == 2 ? ssid : tsid;
        return 0;
    }
    context newcontext;
    context_init(&newcontext);
    int rc = 0;
    {
        policy_read_guard g;
        u16 tclass;
        bool sock;
        // The rules need the policy's class number and the socket test needs the kernel's, so each
        // branch derives the one it was not given.
        if (kern) {
            tclass = unmap_class(orig_tclass);
            sock = setovra_is_socket_kclass(orig_tclass);
        } else {
            tclass = orig_tclass;
            sock = setovra_is_socket_kclass(map_class(orig_tclass));
        }
        context *scontext = sidtab_search(&sidtab, ssid);
        context *tcontext = sidtab_search(&sidtab, tsid);
        if (!scontext || !tcontext) {
            pr_err("SETovra: %s:  unrecognized SID %d\n", "security_compute_sid", (int)(!scontext ? ssid : tsid));
            return -EINVAL;
        }
        // A class the policy does not know leaves cladatum null. The computation goes on with the
        // built-in defaults and does not fail here.
        class_datum *cladatum = tclass && tclass <= policydb.symtab[SYM_CLASSES].nprim
                                    ? policydb.class_val_to_struct[tclass - 1] : nullptr;
        bool proc = tclass == policydb.process_class || sock;
        // Transitions and changes take the source's user unless the class asks for the target's. A
        // member takes the target's user regardless of class defaults.
        switch (specified) {
        case AVTAB_TRANSITION:
        case AVTAB_CHANGE:
            newcontext.user = cladatum && cladatum->default_user == DEFAULT_TARGET ? tcontext->user : scontext->user;
            break;
        case AVTAB_MEMBER:
            newcontext.user = tcontext->user;
            break;
        }
        // Without class defaults a process or socket starts with the source's role and type, while
        // other objects get OBJECT_R_VAL and the target's type. A file created by a process of
        // type 5 in a directory of type 8 thus starts out as type 8.
        if (cladatum && cladatum->default_role == DEFAULT_SOURCE)
            newcontext.role = scontext->role;
        else if (cladatum && cladatum->default_role == DEFAULT_TARGET)
            newcontext.role = tcontext->role;
        else
            newcontext.role = proc ? scontext->role : OBJECT_R_VAL;
        if (cladatum && cladatum->default_type == DEFAULT_SOURCE)
            newcontext.type = scontext->type;
        else if (cladatum && cladatum->default_type == DEFAULT_TARGET)
            newcontext.type = tcontext->type;
        else
            newcontext.type = proc ? scontext->type : tcontext->type;

        avtab_key avkey = { (u16)scontext->type, (u16)tcontext->type, tclass, (u16)specified };
        // The unconditional table has priority. Conditional rules are consulted only if it has no
        // entry, and there the first node marked AVTAB_ENABLED is taken, since a rule whose branch
        // is switched off stays in the table without that mark.
        avtab_datum *avdatum = avtab_search(&policydb.te_avtab, &avkey);
        if (!avdatum)
            for (avtab_node *n = avtab_search_node(&policydb.te_cond_avtab, &avkey); n;
                 n = avtab_search_node_next(n, specified))
                if (n->key.specified & AVTAB_ENABLED) {
                    avdatum = &n->datum;
                    break;
                }
        if (avdatum)
            newcontext.type = avdatum->data;
        // The bitmap lets target types that no name rule mentions skip the hash lookup. ft only
        // borrows objname as a search key, and a match overrides the type chosen by the rule
        // above.
        if (objname && ebitmap_get_bit(&policydb.filename_trans_ttypes, tcontext->type)) {
            filename_trans ft = { scontext->type, tcontext->type, tclass, (char *)objname };
            if (auto *otype = (filename_trans_datum *)hashtab_search(policydb.filename_trans, &ft))
                newcontext.type = otype->otype;
        }
        // The match is on the target's own type, not on the type just computed. The first entry
        // with the same role, type and class wins.
        if (specified & AVTAB_TRANSITION)
            for (role_trans *tr = policydb.role_tr; tr; tr = tr->next)
                if (tr->role == scontext->role && tr->type == tcontext->type && tr->tclass == tclass) {
                    newcontext.role = tr->new_role;
                    break;
                }
        rc = mls_compute_sid(&policydb, scontext, tcontext, tclass, specified, &newcontext, sock);
        // While permissive an invalid result is logged but still gets a SID, so labelling goes on.
        // Enforcing turns it into -EACCES and out_sid is not written.
        if (!rc && !policydb_context_isvalid(&policydb, &newcontext)) {
            audit_invalid_compute(scontext, tcontext, &newcontext, tclass);
            if (enforcing())
                rc = -EACCES;
        }
        if (!rc)
            rc = sidtab_context_to_sid(&sidtab, &newcontext, out_sid);
    }
    context_destroy(&newcontext);
    return rc;
}

// Takes a kernel class number. A null qstr means there is no object name, so the rules by name are
// not consulted.
extern "C" int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const struct qstr *qstr, u32 *out_sid)
{
    return security_compute_sid(ssid, tsid, tclass, AVTAB_TRANSITION, qstr ? (const char *)qstr->name : nullptr,
                                out_sid, true);
}

extern "C" int security_transition_sid_user(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid)
{
    return security_compute_sid(ssid, tsid, tclass, AVTAB_TRANSITION, objname, out_sid, false);
}

// Member queries, like change queries, pass a policy class number and no object name, so rules by
// name do not apply to them.
extern "C" int security_member_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid)
{
    return security_compute_sid(ssid, tsid, tclass, AVTAB_MEMBER, nullptr, out_sid, false);
}

extern "C" int security_change_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid)
{
    return security_compute_sid(ssid, tsid, tclass, AVTAB_CHANGE, nullptr, out_sid, false);
}

// ---------------------------------------------------------------- booleans, capabilities

extern "C" void security_load_policycaps(void)
{
    // install_policy calls this while it holds the writer side, right after the new database is in
    // place, so the flags follow the policy they are read from.
    setovra_policycap_netpeer = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_NETPEER);
    setovra_policycap_openperm = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_OPENPERM);
    setovra_policycap_alwaysnetwork = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_ALWAYSNETWORK);
}

extern "C" int security_policycap_supported(unsigned int req_cap)
{
    policy_read_guard g;
    return ebitmap_get_bit(&policydb.policycaps, req_cap);
}

// Before the first load both answers are 0, so a status page created then reports unknown
// permissions as denied.
extern "C" int security_get_reject_unknown(void) { return ss_initialized ? policydb.reject_unknown : 0; }
extern "C" int security_get_allow_unknown(void) { return ss_initialized ? policydb.allow_unknown : 0; }
extern "C" int security_mls_enabled(void) { return policydb.mls_enabled; }

namespace {

// Entry i describes the boolean with value i + 1. The caller owns both arrays and the names. A
// policy without booleans succeeds with null arrays and length 0. The callers hold the reader
// side, so allocation is atomic.
int get_bools_of(struct policydb *p, int *len, char ***names, int **values)
{
    *len = 0;
    *names = nullptr;
    *values = nullptr;
    int n = (int)p->symtab[SYM_BOOLS].nprim;
    if (!n)
        return 0;
    auto **nm = (char **)kcalloc((size_t)n, sizeof(char *), GFP_ATOMIC);
    auto *vals = (int *)kcalloc((size_t)n, sizeof(int), GFP_ATOMIC);
    if (!nm || !vals)
        goto err;
    for (int i = 0; i < n; i++) {
        vals[i] = p->bool_val_to_struct[i]->state;
        nm[i] = kstrdup(sym_name(p, SYM_BOOLS, (u32)i + 1), GFP_ATOMIC);
        if (!nm[i])
            goto err;
    }
    *len = n;
    *names = nm;
    *values = vals;
    return 0;
err:
    // The array came zeroed, so names not yet copied are null and kfree ignores them. If the array
    // itself could not be allocated there is nothing to walk.
    if (nm)
        for (int i = 0; i < n; i++)
            kfree(nm[i]);
    kfree(nm);
    kfree(vals);
    return -ENOMEM;
}

void free_bools(int len, char **names, int *values)
{
    if (names)
        for (int i = 0; i < len; i++)
            kfree(names[i]);
    kfree(names);
    kfree(values);
}

// Carries the live states into p by name, because a boolean's number may differ between policies.
// Booleans new in p keep the state from its image, and those p lacks are dropped. p is not
// published yet, so just the snapshot of the live policy needs the lock.
int preserve_booleans(struct policydb *p)
{
    int nbools;
    char **bnames;
    int *bvalues;
    int rc;
    {
        policy_read_guard g;
        rc = get_bools_of(&policydb, &nbools, &bnames, &bvalues);
    }
    if (rc)
        return rc;
    for (int i = 0; i < nbools; i++) {
        auto *b = (cond_bool_datum *)hashtab_search(p->symtab[SYM_BOOLS].table, bnames[i]);
        if (b)
            b->state = bvalues[i];
    }
    // The loaded conditionals were evaluated for the states in the image, so they are evaluated
    // again to make their rules follow the states just copied.
    for (cond_node *c = p->cond_list; c; c = c->next)
        evaluate_cond_node(p, c);
    free_bools(nbools, bnames, bvalues);
    return 0;
}

} // namespace

extern "C" int security_get_bools(int *len, char ***names, int **values)
{
    policy_read_guard g;
    return get_bools_of(&policydb, len, names, values);
}

// Sets all booleans at once, in the order security_get_bools returns them; any non-zero value
// counts as 1. The count must equal the live policy's, so a list taken from a policy with a
// different number of booleans is refused with -EFAULT.
extern "C" int security_set_bools(int len, int *values)
{
    u32 seqno;
    {
        policy_write_guard g;
        if (len < 0 || (u32)len != policydb.symtab[SYM_BOOLS].nprim)
            return -EFAULT;
        for (int i = 0; i < len; i++) {
            cond_bool_datum *b = policydb.bool_val_to_struct[i];
            int v = values[i] ? 1 : 0;
            if (v != b->state) {
                // Logged before the assignment, as old_val is read from the live state. Unchanged
                // booleans leave no record.
                audit_log(current->audit_context, GFP_ATOMIC, AUDIT_SETOVRA_MAC_CONFIG_CHANGE,
                          "bool=%s val=%d old_val=%d auid=%u ses=%u", sym_name(&policydb, SYM_BOOLS, (u32)i + 1),
                          v, b->state, from_kuid(&init_user_ns, audit_get_loginuid(current)),
                          audit_get_sessionid(current));
                b->state = v;
            }
        }
        for (cond_node *c = policydb.cond_list; c; c = c->next)
            if (int rc = evaluate_cond_node(&policydb, c))
                return rc;
        // Changed rules make earlier decisions out of date just as a new policy does, so the
        // number is raised under the same lock. It is announced only after the lock is released.
        seqno = ++latest_granting;
    }
    notify_policy_change(seqno);
    return 0;
}

extern "C" int security_get_bool_value(int index)
{
    policy_read_guard g;
    if (index < 0 || (u32)index >= policydb.symtab[SYM_BOOLS].nprim)
        return -EFAULT;
    return policydb.bool_val_to_struct[index]->state;
}

// ---------------------------------------------------------------- policy load

namespace {

// oldp supplies the names for the numbers in a context and newp the numbers for those names, so
// the old database has to stay intact until the whole table is converted.
struct convert_context_args {
    struct policydb *oldp;
    struct policydb *newp;
};

// Old level -> new level by names; false when a name is gone.
bool convert_level(struct policydb *oldp, struct policydb *newp, mls_level *l)
{
    auto *lev = (level_datum *)hashtab_search(newp->symtab[SYM_LEVELS].table, sym_name(oldp, SYM_LEVELS, l->sens));
    if (!lev)
        return false;
    // The new map is built aside and replaces the old one only when complete, so a failure leaves
    // the level as it was. Category bit 2 is value 3; if its name has value 7 in the new policy,
    // bit 6 is set.
    ebitmap cats;
    ebitmap_init(&cats);
    int rc = ebitmap_for_each(&l->cat, [&](u32 bit) {
        auto *cat = (cat_datum *)hashtab_search(newp->symtab[SYM_CATS].table, sym_name(oldp, SYM_CATS, bit + 1));
        if (!cat)
            return -EINVAL;
        return ebitmap_set_bit(&cats, cat->value - 1, 1);
    });
    if (rc) {
        ebitmap_destroy(&cats);
        return false;
    }
    ebitmap_destroy(&l->cat);
    l->cat = cats;
    l->sens = lev->level->sens;
    return true;
}

} // namespace

extern "C" {

// Rewrites one entry of the cloned table into the new policy's numbers. A context that cannot be
// expressed there is no error: it becomes its old text under the same SID, and a later load may
// map it again. Failures such as a lack of memory do stop the load.
static int convert_context(u32 key, struct context *c, void *p)
{
    auto *args = (convert_context_args *)p;
    // The initial SIDs were filled in from the new policy by policydb_load_isids and already use
    // its numbers. clone_sid leaves out the same range.
    if (key <= SETOVRA_NUM_INITIAL_SIDS)
        return 0;
    // This context is raw text already. A copy is parsed, as parsing cuts the string and the text
    // is still needed. If the new policy accepts it, the parsed form replaces it; -EINVAL keeps it
    // as text.
    if (c->str) {
        char *s = kstrdup(c->str, GFP_KERNEL);
        if (!s)
            return -ENOMEM;
        context ctx;
        int rc = string_to_context_struct(args->newp, nullptr, s, c->len, &ctx, SETOVRA_SID_NULL);
        kfree(s);
        if (!rc) {
            pr_info("SETovra:  Context %s became valid (mapped).\n", c->str);
            context_destroy(c);
            *c = ctx;
            return 0;
        }
        if (rc == -EINVAL)
            return 0;
        pr_err("SETovra:   Unable to map context %s, rc = %d.\n", c->str, -rc);
        return rc;
    }
    // c is overwritten step by step, so an untouched copy is kept from which the old text can be
    // printed if a later step fails.
    context oldc;
    if (int rc = context_cpy(&oldc, c))
        return rc;
    bool valid = true;
    struct policydb *oldp = args->oldp, *newp = args->newp;
    auto *usr = (user_datum *)hashtab_search(newp->symtab[SYM_USERS].table, sym_name(oldp, SYM_USERS, c->user));
    auto *role = (role_datum *)hashtab_search(newp->symtab[SYM_ROLES].table, sym_name(oldp, SYM_ROLES, c->role));
    auto *typdatum = (type_datum *)hashtab_search(newp->symtab[SYM_TYPES].table, sym_name(oldp, SYM_TYPES, c->type));
    if (!usr || !role || !typdatum || typdatum->attribute)
        valid = false;
    else {
        c->user = usr->value;
        c->role = role->value;
        c->type = typdatum->value;
    }
    if (valid) {
        if (oldp->mls_enabled && newp->mls_enabled) {
            valid = convert_level(oldp, newp, &c->range.level[0]) && convert_level(oldp, newp, &c->range.level[1]);
        } else if (oldp->mls_enabled) {
            // The new policy has no MLS, so the category maps are freed and the sensitivities
            // cleared.
            ebitmap_destroy(&c->range.level[0].cat);
            ebitmap_destroy(&c->range.level[1].cat);
            c->range.level[0].sens = c->range.level[1].sens = 0;
        } else if (newp->mls_enabled) {
            // The old policy had no levels to convert, so the context takes the range that the new
            // policy gives its unlabeled initial SID.
            ocontext *oc = newp->ocontexts[OCON_ISID];
            while (oc && oc->sid[0] != SETOVRA_SID_UNLABELED)
                oc = oc->next;
            if (!oc) {
                pr_err("SETovra:  unable to look up the initial SIDs list\n");
                valid = false;
            } else if (mls_range_set(c, &oc->context[0].range)) {
                context_destroy(&oldc);
                return -ENOMEM;
            }
        }
    }
    // Each name may exist in the new policy while the combination is not permitted. Enforcing
    // turns such a context into text; permissive mode keeps the converted numbers and warns.
    if (valid && !policydb_context_isvalid(newp, c)) {
        if (enforcing())
            valid = false;
        else {
            char *s = nullptr;
            u32 len;
            // The old text, printed by the old policy (still live).
            if (!context_struct_to_string(&oldc, &s, &len))
                pr_warn("SETovra:  Context %s would be invalid if enforcing\n", s);
            kfree(s);
        }
    }
    if (!valid) {
        char *s = nullptr;
        u32 len;
        int rc = context_struct_to_string(&oldc, &s, &len);
        if (rc) {
            context_destroy(&oldc);
            return rc;
        }
        // Drops whatever was converted so far. s becomes the context's own text and is therefore
        // not freed here; len counts its terminating NUL.
        context_destroy(c);
        c->str = s;
        c->len = len;
        pr_info("SETovra:  Context %s became invalid (unmapped).\n", s);
    }
    context_destroy(&oldc);
    return 0;
}

} // extern "C"

namespace {

struct clone_args {
    struct sidtab *dst;
};

// Copies each context under its existing number, so SIDs held elsewhere keep their meaning across
// a reload. The initial SIDs are already present in the new table.
int clone_sid(u32 sid, struct context *c, void *p)
{
    if (sid <= SETOVRA_NUM_INITIAL_SIDS)
        return 0;
    return sidtab_insert(((clone_args *)p)->dst, sid, c);
}

// Publishes a built database, SID table and mapping together with a new
// sequence number; the mapping replaced is the caller's to free.
struct setovra_mapping *install_policy(struct policydb *newp, struct sidtab *newsidtab,
                                       struct setovra_mapping *map, u16 map_size, u32 *seqno)
{
    policy_write_guard g;
    // The database is copied by value, so the live object now owns everything newp points to. The
    // caller may free newp's own memory but must not destroy its contents. Since all parts change
    // in one write section, readers under the lock see either the old set or the new one.
    memcpy(&policydb, newp, sizeof(policydb));
    sidtab_set(&sidtab, newsidtab);
    security_load_policycaps();
    struct setovra_mapping *old = current_mapping;
    current_mapping = map;
    current_mapping_size = map_size;
    ss_initialized = 1;
    *seqno = ++latest_granting;
    return old;
}

} // namespace

// When set, it runs during the first load after the new policy has been built and before it is
// published. Reloads do not call it.
void (*security_load_policy_built_hook)(void);

extern "C" int security_load_policy(void *data, size_t len)
{
    policy_file file = { (char *)data, len };
    if (!ss_initialized) {
        // Queries such as the port and file-system labels read the live
        // database and table before the first load too: both are built
        // aside and published whole, with the mapping, under the writer side.
        auto *newp = (struct policydb *)kzalloc(sizeof(struct policydb), GFP_KERNEL);
        if (!newp)
            return -ENOMEM;
        avtab_cache_init();
        struct sidtab newsidtab;
        struct setovra_mapping *map = nullptr;
        u16 map_size = 0;
        int rc = policydb_read(newp, &file);
        if (rc) {
            kfree(newp);
            avtab_cache_destroy();
            return rc;
        }
        // Records the image's size, which security_read_policy later uses to size its buffer.
        newp->len = len;
        rc = setovra_set_mapping(newp, &map, &map_size);
        if (!rc) {
            rc = policydb_load_isids(newp, &newsidtab);
            if (rc)
                kfree(map);
        }
        if (rc) {
            policydb_destroy(newp);
            kfree(newp);
            avtab_cache_destroy();
            return rc;
        }
        if (auto hook = READ_ONCE(security_load_policy_built_hook))
            hook();
        u32 seqno;
        install_policy(newp, &newsidtab, map, map_size, &seqno);
        kfree(newp);
        setovra_complete_init();
        notify_policy_change(seqno);
        return 0;
    }

    // One allocation holds the new database and, behind it, room to set the old one aside. Freeing
    // newpolicydb therefore releases both.
    auto *newpolicydb = (struct policydb *)kzalloc(2 * sizeof(struct policydb), GFP_KERNEL);
    if (!newpolicydb)
        return -ENOMEM;
    struct policydb *oldpolicydb = newpolicydb + 1;
    struct sidtab newsidtab, oldsidtab;
    struct setovra_mapping *map = nullptr;
    u16 map_size = 0;
    bool shut = false;
    int rc = policydb_read(newpolicydb, &file);
    if (rc) {
        kfree(newpolicydb);
        return rc;
    }
    newpolicydb->len = len;
    if (policydb.mls_enabled && !newpolicydb->mls_enabled)
        pr_info("SETovra: Disabling MLS support...\n");
    else if (!policydb.mls_enabled && newpolicydb->mls_enabled)
        pr_info("SETovra: Enabling MLS support...\n");
    rc = policydb_load_isids(newpolicydb, &newsidtab);
    if (rc) {
        pr_err("SETovra:  unable to load the initial SIDs\n");
        policydb_destroy(newpolicydb);
        kfree(newpolicydb);
        return rc;
    }
    rc = setovra_set_mapping(newpolicydb, &map, &map_size);
    if (rc)
        goto err;
    rc = preserve_booleans(newpolicydb);
    if (rc) {
        pr_err("SETovra:  unable to preserve booleans\n");
        goto err;
    }
    // From here on the live table takes no new SIDs, so the clone below cannot miss one. shut
    // tells the error path that this has to be undone.
    sidtab_shutdown(&sidtab);
    shut = true;
    {
        clone_args ca = { &newsidtab };
        rc = sidtab_map(&sidtab, clone_sid, &ca);
        if (rc)
            goto err;
    }
    {
        convert_context_args args = { &policydb, newpolicydb };
        rc = sidtab_map(&newsidtab, convert_context, &args);
        if (rc) {
            pr_err("SETovra:  unable to convert the internal representation of contexts in the new SID table\n");
            goto err;
        }
    }
    // install_policy overwrites the live objects, so their contents are moved aside by value first
    // to be destroyed afterwards.
    memcpy(oldpolicydb, &policydb, sizeof(policydb));
    spin_lock_init(&oldsidtab.lock);
    sidtab_set(&oldsidtab, &sidtab);
    {
        u32 seqno;
        struct setovra_mapping *oldmap = install_policy(newpolicydb, &newsidtab, map, map_size, &seqno);
        // The old parts can go only after install_policy has returned: getting the writer side
        // meant waiting for the current readers, and later readers find the new policy.
        policydb_destroy(oldpolicydb);
        sidtab_destroy(&oldsidtab);
        kfree(oldmap);
        kfree(newpolicydb);
        notify_policy_change(seqno);
    }
    return 0;
err:
    // Nothing live has been replaced on any path to this point, so just the newly built parts are
    // undone. map is still null if the mapping itself failed, and kfree accepts that.
    kfree(map);
    sidtab_destroy(&newsidtab);
    policydb_destroy(newpolicydb);
    kfree(newpolicydb);
    // A failed reload must not leave the live table unable to grow.
    if (shut)
        sidtab_reopen(&sidtab);
    return rc;
}

extern "C" size_t security_policydb_len(void)
{
    policy_read_guard g;
    return policydb.len;
}

extern "C" int security_read_policy(void **data, size_t *len)
{
    if (!ss_initialized)
        return -EINVAL;
    size_t n = security_policydb_len();
    // Allocated outside the lock because this may sleep. The caller frees the buffer with vfree.
    // fp.len is what is left of the space after writing, so n - fp.len is the size of the output.
    void *buf = vmalloc_user(n);
    if (!buf)
        return -ENOMEM;
    policy_file fp = { (char *)buf, n };
    int rc;
    {
        policy_read_guard g;
        rc = policydb_write(&policydb, &fp);
    }
    if (rc) {
        vfree(buf);
        return rc;
    }
    *data = buf;
    *len = n - fp.len;
    return 0;
}

// ---------------------------------------------------------------- status page

struct page *setovra_status_page;
DEFINE_MUTEX(setovra_status_lock);   // setovra_status_page and its fields

// Creates the page on first request and returns the same one from then on. A failed allocation
// returns null and the next call tries again. status_update does nothing while there is no page,
// so the fields are filled from the current state here.
extern "C" struct page *setovra_kernel_status_page(void)
{
    mutex_lock(&setovra_status_lock);
    if (!setovra_status_page) {
        setovra_status_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (setovra_status_page) {
            auto *st = (setovra_kernel_status *)page_address(setovra_status_page);
            st->version = 1;
            st->sequence = 0;
            st->enforcing = (u32)enforcing();
            st->policyload = 0;
            st->deny_unknown = !security_get_allow_unknown();
        }
    }
    struct page *p = setovra_status_page;
    mutex_unlock(&setovra_status_lock);
    return p;
}

namespace {

template <typename F>
void status_update(F store)
{
    // Lets readers of the page do without a lock: sequence is odd while the fields change and even
    // when they belong together. It goes from 4 to 5, the fields are stored, then to 6. A reader
    // that sees an odd or changed number has to read again. The barriers keep the stores between
    // the two steps.
    mutex_lock(&setovra_status_lock);
    if (setovra_status_page) {
        auto *st = (setovra_kernel_status *)page_address(setovra_status_page);
        WRITE_ONCE(st->sequence, st->sequence + 1);
        smp_wmb();
        store(st);
        smp_wmb();
        WRITE_ONCE(st->sequence, st->sequence + 1);
    }
    mutex_unlock(&setovra_status_lock);
}

} // namespace

extern "C" void setovra_status_update_setenforce(int enforcing_now)
{
    status_update([&](setovra_kernel_status *st) { WRITE_ONCE(st->enforcing, (u32)enforcing_now); });
}

extern "C" void setovra_status_update_policyload(int seqno)
{
    status_update([&](setovra_kernel_status *st) {
        WRITE_ONCE(st->policyload, (u32)seqno);
        WRITE_ONCE(st->deny_unknown, (u32)!security_get_allow_unknown());
    });
}

// ---------------------------------------------------------------- labelling queries

namespace {

// The entry's SID(s), interned on first use.
// The entry's SID slots are shared by every reader: a slot only ever
// receives a valid SID, so a failed intern beside another CPU's good one
// cannot turn it back to 0 between a reader's test and its use.
int ocontext_sid(ocontext *c, int n)
{
    for (int i = 0; i < n; i++) {
        if (READ_ONCE(c->sid[i]))
            continue;
        u32 sid;
        if (int rc = sidtab_context_to_sid(&sidtab, &c->context[i], &sid))
            return rc;
        WRITE_ONCE(c->sid[i], sid);
    }
    return 0;
}

} // namespace

// The first matching entry wins, so the policy's order matters: if a range of 1024 to 65535 stands
// before one for just 8080, port 8080 gets the wide range's SID. Both ends are inclusive. No match
// gives the default port SID and counts as success.
extern "C" int security_port_sid(u8 protocol, u16 port, u32 *out_sid)
{
    policy_read_guard g;
    for (ocontext *c = policydb.ocontexts[OCON_PORT]; c; c = c->next)
        if (c->u.port.protocol == protocol && c->u.port.low_port <= port && c->u.port.high_port >= port) {
            if (int rc = ocontext_sid(c, 1))
                return rc;
            *out_sid = c->sid[0];
            return 0;
        }
    *out_sid = SETOVRA_SID_PORT;
    return 0;
}

// Both contexts of the entry are interned, though only the first SID is returned here. Names must
// match in full, and an unknown interface gets the default SID.
extern "C" int security_netif_sid(const char *name, u32 *if_sid)
{
    policy_read_guard g;
    for (ocontext *c = policydb.ocontexts[OCON_NETIF]; c; c = c->next)
        if (!strcmp(name, c->u.name)) {
            if (int rc = ocontext_sid(c, 2))
                return rc;
            *if_sid = c->sid[0];
            return 0;
        }
    *if_sid = SETOVRA_SID_NETIF;
    return 0;
}

// The first entry whose masked comparison fits wins. Only the given address is masked, so an entry
// with address bits outside its own mask would match nothing. Other domains and unmatched
// addresses get the default node SID.
extern "C" int security_node_sid(u16 domain, const void *addrp, u32 addrlen, u32 *out_sid)
{
    policy_read_guard g;
    ocontext *c = nullptr;
    if (domain == 2) {
        if (addrlen != 4)
            return -EINVAL;
        u32 addr;
        memcpy(&addr, addrp, 4);
        for (c = policydb.ocontexts[OCON_NODE]; c; c = c->next)
            if ((addr & c->u.node.mask) == c->u.node.addr)
                break;
    } else if (domain == 10) {
        if (addrlen != 16)
            return -EINVAL;
        u32 addr[4];
        memcpy(addr, addrp, 16);
        for (c = policydb.ocontexts[OCON_NODE6]; c; c = c->next) {
            int k = 0;
            // k counts the leading 32-bit words that match, so it reaches 4 only when the whole
            // address fits.
            while (k < 4 && (addr[k] & c->u.node6.mask[k]) == c->u.node6.addr[k])
                k++;
            if (k == 4)
                break;
        }
    }
    if (!c) {
        *out_sid = SETOVRA_SID_NODE;
        return 0;
    }
    if (int rc = ocontext_sid(c, 1))
        return rc;
    *out_sid = c->sid[0];
    return 0;
}

extern "C" int security_genfs_sid(const char *fstype, const char *path, u16 orig_sclass, u32 *sid)
{
    // Reduces a run of leading slashes to one, so "//a" is compared as "/a".
    while (path[0] == '/' && path[1] == '/')
        path++;
    policy_read_guard g;
    u16 sclass = unmap_class(orig_sclass);
    *sid = SETOVRA_SID_UNLABELED;
    genfs *gf = policydb.genfs;
    // The list is walked only as long as its names sort before fstype, which relies on it being
    // kept in ascending order.
    while (gf && strcmp(fstype, gf->fstype) > 0)
        gf = gf->next;
    if (!gf || strcmp(fstype, gf->fstype))
        return -ENOENT;
    for (ocontext *c = gf->head; c; c = c->next) {
        size_t len = strlen(c->u.name);
        // This is a plain prefix test and the first hit wins: an entry "/net" covers "/net/dev"
        // and also "/network". Longer prefixes have to come earlier in the list to take effect. An
        // entry with class 0 applies to all classes.
        if ((!c->v.sclass || sclass == c->v.sclass) && !strncmp(c->u.name, path, len)) {
            if (int rc = ocontext_sid(c, 1))
                return rc;
            *sid = c->sid[0];
            return 0;
        }
    }
    return -ENOENT;
}

// Reached in setovra_fs_use_of between the failed fs_use scan and the genfs lookup, while the
// reader side is held.
pause_point_of<const char *> fs_use_missed_pause;

int setovra_fs_use_of(const char *fstype, unsigned short *behavior, u32 *sid)
{
    // Both answers come from one policy: the genfs lookup takes the
    // (recursive) reader side again inside this one.
    policy_read_guard g;
    for (ocontext *c = policydb.ocontexts[OCON_FSUSE]; c; c = c->next)
        if (!strcmp(fstype, c->u.name)) {
            if (int rc = ocontext_sid(c, 1))
                return rc;
            *behavior = (unsigned short)c->v.behavior;
            *sid = c->sid[0];
            return 0;
        }
    fs_use_missed_pause.reached(fstype);
    // With no fs_use entry the label of the root directory decides, so the kernel's number for
    // "dir" is found by name. If the genfs lookup fails, the behavior is NONE and sid holds the
    // unlabeled SID which that lookup stored first.
    u16 dir = 0;
    for (u16 k = 1; k <= setovra_kernel_nclasses(); k++)
        if (!strcmp(secclass_map[k - 1].name, "dir"))
            dir = k;
    if (security_genfs_sid(fstype, "/", dir, sid))
        *behavior = SETOVRA_FS_USE_NONE;
    else
        *behavior = SETOVRA_FS_USE_GENFS;
    return 0;
}

namespace {

// Range choice of a reachable context; false when there is none.
bool user_range(const mls_range *caller, const user_datum *u, const mls_level **lo, const mls_level **hi)
{
    // Fits the caller's range to the user's. The low end is the user's default level if the
    // caller's range contains it, else the caller's low or the user's low where those fit. The
    // high end is the lower of the two highs. With simple ordered levels, caller 1 to 5 and user 0
    // to 9 with default 3 give 3 to 5.
    const mls_level *L = &caller->level[0], *H = &caller->level[1];
    const mls_level *UL = &u->range.level[0], *UH = &u->range.level[1], *D = &u->dfltlevel;
    if (mls_level_dom(D, L) && mls_level_dom(H, D))
        *lo = D;
    else if (mls_level_dom(L, D) && mls_level_dom(UH, L))
        *lo = L;
    else if (mls_level_dom(H, UL) && mls_level_dom(D, H))
        *lo = UL;
    else
        return false;
    if (mls_level_dom(UH, H))
        *hi = H;
    else if (mls_level_dom(H, UH))
        *hi = UH;
    else
        return false;
    return true;
}

} // namespace

// Works in two stages: it collects a SID for each valid pairing of the user's roles with their
// types, then keeps those that fromsid may transition to. Success with a null list means that none
// qualified. Otherwise the caller frees the array.
extern "C" int security_get_user_sids(u32 fromsid, const char *username, u32 **sids, u32 *nel)
{
    *sids = nullptr;
    *nel = 0;
    if (!ss_initialized)
        return 0;
    u32 *mysids = nullptr, mynel = 0, maxnel = 0;
    int rc = 0;
    {
        policy_read_guard g;
        context *fromcon = sidtab_search(&sidtab, fromsid);
        auto *user = (user_datum *)hashtab_search(policydb.symtab[SYM_USERS].table, username);
        if (!fromcon || !user)
            return -EINVAL;
        rc = ebitmap_for_each(&user->roles, [&](u32 rbit) {
            // Role and type bits beyond the policy's counts are skipped, because the bit number is
            // used as an index and, plus one, as a value.
            if (rbit >= policydb.symtab[SYM_ROLES].nprim)
                return 0;
            role_datum *role = policydb.role_val_to_struct[rbit];
            return ebitmap_for_each(&role->types, [&](u32 tbit) {
                if (tbit >= policydb.symtab[SYM_TYPES].nprim)
                    return 0;
                context usercon;
                context_init(&usercon);
                usercon.user = user->value;
                usercon.role = rbit + 1;
                usercon.type = tbit + 1;
                if (policydb.mls_enabled) {
                    const mls_level *lo, *hi;
                    if (!user_range(&fromcon->range, user, &lo, &hi))
                        return 0;
                    // The interned copy is deep: borrow the levels.
                    usercon.range.level[0] = *lo;
                    usercon.range.level[1] = *hi;
                }
                // The user's levels come from the image unchecked: only a
                // context the policy accepts is interned (and printed later).
                if (!policydb_context_isvalid(&policydb, &usercon))
                    return 0;
                u32 sid;
                if (int r = sidtab_context_to_sid(&sidtab, &usercon, &sid))
                    return r;
                if (mynel == maxnel) {
                    // Grows by 25 entries at a time. If this fails the old block is still held by
                    // mysids and is freed after the loop.
                    auto *n = (u32 *)krealloc(mysids, (maxnel + 25) * sizeof(u32), GFP_ATOMIC);
                    if (!n)
                        return -ENOMEM;
                    mysids = n;
                    maxnel += 25;
                }
                mysids[mynel++] = sid;
                return 0;
            });
        });
    }
    if (rc || !mynel) {
        kfree(mysids);
        return rc;
    }
    // The second stage runs without the policy lock, because this allocation and the cond_resched
    // below may sleep.
    auto *mysids2 = (u32 *)kcalloc(mynel, sizeof(u32), GFP_KERNEL);
    if (!mysids2) {
        kfree(mysids);
        return -ENOMEM;
    }
    u16 proc = 0;
    u32 trans = 0;
    // The access check takes kernel numbering, so the class number and the bit of its transition
    // permission are found by name in secclass_map.
    for (u16 k = 1; k <= setovra_kernel_nclasses(); k++)
        if (!strcmp(secclass_map[k - 1].name, "process")) {
            proc = k;
            for (u32 i = 0; i < 32 && secclass_map[k - 1].perms[i]; i++)
                if (!strcmp(secclass_map[k - 1].perms[i], "transition"))
                    trans = 1u << i;
        }
    u32 j = 0;
    for (u32 i = 0; i < mynel; i++) {
        struct av_decision avd;
        // Strict: a permissive domain reaches only what the policy allows.
        if (!avc_has_perm_noaudit(fromsid, mysids[i], proc, trans, 1, &avd))
            mysids2[j++] = mysids[i];
        cond_resched();
    }
    kfree(mysids);
    if (!j) {
        kfree(mysids2);
        return 0;
    }
    *sids = mysids2;
    *nel = j;
    return 0;
}

// Builds the context of sid with the range of mls_sid. Without a policy, or without MLS, there is
// no range to copy and sid is returned as it is.
extern "C" int security_sid_mls_copy(u32 sid, u32 mls_sid, u32 *new_sid)
{
    if (!ss_initialized || !policydb.mls_enabled) {
        *new_sid = sid;
        return 0;
    }
    context newcon;
    context_init(&newcon);
    int rc;
    {
        policy_read_guard g;
        context *c1 = sidtab_search(&sidtab, sid);
        context *c2 = sidtab_search(&sidtab, mls_sid);
        if (!c1 || !c2) {
            pr_err("SETovra: %s:  unrecognized SID %d\n", "security_sid_mls_copy", (int)(!c1 ? sid : mls_sid));
            return -EINVAL;
        }
        newcon.user = c1->user;
        newcon.role = c1->role;
        newcon.type = c1->type;
        // Unlike the borrowed levels in security_get_user_sids, this copy belongs to newcon, which
        // is why newcon is destroyed at the end.
        rc = mls_range_cpy(&newcon.range, &c2->range);
        if (!rc && !policydb_context_isvalid(&policydb, &newcon)) {
            char *s = nullptr;
            u32 len;
            bool have = !context_struct_to_string(&newcon, &s, &len);
            // An invalid combination fails only while enforcing. Otherwise it is reported and
            // still gets a SID.
            if (enforcing()) {
                if (have)
                    audit_log(current->audit_context, GFP_ATOMIC, AUDIT_SETOVRA_ERR,
                              "security_sid_mls_copy: invalid context %s", s);
                rc = -EINVAL;
            } else if (have) {
                pr_warn("SETovra:  Context %s would be invalid if enforcing\n", s);
            }
            kfree(s);
        }
        if (!rc)
            rc = sidtab_context_to_sid(&sidtab, &newcon, new_sid);
    }
    context_destroy(&newcon);
    return rc;
}

// Settles on one SID for a peer labelled by two mechanisms. If just one label is present, that one
// is used. With both present and MLS enabled, the two ranges must be equal, and the xfrm SID is
// returned; a mismatch gives -EACCES and leaves peer_sid null.
extern "C" int security_net_peersid_resolve(u32 nlbl_sid, u32 nlbl_type, u32 xfrm_sid, u32 *peer_sid)
{
    *peer_sid = SETOVRA_SID_NULL;
    if (!xfrm_sid) {
        *peer_sid = nlbl_sid;
        return 0;
    }
    if (!nlbl_sid || nlbl_type == 5) {
        *peer_sid = xfrm_sid;
        return 0;
    }
    if (!policydb.mls_enabled)
        return 0;
    policy_read_guard g;
    context *n = sidtab_search(&sidtab, nlbl_sid);
    context *x = sidtab_search(&sidtab, xfrm_sid);
    if (!n || !x) {
        pr_err("SETovra: %s:  unrecognized SID %d\n", "security_net_peersid_resolve", (int)(!n ? nlbl_sid : xfrm_sid));
        return -EINVAL;
    }
    if (mls_level_eq(&n->range.level[0], &x->range.level[0]) && mls_level_eq(&n->range.level[1], &x->range.level[1])) {
        *peer_sid = xfrm_sid;
        return 0;
    }
    return -EACCES;
}

namespace {

// Expects an array that was zeroed when allocated, since a partly filled one is passed here after
// a failure and its empty slots go to kfree.
void free_names(char **names, int n)
{
    if (names)
        for (int i = 0; i < n; i++)
            kfree(names[i]);
    kfree(names);
}

} // namespace

// Entry i is the name of class value i + 1. Even a policy without classes gets an array of one
// slot, so a null array means failure.
extern "C" int security_get_classes(char ***classes, int *nclasses)
{
    policy_read_guard g;
    int n = (int)policydb.symtab[SYM_CLASSES].nprim;
    *nclasses = n;
    *classes = (char **)kcalloc((size_t)(n ?: 1), sizeof(char *), GFP_ATOMIC);
    if (!*classes)
        return -ENOMEM;
    for (int i = 0; i < n; i++) {
        (*classes)[i] = kstrdup(sym_name(&policydb, SYM_CLASSES, (u32)i + 1), GFP_ATOMIC);
        if (!(*classes)[i]) {
            free_names(*classes, n);
            *classes = nullptr;
            return -ENOMEM;
        }
    }
    return 0;
}

namespace {

struct perm_names {
    char **names;
    u32 n;
    int rc;
};

int put_perm_name(void *k, void *d, void *a)
{
    auto *pn = (perm_names *)a;
    u32 v = ((perm_datum *)d)->value;
    // Values are checked at load; the slot must exist all the same.
    if (v < 1 || v > pn->n)
        return -EINVAL;
    // A class permission with the same value as one from the common replaces it, so the earlier
    // name is freed first.
    kfree(pn->names[v - 1]);
    pn->names[v - 1] = kstrdup((const char *)k, GFP_ATOMIC);
    return pn->names[v - 1] ? 0 : -ENOMEM;
}

} // namespace

extern "C" int security_get_permissions(const char *class_name_, char ***perms, int *nperms)
{
    policy_read_guard g;
    auto *cls = (class_datum *)hashtab_search(policydb.symtab[SYM_CLASSES].table, class_name_);
    if (!cls) {
        pr_err("SETovra: %s:  unrecognized class %s\n", "security_get_permissions", class_name_);
        return -EINVAL;
    }
    u32 n = cls->permissions.nprim;
    // Slot value - 1 of each name: a value no name holds stays null.
    perm_names pn = { (char **)kcalloc(n ?: 1, sizeof(char *), GFP_ATOMIC), n, 0 };
    if (!pn.names)
        return -ENOMEM;
    int rc = 0;
    // The common's names are filled in first and the class's own after them, into the same slots.
    // n therefore has to cover the common's values as well, otherwise put_perm_name reports
    // -EINVAL.
    if (cls->comdatum)
        rc = hashtab_map(cls->comdatum->permissions.table, put_perm_name, &pn);
    if (!rc)
        rc = hashtab_map(cls->permissions.table, put_perm_name, &pn);
    if (rc) {
        free_names(pn.names, (int)n);
        return rc;
    }
    *nperms = (int)n;
    *perms = pn.names;
    return 0;
}

// ---------------------------------------------------------------- audit rules

namespace {

// These are compared directly with the field numbers of audit rules, so the values must not
// change. They form two runs with a gap: 18 lies in neither, and is_known_field refuses it.
enum : u32 {
    AUF_SUBJ_USER = 13, AUF_SUBJ_ROLE = 14, AUF_SUBJ_TYPE = 15, AUF_SUBJ_SEN = 16, AUF_SUBJ_CLR = 17,
    AUF_OBJ_USER = 19, AUF_OBJ_ROLE = 20, AUF_OBJ_TYPE = 21, AUF_OBJ_LEV_LOW = 22, AUF_OBJ_LEV_HIGH = 23,
};

// A rule resolved against the policy numbered au_seqno. Just the part of au_ctxt that the field
// refers to is filled; the rest stays zero.
struct setovra_audit_rule {
    u32 au_seqno;
    struct context au_ctxt;
};

bool is_level_field(u32 f)
{
    return f == AUF_SUBJ_SEN || f == AUF_SUBJ_CLR || f == AUF_OBJ_LEV_LOW || f == AUF_OBJ_LEV_HIGH;
}

bool is_known_field(u32 f)
{
    return (f >= AUF_SUBJ_USER && f <= AUF_SUBJ_CLR) || (f >= AUF_OBJ_USER && f <= AUF_OBJ_LEV_HIGH);
}

} // namespace

// Resolves the rule's text to policy numbers once, so that matching can compare values without
// looking up names. Users, roles and types can only be tested for equality. A level field takes a
// single level, so a text containing '-' is refused.
extern "C" int setovra_audit_rule_init(u32 field, u32 op, char *rulestr, void **vrule)
{
    *vrule = nullptr;
    if (!ss_initialized)
        return -EOPNOTSUPP;
    switch (field) {
    case AUF_SUBJ_USER: case AUF_SUBJ_ROLE: case AUF_SUBJ_TYPE:
    case AUF_OBJ_USER: case AUF_OBJ_ROLE: case AUF_OBJ_TYPE:
        if (op != Audit_equal && op != Audit_not_equal)
            return -EINVAL;
        break;
    case AUF_SUBJ_SEN: case AUF_SUBJ_CLR: case AUF_OBJ_LEV_LOW: case AUF_OBJ_LEV_HIGH:
        if (strchr(rulestr, '-'))
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    auto *tmprule = (setovra_audit_rule *)kzalloc(sizeof(setovra_audit_rule), GFP_KERNEL);
    if (!tmprule)
        return -ENOMEM;
    int rc = 0;
    {
        policy_read_guard g;
        // Read in the same locked section as the lookups below, so the number and the resolved
        // values belong to one policy.
        tmprule->au_seqno = latest_granting;
        // The value of the named user, role or type, by the field's kind.
        auto value_of = [&](unsigned kind, u32 *out) {
            void *d = hashtab_search(policydb.symtab[kind].table, rulestr);
            if (!d)
                return -EINVAL;
            // Each datum of these kinds begins with its value.
            *out = *(u32 *)d;
            return 0;
        };
        switch (field) {
        case AUF_SUBJ_USER: case AUF_OBJ_USER:
            rc = value_of(SYM_USERS, &tmprule->au_ctxt.user);
            break;
        case AUF_SUBJ_ROLE: case AUF_OBJ_ROLE:
            rc = value_of(SYM_ROLES, &tmprule->au_ctxt.role);
            break;
        case AUF_SUBJ_TYPE: case AUF_OBJ_TYPE:
            rc = value_of(SYM_TYPES, &tmprule->au_ctxt.type);
            break;
        default:
            rc = mls_from_string(&policydb, rulestr, &tmprule->au_ctxt, GFP_ATOMIC);
            break;
        }
    }
    if (rc) {
        setovra_audit_rule_free(tmprule);
        return rc;
    }
    *vrule = tmprule;
    return 0;
}

extern "C" int setovra_audit_rule_known(struct audit_krule *rule)
{
    for (u32 i = 0; i < rule->field_count; i++)
        if (is_known_field(rule->fields[i].type))
            return 1;
    return 0;
}

// Returns 1 or 0 for the comparison and a negative code when no answer is possible. A rule from an
// earlier policy gives -ESTALE, since its numbers may now stand for something else; it has to be
// built again by setovra_audit_rule_init.
extern "C" int setovra_audit_rule_match(u32 sid, u32 field, u32 op, void *vrule, struct audit_context *)
{
    // Limit each warning to one message. They are set without a common lock, so CPUs racing here
    // could at worst repeat it.
    static bool warned_missing, warned_sid;
    auto *rule = (setovra_audit_rule *)vrule;
    if (!rule) {
        if (!warned_missing) {
            warned_missing = true;
            pr_warn("setovra_audit_rule_match: missing rule\n");
        }
        return -ENOENT;
    }
    policy_read_guard g;
    if (rule->au_seqno < latest_granting)
        return -ESTALE;
    context *ctxt = sidtab_search(&sidtab, sid);
    if (!ctxt) {
        if (!warned_sid) {
            warned_sid = true;
            pr_warn("setovra_audit_rule_match: unrecognized SID %d\n", (int)sid);
        }
        return -ENOENT;
    }
    u32 a = 0, b = 0;
    switch (field) {
    case AUF_SUBJ_USER: case AUF_OBJ_USER: a = ctxt->user; b = rule->au_ctxt.user; break;
    case AUF_SUBJ_ROLE: case AUF_OBJ_ROLE: a = ctxt->role; b = rule->au_ctxt.role; break;
    case AUF_SUBJ_TYPE: case AUF_OBJ_TYPE: a = ctxt->type; b = rule->au_ctxt.type; break;
    default: {
        if (!is_level_field(field))
            return 0;
        // The sensitivity and low-level fields look at the low end of the context's range, the
        // other two at the high end. The rule's single level is in level[0].
        const mls_level *level = (field == AUF_SUBJ_SEN || field == AUF_OBJ_LEV_LOW)
                                     ? &ctxt->range.level[0] : &ctxt->range.level[1];
        const mls_level *r = &rule->au_ctxt.range.level[0];
        switch (op) {
        case Audit_equal: return mls_level_eq(r, level);
        case Audit_not_equal: return !mls_level_eq(r, level);
        // The rule stands on the right of the operator: "less than" holds if the rule's level
        // dominates the context's and differs from it. For levels where neither dominates, all
        // four ordering operators give 0, so one is not simply the negation of another.
        case Audit_lt: return mls_level_dom(r, level) && !mls_level_eq(r, level);
        case Audit_le: return mls_level_dom(r, level);
        case Audit_gt: return mls_level_dom(level, r) && !mls_level_eq(level, r);
        case Audit_ge: return mls_level_dom(level, r);
        default: return 0;
        }
    }
    }
    if (op == Audit_equal)
        return a == b;
    if (op == Audit_not_equal)
        return a != b;
    return 0;
}

// Accepts null. The context is destroyed first because a level rule may own category maps that
// freeing the struct alone would lose.
extern "C" void setovra_audit_rule_free(void *rule)
{
    if (auto *r = (setovra_audit_rule *)rule) {
        context_destroy(&r->au_ctxt);
        kfree(r);
    }
}
