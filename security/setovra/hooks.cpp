// The type-enforcement module's start-up, global switches, class
// vocabulary and hook table, with the credential, task, capability and
// /proc attribute hooks.
#include "include/avc.h"
#include "include/objsec.h"
#include "include/setovra_net.h"
#include "include/setovrafs.h"
#include "ss/services.h"
#include <tovra/audit.h>
#include <tovra/auditsc.h>
#include <tovra/bug.h>
#include <tovra/capability.h>
#include <tovra/common_audit.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <uapi/tovra/personality.h>
#include <uapi/tovra/capability.h>
#include <tovra/user_namespace.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/setovra.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syslog.h>
#include <tovra/ptrace.h>
#include <tovra/sched/signal.h>
#include <tovra/binfmts.h>
#include <tovra/fdtable.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/mm.h>
#include <tovra/mount.h>
#include <tovra/posix-timers.h>
#include <tovra/signal.h>
#include <tovra/spinlock.h>
#include <tovra/tty.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/resource.h>

// Turns hook calls about tasks, credentials, capabilities, program execution and /proc attributes
// into permission checks between two labels (SIDs). The labels sit in a task_security_struct hung
// from a credential: the prepare hook copies it, an attribute write or an exec changes the copy,
// and later checks read it through cred_sid, current_sid and task_sid. At boot setovra_init labels
// the first task, fills the hook table and only then registers it, while setovra_complete_init
// deals with superblocks that already exist. During an exec, one hook picks the label, the next
// drops what that label may not keep, and the last resets timers and signals.
#define COMMON_FILE_PERMS "ioctl", "read", "write", "create", "getattr", "setattr", "lock", \
        "relabelfrom", "relabelto", "append", "unlink", "link", "rename", "execute", "swapon", \
        "quotaon", "mounton", "audit_access", "open", "execmod"
// These 22 names take bits 0 to 21, so a socket class that adds its own names starts them at bit
// 22. Inserting a name here shifts the later bits in the classes built on this list, and the
// constants would have to move with them.
#define COMMON_SOCK_PERMS "ioctl", "read", "write", "create", "getattr", "setattr", "lock", \
        "relabelfrom", "relabelto", "append", "bind", "connect", "listen", "accept", "getopt", \
        "setopt", "shutdown", "recvfrom", "sendto", "recv_msg", "send_msg", "name_bind"
#define COMMON_IPC_PERMS "create", "destroy", "getattr", "setattr", "read", "write", "associate", \
        "unix_read", "unix_write"
#define NETLINK_MSG_PERMS COMMON_SOCK_PERMS, "nlmsg_read", "nlmsg_write"

extern "C" {

// Starts at 1 and is cleared by setovra_init when this module is not the one enabled, so before
// start-up has run it does not yet tell whether the module is active.
int setovra_enabled = 1;
int setovra_enforcing;
unsigned int setovra_checkreqprot = 1;
int default_noexec;

// Position is meaning here: entry n describes class number n + 1, and the i-th permission of a
// class is bit 1 << i. A new name therefore goes at the end of its list, since one put in the
// middle would renumber those after it. Thirty-two names fill an access vector, which is why
// capabilities from 32 up have the separate class capability2.
constexpr struct security_class_mapping secclass_map[] = {
    { "security", { "compute_av", "compute_create", "compute_member", "check_context", "load_policy",
                    "compute_relabel", "compute_user", "setenforce", "setbool", "setsecparam",
                    "setcheckreqprot", "read_policy" } },
    { "process", { "fork", "transition", "sigchld", "sigkill", "sigstop", "signull", "signal", "ptrace",
                   "getsched", "setsched", "getsession", "getpgid", "setpgid", "getcap", "setcap", "share",
                   "getattr", "setexec", "setfscreate", "noatsecure", "siginh", "setrlimit", "rlimitinh",
                   "dyntransition", "setcurrent", "execmem", "execstack", "execheap", "setkeycreate",
                   "setsockcreate" } },
    { "system", { "ipc_info", "syslog_read", "syslog_mod", "syslog_console", "module_request" } },
    { "capability", { "chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid",
                      "setuid", "setpcap", "tovra_immutable", "net_bind_service", "net_broadcast",
                      "net_admin", "net_raw", "ipc_lock", "ipc_owner", "sys_module", "sys_rawio",
                      "sys_chroot", "sys_ptrace", "sys_pacct", "sys_admin", "sys_boot", "sys_nice",
                      "sys_resource", "sys_time", "sys_tty_config", "mknod", "lease", "audit_write",
                      "audit_control", "setfcap" } },
    { "filesystem", { "mount", "remount", "unmount", "getattr", "relabelfrom", "relabelto", "transition",
                      "associate", "quotamod", "quotaget" } },
    { "file", { COMMON_FILE_PERMS, "execute_no_trans", "entrypoint" } },
    { "dir", { COMMON_FILE_PERMS, "add_name", "remove_name", "reparent", "search", "rmdir" } },
    { "fd", { "use" } },
    { "lnk_file", { COMMON_FILE_PERMS } },
    { "chr_file", { COMMON_FILE_PERMS } },
    { "blk_file", { COMMON_FILE_PERMS } },
    { "sock_file", { COMMON_FILE_PERMS } },
    { "fifo_file", { COMMON_FILE_PERMS } },
    { "socket", { COMMON_SOCK_PERMS } },
    { "tcp_socket", { COMMON_SOCK_PERMS, "connectto", "newconn", "acceptfrom", "node_bind", "name_connect" } },
    { "udp_socket", { COMMON_SOCK_PERMS, "node_bind" } },
    { "rawip_socket", { COMMON_SOCK_PERMS, "node_bind" } },
    { "node", { "tcp_recv", "tcp_send", "udp_recv", "udp_send", "rawip_recv", "rawip_send", "enforce_dest",
                "dccp_recv", "dccp_send", "recvfrom", "sendto" } },
    { "netif", { "tcp_recv", "tcp_send", "udp_recv", "udp_send", "rawip_recv", "rawip_send", "dccp_recv",
                 "dccp_send", "ingress", "egress" } },
    { "netlink_socket", { COMMON_SOCK_PERMS } },
    { "packet_socket", { COMMON_SOCK_PERMS } },
    { "key_socket", { COMMON_SOCK_PERMS } },
    { "unix_stream_socket", { COMMON_SOCK_PERMS, "connectto", "newconn", "acceptfrom" } },
    { "unix_dgram_socket", { COMMON_SOCK_PERMS } },
    { "sem", { COMMON_IPC_PERMS } },
    { "msg", { "send", "receive" } },
    { "msgq", { COMMON_IPC_PERMS, "enqueue" } },
    { "shm", { COMMON_IPC_PERMS, "lock" } },
    { "ipc", { COMMON_IPC_PERMS } },
    { "netlink_route_socket", { NETLINK_MSG_PERMS } },
    { "netlink_firewall_socket", { NETLINK_MSG_PERMS } },
    { "netlink_tcpdiag_socket", { NETLINK_MSG_PERMS } },
    { "netlink_hxlog_socket", { COMMON_SOCK_PERMS } },
    { "netlink_xfrm_socket", { NETLINK_MSG_PERMS } },
    { "netlink_setovra_socket", { COMMON_SOCK_PERMS } },
    { "netlink_audit_socket", { NETLINK_MSG_PERMS, "nlmsg_relay", "nlmsg_readpriv", "nlmsg_tty_audit" } },
    { "netlink_ip6fw_socket", { NETLINK_MSG_PERMS } },
    { "netlink_dnrt_socket", { COMMON_SOCK_PERMS } },
    { "association", { "sendto", "recvfrom", "setcontext", "polmatch" } },
    { "netlink_kobject_uevent_socket", { COMMON_SOCK_PERMS } },
    { "appletalk_socket", { COMMON_SOCK_PERMS } },
    { "packet", { "send", "recv", "relabelto", "forward_in", "forward_out" } },
    { "key", { "view", "read", "write", "search", "link", "setattr", "create" } },
    { "dccp_socket", { COMMON_SOCK_PERMS, "node_bind", "name_connect" } },
    { "memprotect", { "mmap_zero" } },
    { "peer", { "recv" } },
    { "capability2", { "mac_override", "mac_admin", "syslog", "wake_alarm", "block_suspend" } },
    { "kernel_service", { "use_as_override", "create_files_as" } },
    { "tun_socket", { COMMON_SOCK_PERMS, "attach_queue" } },
    { nullptr, {} },
};
// The extra one is the null entry that ends the table. A class added to the constants but not
// here, or the reverse, stops the build.
static_assert(sizeof(secclass_map) / sizeof(secclass_map[0]) == SECCLASS_NCLASSES + 1);

} // extern "C"

namespace {

// Class numbers and bits by name, checked against the table at compile time.
constexpr bool streq(const char *a, const char *b)
{
    // The loop stops at the first difference or at the end of a, and the last comparison then
    // decides. For "file" and "fil" it stops at 'e' against the terminator and gives false, so a
    // prefix does not count as a match.
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}
// Class numbers start at 1, hence the minus one in the index. These checks sample names and
// positions across the table, so an insertion or a swap ahead of a sampled entry shows up at
// compile time and not as a check on the wrong class.
static_assert(streq(secclass_map[SECCLASS_FILE - 1].name, "file"));
static_assert(streq(secclass_map[SECCLASS_DIR - 1].name, "dir"));
static_assert(streq(secclass_map[SECCLASS_CHR_FILE - 1].name, "chr_file"));
static_assert(streq(secclass_map[SECCLASS_SECURITY - 1].perms[11], "read_policy"));
static_assert(streq(secclass_map[SECCLASS_CAPABILITY2 - 1].name, "capability2"));
static_assert(streq(secclass_map[SECCLASS_KERNEL_SERVICE - 1].name, "kernel_service"));
static_assert(streq(secclass_map[SECCLASS_PROCESS - 1].perms[24], "setcurrent"));
static_assert(streq(secclass_map[SECCLASS_PROCESS - 1].perms[29], "setsockcreate"));
static_assert(streq(secclass_map[SECCLASS_FILE - 1].perms[13], "execute"));
static_assert(streq(secclass_map[SECCLASS_LNK_FILE - 1].name, "lnk_file"));
static_assert(streq(secclass_map[SECCLASS_FIFO_FILE - 1].name, "fifo_file"));
static_assert(streq(secclass_map[SECCLASS_SEM - 1].name, "sem"));
static_assert(streq(secclass_map[SECCLASS_MSG - 1].name, "msg"));
static_assert(streq(secclass_map[SECCLASS_MSGQ - 1].name, "msgq"));
static_assert(streq(secclass_map[SECCLASS_SHM - 1].name, "shm"));
static_assert(streq(secclass_map[SECCLASS_IPC - 1].name, "ipc"));
static_assert(streq(secclass_map[SECCLASS_KEY - 1].name, "key"));
// The bit of a permission of a class, by name; 0 when the class lacks it.
constexpr u32 perm_bit(u16 cls, const char *name)
{
    // The limit of 32 matters for a class such as capability, whose list is full and so has no
    // null inside the first 32 places to end the loop.
    for (int i = 0; i < 32 && secclass_map[cls - 1].perms[i]; i++)
        if (streq(secclass_map[cls - 1].perms[i], name))
            return 1u << i;
    return 0;
}
// In the key class "create" is the seventh name, index 6, so the computed bit is 1 << 6 = 0x40. A
// misspelt name gives 0, which cannot equal a real permission bit, so the assertion also catches
// typing errors.
static_assert(perm_bit(SECCLASS_KEY, "create") == KEY__CREATE);
static_assert(perm_bit(SECCLASS_FILESYSTEM, "associate") == FILESYSTEM__ASSOCIATE);
static_assert(perm_bit(SECCLASS_FILESYSTEM, "quotaget") == FILESYSTEM__QUOTAGET);
// The shared file list has 20 names, bits 0 to 19, so the two additions of the file class follow
// as execute_no_trans at bit 20 and entrypoint at bit 21.
static_assert(perm_bit(SECCLASS_FILE, "entrypoint") == FILE__ENTRYPOINT);
static_assert(perm_bit(SECCLASS_FILE, "execute_no_trans") == FILE__EXECUTE_NO_TRANS);
static_assert(perm_bit(SECCLASS_FILE, "execmod") == FILE__EXECMOD);
static_assert(perm_bit(SECCLASS_FILE, "mounton") == FILE__MOUNTON);
static_assert(perm_bit(SECCLASS_FILE, "relabelto") == FILE__RELABELTO);
static_assert(perm_bit(SECCLASS_DIR, "rmdir") == DIR__RMDIR);
static_assert(perm_bit(SECCLASS_DIR, "reparent") == DIR__REPARENT);
static_assert(perm_bit(SECCLASS_PROCESS, "execheap") == PROCESS__EXECHEAP);
static_assert(perm_bit(SECCLASS_PROCESS, "rlimitinh") == PROCESS__RLIMITINH);
static_assert(perm_bit(SECCLASS_PROCESS, "noatsecure") == PROCESS__NOATSECURE);
static_assert(perm_bit(SECCLASS_PROCESS, "share") == PROCESS__SHARE);
static_assert(perm_bit(SECCLASS_SYSTEM, "ipc_info") == SYSTEM__IPC_INFO);
static_assert(perm_bit(SECCLASS_MSGQ, "enqueue") == MSGQ__ENQUEUE);
static_assert(perm_bit(SECCLASS_SHM, "lock") == SHM__LOCK);
static_assert(perm_bit(SECCLASS_SEM, "unix_write") == IPC__UNIX_WRITE);
static_assert(perm_bit(SECCLASS_MSG, "receive") == MSG__RECEIVE);

// ---- network: class numbers and bits the socket, packet and IPsec hooks use ----
static_assert(streq(secclass_map[SECCLASS_SOCKET - 1].name, "socket"));
// The same word can have a different bit in another class: node_bind is bit 25 for a TCP socket,
// after connectto, newconn and acceptfrom, but bit 22 for a UDP socket. A hook must therefore pair
// a permission constant with the class it was made for.
static_assert(streq(secclass_map[SECCLASS_TCP_SOCKET - 1].perms[25], "node_bind"));
static_assert(streq(secclass_map[SECCLASS_TCP_SOCKET - 1].perms[26], "name_connect"));
static_assert(streq(secclass_map[SECCLASS_UDP_SOCKET - 1].perms[22], "node_bind"));
static_assert(streq(secclass_map[SECCLASS_DCCP_SOCKET - 1].perms[23], "name_connect"));
static_assert(streq(secclass_map[SECCLASS_UNIX_STREAM_SOCKET - 1].perms[22], "connectto"));
static_assert(streq(secclass_map[SECCLASS_TUN_SOCKET - 1].perms[22], "attach_queue"));
static_assert(streq(secclass_map[SECCLASS_SOCKET - 1].perms[21], "name_bind"));
static_assert(streq(secclass_map[SECCLASS_SOCKET - 1].perms[18], "sendto"));
static_assert(streq(secclass_map[SECCLASS_NETLINK_ROUTE_SOCKET - 1].perms[23], "nlmsg_write"));
static_assert(streq(secclass_map[SECCLASS_NETLINK_AUDIT_SOCKET - 1].perms[26], "nlmsg_tty_audit"));
static_assert(streq(secclass_map[SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET - 1].name, "netlink_kobject_uevent_socket"));
static_assert(streq(secclass_map[SECCLASS_NODE - 1].perms[10], "sendto"));
static_assert(streq(secclass_map[SECCLASS_NETIF - 1].perms[8], "ingress"));
static_assert(streq(secclass_map[SECCLASS_ASSOCIATION - 1].perms[3], "polmatch"));
static_assert(streq(secclass_map[SECCLASS_PACKET - 1].perms[4], "forward_out"));
static_assert(streq(secclass_map[SECCLASS_PEER - 1].name, "peer"));
static_assert(streq(secclass_map[SECCLASS_APPLETALK_SOCKET - 1].name, "appletalk_socket"));

// The socket, packet and IPsec hooks, and the label caches they read.
void __init setovra_net_start(struct security_operations *o)
{
    // The caches come up before the hooks that read them are put in the table. This runs from
    // setovra_init ahead of registration, so no packet can reach a hook while a cache is still
    // unset.
    stv_netif_init();
    stv_netnode_init();
    stv_netport_init();
    setovra_socket_hooks_init(o);
    setovra_xfrm_hooks_init(o);
}
// ---- end of network ----

constexpr uintptr_t CRED_FREED_MARK = 7;

// Only the name is set statically. The hooks are filled in during setovra_init, once the module
// has been enabled under this name, and before the table is registered.
struct security_operations setovra_ops = {
    .name = "setovra",
};

int __init enforcing_setup(char *str)
{
    // A value that does not parse yields a negative result and leaves the built-in setting alone.
    // The handler still returns 1, which tells the kernel that the option was recognised.
    if (int v = setovra_boot_switch(str); v >= 0)
        setovra_enforcing = v;
    return 1;
}
__setup("enforcing=", enforcing_setup);

int __init checkreqprot_setup(char *str)
{
    if (int v = setovra_boot_switch(str); v >= 0)
        setovra_checkreqprot = (unsigned int)v;
    return 1;
}
__setup("checkreqprot=", checkreqprot_setup);

// May return null: a credential made before the module started has no record. Readers such as
// cred_sid treat that case as the kernel label, so new callers need a null test unless the
// credential came through the alloc or prepare hook.
inline struct task_security_struct *tsec_of(const struct cred *cred)
{
    return static_cast<struct task_security_struct *>(cred->security);
}

} // namespace

extern "C" {

int setovra_boot_switch(const char *str)
{
    // A number too large for the word is no number: wrapped, it could
    // turn a switch off that was asked for on.
    unsigned long v;
    // Base 0 accepts decimal, octal and 0x forms. Anything non-zero counts as on, so "0" gives 0
    // while "1", "2" and "0x10" give 1, and text such as "on" gives -EINVAL.
    if (kstrtoul(str, 0, &v))
        return -EINVAL;
    return v ? 1 : 0;
}

int cred_has_perm(const struct cred *actor, const struct cred *target, u32 perms)
{
    // The first label is the one acting and the second the one acted upon. The order matters
    // because policy rules have a direction: A may signal B says nothing about B signalling A.
    return avc_has_perm(cred_sid(actor), cred_sid(target), SECCLASS_PROCESS, perms, nullptr);
}

int current_has_perm(const struct task_struct *tsk, u32 perms)
{
    return avc_has_perm(current_sid(), task_sid(tsk), SECCLASS_PROCESS, perms, nullptr);
}

int task_has_system(const struct task_struct *tsk, u32 perms)
{
    // System-wide operations have no object of their own, so the kernel's label stands in as the
    // target of the check.
    return avc_has_perm(task_sid(tsk), SETOVRA_SID_KERNEL, SECCLASS_SYSTEM, perms, nullptr);
}

int cred_has_capability(const struct cred *cred, int cap, int audit)
{
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_CAP;
    ad.u.cap = cap;
    u16 sclass;
    // A capability number is split into a class and a bit. CAP_MAC_ADMIN is 33: 33 >> 5 is 1,
    // which selects capability2, and 33 & 31 is 1, which gives the mask 1 << 1, the place of
    // "mac_admin" in the table. Numbers from 64 up, and negative ones, end in BUG.
    switch (cap >> 5) {
    case 0:
        sclass = SECCLASS_CAPABILITY;
        break;
    case 1:
        sclass = SECCLASS_CAPABILITY2;
        break;
    default:
        pr_err("SETovra:  out of range capability %d\n", cap);
        BUG();
    }
    u32 sid = cred_sid(cred), av = 1u << (cap & 31);
    struct av_decision avd;
    // Subject and target are the same label, since a capability is something a domain holds over
    // itself. The variant without auditing is used so that a caller probing with
    // SECURITY_CAP_NOAUDIT leaves no record.
    int rc = avc_has_perm_noaudit(sid, sid, sclass, av, 0, &avd);
    if (audit == SECURITY_CAP_AUDIT) {
        // What to log is worked out from the decision, not from rc. With av = 0x2 and allowed = 0,
        // denied is 0x2 and auditdeny decides whether it is logged. With allowed = 0x2, denied is
        // 0 and auditallow decides.
        u32 denied = av & ~avd.allowed;
        u32 audited = denied ? denied & avd.auditdeny : av & avd.auditallow;
        if (audited) {
            // A failure from the audit call replaces the result of the check, so even a granted
            // capability is refused to the caller when this returns an error.
            int rc2 = slow_avc_audit(sid, sid, sclass, av, audited, denied, &ad, 0);
            if (rc2)
                return rc2;
        }
    }
    return rc;
}

} // extern "C"

namespace {

int setovra_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                   kernel_cap_t *permitted)
{
    if (int rc = current_has_perm(target, PROCESS__GETCAP))
        return rc;
    return cap_capget(target, effective, inheritable, permitted);
}

int setovra_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
                   const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    // The ordinary capability rules go first because they also write the new sets into new_cred. A
    // refusal afterwards returns an error for the whole call, and the changed copy is not meant to
    // be committed.
    if (int rc = cap_capset(new_cred, old, effective, inheritable, permitted))
        return rc;
    return cred_has_perm(old, new_cred, PROCESS__SETCAP);
}

int setovra_syslog(int type)
{
    // Reading the log, changing console output and everything else are three separate permissions.
    // An action not named here falls to SYSLOG_MOD, so a newly added one needs that permission
    // until it gets a case.
    switch (type) {
    case SYSLOG_ACTION_READ_ALL:
    case SYSLOG_ACTION_SIZE_BUFFER:
        return task_has_system(current, SYSTEM__SYSLOG_READ);
    case SYSLOG_ACTION_CONSOLE_OFF:
    case SYSLOG_ACTION_CONSOLE_ON:
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        return task_has_system(current, SYSTEM__SYSLOG_CONSOLE);
    default:
        return task_has_system(current, SYSTEM__SYSLOG_MOD);
    }
}

int setovra_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
    // The zeroed record has SID 0 in its fields, which is not yet a usable label. It has to be
    // filled, for example by setovra_cred_transfer, before the credential acts for a task.
    void *tsec = kzalloc(sizeof(struct task_security_struct), gfp);
    if (!tsec)
        return -ENOMEM;
    cred->security = tsec;
    return 0;
}

void setovra_cred_free(struct cred *cred)
{
    auto raw = reinterpret_cast<uintptr_t>(cred->security);
    // Only a broken credential carries a small non-null value here.
    BUG_ON(raw && raw < PAGE_SIZE);
    kfree(cred->security);
    cred->security = reinterpret_cast<void *>(CRED_FREED_MARK);
}

int setovra_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
    // A credential made before the module started stands for the kernel.
    static const struct task_security_struct kernel_tsec = { SETOVRA_SID_KERNEL, SETOVRA_SID_KERNEL, 0, 0, 0, 0 };
    const struct task_security_struct *old_tsec = tsec_of(old);
    // Copying the whole record lets a child inherit its parent's labels, including pending exec,
    // fscreate, keycreate and sockcreate settings. The new credential owns its copy, which
    // setovra_cred_free releases.
    void *tsec = kmemdup(old_tsec ? old_tsec : &kernel_tsec, sizeof(kernel_tsec), gfp);
    if (!tsec)
        return -ENOMEM;
    new_cred->security = tsec;
    return 0;
}

void setovra_cred_transfer(struct cred *new_cred, const struct cred *old)
{
    // Both records already exist at this point, so the contents are copied and not the pointer.
    // Sharing one record would have two credentials free the same memory.
    if (tsec_of(new_cred) && tsec_of(old))
        *tsec_of(new_cred) = *tsec_of(old);
}

int setovra_kernel_act_as(struct cred *new_cred, u32 secid)
{
    // The check runs under the caller's own label before the credential is touched, so a refusal
    // leaves new_cred as it was.
    if (int rc = avc_has_perm(current_sid(), secid, SECCLASS_KERNEL_SERVICE,
                              KERNEL_SERVICE__USE_AS_OVERRIDE, nullptr))
        return rc;
    struct task_security_struct *tsec = tsec_of(new_cred);
    tsec->sid = secid;
    // Creation labels chosen for the former identity would otherwise apply to files, keys and
    // sockets made under the new one. Zero means that no explicit label is set.
    tsec->create_sid = tsec->keycreate_sid = tsec->sockcreate_sid = 0;
    return 0;
}

int setovra_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
    if (int rc = cap_ptrace_access_check(child, mode))
        return rc;
    // Reading another task's state needs only read on a file with that task's label, while any
    // other mode needs the stronger ptrace permission on the process.
    if (mode & PTRACE_MODE_READ)
        return avc_has_perm(current_sid(), task_sid(child), SECCLASS_FILE, FILE__READ, nullptr);
    return current_has_perm(child, PROCESS__PTRACE);
}

int setovra_ptrace_traceme(struct task_struct *parent)
{
    if (int rc = cap_ptrace_traceme(parent))
        return rc;
    // Here the current task asks to be traced, so the parent is the subject and the current task
    // the target, the reverse of setovra_ptrace_access_check.
    return avc_has_perm(task_sid(parent), current_sid(), SECCLASS_PROCESS, PROCESS__PTRACE, nullptr);
}

int setovra_task_setnice(struct task_struct *p, int nice)
{
    if (int rc = cap_task_setnice(p, nice))
        return rc;
    return current_has_perm(p, PROCESS__SETSCHED);
}

int setovra_task_setioprio(struct task_struct *p, int ioprio)
{
    if (int rc = cap_task_setioprio(p, ioprio))
        return rc;
    return current_has_perm(p, PROCESS__SETSCHED);
}

int setovra_task_setscheduler(struct task_struct *p)
{
    if (int rc = cap_task_setscheduler(p))
        return rc;
    return current_has_perm(p, PROCESS__SETSCHED);
}

int setovra_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
    // Only raising or lowering the hard limit is controlled.
    if (p->signal->rlim[resource].rlim_max != new_rlim->rlim_max)
        return current_has_perm(p, PROCESS__SETRLIMIT);
    return 0;
}

// ---- Program execution -----------------------------------------------------

// The tracer of the current task, 0 when it is not traced.
u32 tracer_sid()
{
    u32 sid = 0;
    // The read section keeps the tracer and its credential from being freed while the label is
    // read. While a task is traced, parent points to the tracer and real_parent to the original
    // parent.
    rcu_read_lock();
    struct task_struct *t = current;
    if (t->ptrace & PT_PTRACED)
        if (struct task_struct *tracer = rcu_dereference(t->parent))
            sid = cred_sid(__task_cred(tracer));
    rcu_read_unlock();
    return sid;
}

int setovra_vm_enough_memory(struct mm_struct *mm, long pages)
{
    // setovra_capable returns 0 when it grants, so the negation turns that into 1 for "may use the
    // administrator's reserve". It runs without auditing because ordinary tasks come here on
    // memory requests and their lack of the capability is no event worth a record.
    int cap_sys_admin = !setovra_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, SECURITY_CAP_NOAUDIT);
    return __vm_enough_memory(mm, pages, cap_sys_admin);
}

int setovra_bprm_set_creds(struct tovra_binprm *bprm)
{
    if (int rc = cap_bprm_set_creds(bprm))
        return rc;
    // The label depends on the first program only, not on an interpreter.
    if (bprm->cred_prepared)
        return 0;
    const struct task_security_struct *old_tsec = tsec_of(current_cred());
    struct task_security_struct *new_tsec = tsec_of(bprm->cred);
    if (!new_tsec)
        return 0;
    struct inode *inode = file_inode(bprm->file);
    u32 isid = isec_of(inode) ? isec_of(inode)->sid : SETOVRA_SID_UNLABELED;
    u32 old_sid = current_sid();
    // osid keeps the label from before the exec. The later exec hooks compare it with sid to see
    // whether the domain changed, so both start out equal and sid alone is altered below.
    new_tsec->sid = new_tsec->osid = old_sid;
    new_tsec->create_sid = new_tsec->keycreate_sid = new_tsec->sockcreate_sid = 0;
    // A label set through /proc takes precedence over the policy's transition rule and is used
    // once: exec_sid is cleared in the new record so that the next exec starts afresh. Under
    // no-new-privileges an explicit request fails, so the caller is not left running under a label
    // it did not ask for.
    if (old_tsec && old_tsec->exec_sid) {
        new_tsec->sid = old_tsec->exec_sid;
        new_tsec->exec_sid = 0;
        if (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)
            return -EPERM;
    } else if (int rc = security_transition_sid(old_sid, isid, SECCLASS_PROCESS, nullptr, &new_tsec->sid)) {
        return rc;
    }
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_PATH;
    ad.u.path = bprm->file->f_path;
    // On a nosuid mount or under no-new-privileges the program may still run, but without a change
    // of domain. Resetting sid sends the flow into the next branch, where execute_no_trans is what
    // has to be allowed.
    if ((bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS))
        new_tsec->sid = old_sid;
    if (new_tsec->sid == old_sid)
        return avc_has_perm(old_sid, isid, SECCLASS_FILE, FILE__EXECUTE_NO_TRANS, &ad);
    u32 new_sid = new_tsec->sid;
    // A change of domain needs two rules. If label 10 runs a file labelled 20 and the result is
    // 30, then 10 must be allowed to transition to 30, and 20 must be an entry point for 30. The
    // second keeps a domain from being entered through an arbitrary program.
    if (int rc = avc_has_perm(old_sid, new_sid, SECCLASS_PROCESS, PROCESS__TRANSITION, &ad))
        return rc;
    if (int rc = avc_has_perm(new_sid, isid, SECCLASS_FILE, FILE__ENTRYPOINT, &ad))
        return rc;
    // A task that shares state with another, or is being traced, could be influenced from outside
    // after the change. The new label is therefore accepted only if the old one may share with it
    // and the tracer, if there is one, may trace it.
    if ((bprm->unsafe & LSM_UNSAFE_SHARE) &&
        avc_has_perm(old_sid, new_sid, SECCLASS_PROCESS, PROCESS__SHARE, nullptr))
        return -EPERM;
    if (bprm->unsafe & (LSM_UNSAFE_PTRACE | LSM_UNSAFE_PTRACE_CAP))
        if (u32 ptsid = tracer_sid(); ptsid && avc_has_perm(ptsid, new_sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr))
            return -EPERM;
    // Asks exec to clear the personality bits that are dropped for a set-id program, so that
    // settings made by the old domain do not weaken the memory layout of the new one.
    bprm->per_clear |= PER_CLEAR_ON_SETID;
    return 0;
}

int setovra_bprm_secureexec(struct tovra_binprm *bprm)
{
    const struct task_security_struct *tsec = tsec_of(current_cred());
    // Runs after the credentials are in place, so the current record holds both labels. Returning
    // 1 marks the exec as secure, which makes the C library ignore risky environment variables;
    // noatsecure lets policy waive that for a pair of domains.
    if (tsec && tsec->sid != tsec->osid &&
        avc_has_perm(tsec->osid, tsec->sid, SECCLASS_PROCESS, PROCESS__NOATSECURE, nullptr))
        return 1;
    return cap_bprm_secureexec(bprm) ? 1 : 0;
}

// A descriptor the new domain may not use: its number plus one, else 0.
int unauthorized_fd(const void *p, struct file *file, unsigned int fd)
{
    const auto *cred = static_cast<const struct cred *>(p);
    // The plus one keeps descriptor 0 apart from "nothing found", because iterate_fd goes on while
    // the callback returns 0 and stops at the first other value.
    return file_has_perm(cred, file, file_to_av(file)) ? (int)fd + 1 : 0;
}

// The controlling terminal and the descriptors are checked for the new
// domain; what fails is dropped.
void flush_unauthorized_files(const struct cred *cred, struct files_struct *files)
{
    if (struct tty_struct *tty = get_current_tty()) {
        // The decision is only noted while the spinlock is held. Dropping the terminal takes other
        // locks, so no_tty is called after both the lock and the reference are released.
        bool drop = false;
        {
            spin_guard g(&tty_files_lock);
            if (!list_empty(&tty->tty_files)) {
                auto *priv = list_first_entry(&tty->tty_files, struct tty_file_private, list);
                drop = inode_has_perm(cred, file_inode(priv->file), FILE__READ | FILE__WRITE, nullptr) != 0;
            }
        }
        tty_kref_put(tty);
        if (drop)
            no_tty();
    }
    struct file *devnull = nullptr;
    // Before the control file system is mounted inside they are closed.
    if (setovra_null.dentry && setovra_null.mnt) {
        devnull = dentry_open(&setovra_null, O_RDWR, cred);
        if (IS_ERR(devnull))
            devnull = nullptr;
    }
    unsigned int n = 0;
    // The result serves as both the answer and the next starting point. If descriptor 4 is refused
    // the callback returns 5: n - 1 = 4 is replaced and the scan resumes at 5. Replacement happens
    // out here because iterate_fd holds the table's lock during its callback.
    while ((n = (unsigned int)iterate_fd(files, n, unauthorized_fd, cred)) != 0) {
        // The table takes its own reference. A descriptor the null device
        // cannot replace (one above a lowered descriptor limit) must not
        // stay either.
        if (!devnull || replace_fd(n - 1, devnull, 0) < 0)
            __close_fd(files, n - 1);
    }
    if (devnull)
        fput(devnull);
}

void setovra_bprm_committing_creds(struct tovra_binprm *bprm)
{
    const struct task_security_struct *new_tsec = tsec_of(bprm->cred);
    if (!new_tsec || new_tsec->sid == new_tsec->osid)
        return;
    flush_unauthorized_files(bprm->cred, current->files);
    // A parent-death signal requested under the old label must not follow the task into the new
    // domain.
    current->pdeath_signal = 0;
    // A non-zero result means that the new domain may not inherit limits. The soft ones are then
    // reset, while the hard ones stay as they are.
    if (avc_has_perm(new_tsec->osid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__RLIMITINH, nullptr)) {
        {
            spin_guard g(&current->alloc_lock);
            for (int i = 0; i < RLIM_NLIMITS; i++) {
                struct rlimit *rlim = current->signal->rlim + i;
                const struct rlimit *initrlim = init_task.signal->rlim + i;
                // The soft limit becomes that of the initial task, capped by this task's hard
                // limit. With a hard limit of 4096 and an initial soft limit of 1024 it becomes
                // 1024; with a hard limit of 512 it becomes 512.
                rlim->rlim_cur = min(rlim->rlim_max, initrlim->rlim_cur);
            }
        }
        // The CPU limit is enforced through a timer, so changing the stored number is not enough.
        // The call comes after the loop so that it reads the reset value, and outside the lock
        // taken above.
        update_rlimit_cpu(current, rlimit(RLIMIT_CPU));
    }
}

void setovra_bprm_committed_creds(struct tovra_binprm *)
{
    const struct task_security_struct *tsec = tsec_of(current_cred());
    if (!tsec || tsec->sid == tsec->osid)
        return;
    // Without siginh the new domain starts with a clean signal state: the three interval timers
    // are disarmed first, so they cannot queue new signals after the pending ones have been
    // flushed.
    if (avc_has_perm(tsec->osid, tsec->sid, SECCLASS_PROCESS, PROCESS__SIGINH, nullptr)) {
        struct itimerval itimer;
        memset(&itimer, 0, sizeof(itimer));
        const int timers[] = { ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF };
        for (int which : timers)
            (void)do_setitimer(which, &itimer, nullptr);
        spin_lock_irq(&current->sighand->siglock);
        // A group that is already exiting is left alone, since flushing would discard the kill
        // that is pending for it. The signal lock keeps the flag from changing between the test
        // and the flush.
        if (!(current->signal->flags & SIGNAL_GROUP_EXIT)) {
            __flush_signals(current);
            // The second argument forces handlers back to the default even where a signal was
            // ignored, so the old domain cannot make the new one deaf to it.
            flush_signal_handlers(current, 1);
            sigemptyset(&current->blocked);
            recalc_sigpending();
        }
        spin_unlock_irq(&current->sighand->siglock);
    }
    // A parent waiting for this task checks again under the new label.
    read_lock(&tasklist_lock);
    __wake_up_parent(current, current->real_parent);
    read_unlock(&tasklist_lock);
}

int setovra_kernel_create_files_as(struct cred *new_cred, struct inode *inode)
{
    u32 isid = isec_of(inode) ? isec_of(inode)->sid : SETOVRA_SID_UNLABELED;
    if (int rc = avc_has_perm(current_sid(), isid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__CREATE_FILES_AS,
                              nullptr))
        return rc;
    // An inode without a security record counts as unlabeled, and that label is then checked and
    // stored like any other. Only the creation label changes; the identity that new_cred acts
    // under stays.
    tsec_of(new_cred)->create_sid = isid;
    return 0;
}

int setovra_kernel_module_request(char *kmod_name)
{
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_KMOD;
    ad.u.kmod_name = kmod_name;
    return avc_has_perm(current_sid(), SETOVRA_SID_KERNEL, SECCLASS_SYSTEM, SYSTEM__MODULE_REQUEST, &ad);
}

void setovra_task_to_inode(struct task_struct *p, struct inode *inode)
{
    if (struct inode_security_struct *isec = isec_of(inode)) {
        // Gives the inode its task's label. Marking it initialized tells later code that the label
        // is settled.
        isec->sid = task_sid(p);
        isec->initialized = 1;
    }
}

int setovra_task_create(unsigned long) { return current_has_perm(current, PROCESS__FORK); }
int setovra_task_setpgid(struct task_struct *p, pid_t) { return current_has_perm(p, PROCESS__SETPGID); }
int setovra_task_getpgid(struct task_struct *p) { return current_has_perm(p, PROCESS__GETPGID); }
int setovra_task_getsid(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSESSION); }
int setovra_task_getioprio(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSCHED); }
int setovra_task_getscheduler(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSCHED); }
int setovra_task_movememory(struct task_struct *p) { return current_has_perm(p, PROCESS__SETSCHED); }

void setovra_task_getsecid(struct task_struct *p, u32 *secid) { *secid = task_sid(p); }

int setovra_task_wait(struct task_struct *p)
{
    // The child is the subject: waiting is treated as the child delivering SIGCHLD to the waiting
    // task, so a domain that may not signal its parent cannot be reaped by it.
    return avc_has_perm(task_sid(p), current_sid(), SECCLASS_PROCESS, PROCESS__SIGCHLD, nullptr);
}

} // namespace

extern "C" {

u32 signal_to_av(int sig)
{
    // Signals that cannot be caught, the child signal and the existence probe with signal 0 have
    // permissions of their own, so policy can grant them apart. The rest share one: signal 15, for
    // instance, falls to PROCESS__SIGNAL.
    switch (sig) {
    case 0:
        return PROCESS__SIGNULL;
    case 9:
        return PROCESS__SIGKILL;
    case 17:
        return PROCESS__SIGCHLD;
    case 19:
        return PROCESS__SIGSTOP;
    default:
        return PROCESS__SIGNAL;
    }
}

} // extern "C"

namespace {

int setovra_task_kill(struct task_struct *p, struct siginfo *, int sig, u32 secid)
{
    // A non-zero secid names the sender when the signal is not sent on behalf of the current task,
    // whose label would then be the wrong subject.
    u32 ssid = secid ? secid : current_sid();
    return avc_has_perm(ssid, task_sid(p), SECCLASS_PROCESS, signal_to_av(sig), nullptr);
}

// The credential record field an attribute file names, or null.
u32 *attr_field(struct task_security_struct *tsec, const char *name)
{
    // The result points into the record that was passed in, so it lives only as long as that
    // record. setovra_getprocattr hands in a local copy for this reason.
    if (!strcmp(name, "current"))
        return &tsec->sid;
    if (!strcmp(name, "prev"))
        return &tsec->osid;
    if (!strcmp(name, "exec"))
        return &tsec->exec_sid;
    if (!strcmp(name, "fscreate"))
        return &tsec->create_sid;
    if (!strcmp(name, "keycreate"))
        return &tsec->keycreate_sid;
    if (!strcmp(name, "sockcreate"))
        return &tsec->sockcreate_sid;
    return nullptr;
}

int setovra_getprocattr(struct task_struct *p, char *name, char **value)
{
    if (current != p)
        if (int rc = current_has_perm(p, PROCESS__GETATTR))
            return rc;
    // A credential made before the module started has no record: the kernel's.
    struct task_security_struct copy = { SETOVRA_SID_KERNEL, SETOVRA_SID_KERNEL, 0, 0, 0, 0 };
    rcu_read_lock();
    // Another task may swap its credential at any time, so the record is copied inside the read
    // section. The conversion to text then works on the copy after the section has ended.
    if (const struct task_security_struct *t = tsec_of(__task_cred(p)))
        copy = *t;
    rcu_read_unlock();
    u32 *field = attr_field(&copy, name);
    if (!field)
        return -EINVAL;
    // An unset label reads as an empty file: the length is 0 and *value is not written, so the
    // caller must not use it in that case.
    if (!*field)
        return 0;
    u32 len;
    int rc = security_sid_to_context(*field, value, &len);
    return rc ? rc : (int)len;
}

int setovra_setprocattr(struct task_struct *p, char *name, void *value, size_t size)
{
    // Labels can be set only by the task itself, because credentials are changed by their owner
    // alone and no other task may commit them.
    if (current != p)
        return -EACCES;
    u32 perm;
    if (!strcmp(name, "exec"))
        perm = PROCESS__SETEXEC;
    else if (!strcmp(name, "fscreate"))
        perm = PROCESS__SETFSCREATE;
    else if (!strcmp(name, "keycreate"))
        perm = PROCESS__SETKEYCREATE;
    else if (!strcmp(name, "sockcreate"))
        perm = PROCESS__SETSOCKCREATE;
    else if (!strcmp(name, "current"))
        perm = PROCESS__SETCURRENT;
    else
        return -EINVAL;
    u32 mysid = current_sid();
    // The right to use the attribute is checked before the text is parsed. Whether the label
    // itself is acceptable is decided later, and only for some of the attributes.
    if (int rc = avc_has_perm(mysid, mysid, SECCLASS_PROCESS, perm, nullptr))
        return rc;
    auto *str = static_cast<char *>(value);
    u32 sid = 0;
    // One byte (or a lone newline) clears; a second byte is never read past size.
    if (size > 1 && str[1] && str[1] != '\n') {
        // A newline, as added by echo, is not part of the label. For "abc\n" with size 4 the last
        // byte becomes a terminator and size drops to 3.
        if (str[size - 1] == '\n') {
            str[size - 1] = 0;
            size--;
        }
        int rc = security_context_to_sid(str, (u32)size, &sid, GFP_KERNEL);
        // Only fscreate may take a label that the loaded policy does not know, which lets a
        // privileged tool such as an installer create files for a policy still to come. With
        // CAP_MAC_ADMIN the text is forced through; otherwise the attempt is logged and -EINVAL
        // stands.
        if (rc == -EINVAL && !strcmp(name, "fscreate")) {
            if (!setovra_capable(current_cred(), &init_user_ns, CAP_MAC_ADMIN, SECURITY_CAP_AUDIT)) {
                rc = security_context_to_sid_force(str, (u32)size, &sid);
            } else {
                struct audit_buffer *ab = audit_log_start(audit_context(), GFP_ATOMIC, AUDIT_SETOVRA_ERR);
                if (ab) {
                    audit_log_format(ab, "op=fscreate invalid_context=");
                    // A terminating zero is left out of the logged length. The untrusted variant
                    // encodes awkward characters, so the text cannot forge other fields of the
                    // audit record.
                    audit_log_n_untrustedstring(ab, str, !str[size - 1] ? size - 1 : size);
                    audit_log_end(ab);
                }
            }
        }
        if (rc)
            return rc;
    }
    // Credentials are never edited in place, as other tasks may be reading them. From here on the
    // copy has to end in exactly one of abort_creds or commit_creds.
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    struct task_security_struct *tsec = tsec_of(new_cred);
    int rc = 0;
    if (perm == PROCESS__SETEXEC) {
        tsec->exec_sid = sid;
    } else if (perm == PROCESS__SETFSCREATE) {
        tsec->create_sid = sid;
    } else if (perm == PROCESS__SETSOCKCREATE) {
        tsec->sockcreate_sid = sid;
    } else if (perm == PROCESS__SETKEYCREATE) {
        // Clearing the label needs no key check. Setting one does, since keys would then be
        // created under it.
        if (sid)
            rc = avc_has_perm(mysid, sid, SECCLASS_KEY, KEY__CREATE, nullptr);
        if (!rc)
            tsec->keycreate_sid = sid;
    } else {
        if (!sid)
            rc = -EINVAL;
        // Threads share memory, so one thread alone gaining rights would give them to its siblings
        // as well. With several threads the new label must therefore be bounded by the old one.
        // This comes on top of the dyntransition check that follows, not in place of it.
        if (!rc && !current_is_single_threaded())
            rc = security_bounded_transition(tsec->sid, sid);
        if (!rc)
            rc = avc_has_perm(tsec->sid, sid, SECCLASS_PROCESS, PROCESS__DYNTRANSITION, nullptr);
        // A traced task may take the new label only if its tracer is allowed to trace that label;
        // otherwise the tracer would gain control of a domain it could not attach to directly.
        if (!rc)
            if (u32 ptsid = tracer_sid())
                rc = avc_has_perm(ptsid, sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr);
        if (!rc)
            tsec->sid = sid;
    }
    if (rc) {
        abort_creds(new_cred);
        return rc;
    }
    commit_creds(new_cred);
    return (int)size;
}

int setovra_ismaclabel(const char *name) { return !strcmp(name, "setovra"); }

int setovra_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
    return security_sid_to_context(secid, secdata, seclen);
}

int setovra_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
    return security_context_to_sid(secdata, seclen, secid, GFP_KERNEL);
}

void setovra_release_secctx(char *secdata, u32) { kfree(secdata); }

void fill_ops(struct security_operations *o)
{
    o->capget = setovra_capget;
    o->capset = setovra_capset;
    o->capable = setovra_capable;
    o->syslog = setovra_syslog;
    o->vm_enough_memory = setovra_vm_enough_memory;
    o->bprm_set_creds = setovra_bprm_set_creds;
    o->bprm_secureexec = setovra_bprm_secureexec;
    o->bprm_committing_creds = setovra_bprm_committing_creds;
    o->bprm_committed_creds = setovra_bprm_committed_creds;
    o->kernel_create_files_as = setovra_kernel_create_files_as;
    o->kernel_module_request = setovra_kernel_module_request;
    o->task_to_inode = setovra_task_to_inode;
    o->ptrace_access_check = setovra_ptrace_access_check;
    o->ptrace_traceme = setovra_ptrace_traceme;
    o->task_setnice = setovra_task_setnice;
    o->task_setioprio = setovra_task_setioprio;
    o->task_setscheduler = setovra_task_setscheduler;
    o->task_setrlimit = setovra_task_setrlimit;
    o->task_create = setovra_task_create;
    o->cred_alloc_blank = setovra_cred_alloc_blank;
    o->cred_free = setovra_cred_free;
    o->cred_prepare = setovra_cred_prepare;
    o->cred_transfer = setovra_cred_transfer;
    o->kernel_act_as = setovra_kernel_act_as;
    o->task_setpgid = setovra_task_setpgid;
    o->task_getpgid = setovra_task_getpgid;
    o->task_getsid = setovra_task_getsid;
    o->task_getsecid = setovra_task_getsecid;
    o->task_getioprio = setovra_task_getioprio;
    o->task_getscheduler = setovra_task_getscheduler;
    o->task_movememory = setovra_task_movememory;
    o->task_kill = setovra_task_kill;
    o->task_wait = setovra_task_wait;
    o->getprocattr = setovra_getprocattr;
    o->setprocattr = setovra_setprocattr;
    o->ismaclabel = setovra_ismaclabel;
    o->secid_to_secctx = setovra_secid_to_secctx;
    o->secctx_to_secid = setovra_secctx_to_secid;
    o->release_secctx = setovra_release_secctx;
    o->audit_rule_init = setovra_audit_rule_init;
    o->audit_rule_known = setovra_audit_rule_known;
    o->audit_rule_match = setovra_audit_rule_match;
    o->audit_rule_free = setovra_audit_rule_free;
}

// The inode, superblock, open-file, IPC and key hooks.
void fill_object_ops(struct security_operations *o)
{
    setovra_super_hooks_init(o);
    setovra_inode_hooks_init(o);
    setovra_file_hooks_init(o);
    setovra_ipc_hooks_init(o);
    setovra_key_hooks_init(o);
}

} // namespace

extern "C" {

int setovra_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit)
{
    // The normal capability rules must agree before policy is asked, so this check can take a
    // capability away but never grant one. It also avoids a policy denial in the log for something
    // the task did not have anyway.
    if (int rc = cap_capable(cred, ns, cap, audit))
        return rc;
    return cred_has_capability(cred, cap, audit);
}

u32 cred_sid(const struct cred *cred)
{
    const struct task_security_struct *tsec = tsec_of(cred);
    return tsec ? tsec->sid : SETOVRA_SID_KERNEL;
}

u32 current_sid(void)
{
    return cred_sid(current_cred());
}

u32 task_sid(const struct task_struct *task)
{
    // The task may replace its credential at any moment. The read section keeps the old one valid
    // until its label has been copied out as a plain number.
    rcu_read_lock();
    u32 sid = cred_sid(__task_cred(task));
    rcu_read_unlock();
    return sid;
}

int __init setovra_init(void)
{
    // When another module was chosen the function still returns 0, as this is not an error. The
    // cleared flag makes setovra_complete_init do nothing and setovra_is_enabled report 0.
    if (!security_module_enable(&setovra_ops)) {
        setovra_enabled = 0;
        return 0;
    }
    pr_info("SETovra:  Initializing.\n");
    auto *tsec = static_cast<struct task_security_struct *>(
        kzalloc(sizeof(struct task_security_struct), GFP_KERNEL));
    if (!tsec)
        panic("SETovra:  Failed to initialize initial task.\n");
    tsec->osid = tsec->sid = SETOVRA_SID_KERNEL;
    // The running task's credential predates the hooks, so its record is attached by hand and
    // const is cast away. This is acceptable only this early in boot, before other tasks can be
    // using it.
    struct cred *cred = const_cast<struct cred *>(current->cred);
    cred->security = tsec;
    // Set when readable memory does not automatically become executable under the boot task's
    // personality, which is when a separate check on execution has something to decide.
    default_noexec = !(current->personality & READ_IMPLIES_EXEC);
    avc_init();
    fill_ops(&setovra_ops);
    fill_object_ops(&setovra_ops);
    setovra_net_start(&setovra_ops);
    // Hooks can be called from here on, so the access vector cache, the full table and the network
    // caches have to be ready. Failure panics, because booting on would leave the system without
    // the checks it was configured for.
    if (register_security(&setovra_ops))
        panic("SETovra: Unable to register with kernel.\n");
    if (setovra_enforcing)
        pr_debug("SETovra:  Starting in enforcing mode\n");
    else
        pr_debug("SETovra:  Starting in permissive mode\n");
    return 0;
}

void setovra_complete_init(void)
{
    // A policy loaded while another module owns the records labels nothing.
    if (!setovra_enabled)
        return;
    pr_debug("SETovra:  Completing initialization.\n");
    pr_debug("SETovra:  Setting up existing superblocks.\n");
    // These superblocks were set up before their labels could be worked out, so the delayed step
    // is run over them now.
    iterate_supers(delayed_superblock_init, nullptr);
}

int setovra_is_enabled(void)
{
    return setovra_enabled ? 1 : 0;
}

} // extern "C"
