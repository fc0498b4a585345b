/*
 * Describes each security hook once, in one macro list, and builds the hook table, its
 * compile-time checks and the matching prototypes around it. A check runs from a security_*
 * wrapper through security_ops into a slot, which holds either a module's function or the default
 * that the row's kind column selects. A module fills the slots it cares about and hands its table
 * to register_security; its hooks can still call the cap_* rules directly. A row, its wrapper
 * prototype and, for kind CAP, its cap_* prototype must agree in result and parameters. The last
 * part declares securityfs, where modules create control files and must remove them again
 * themselves.
 */
#pragma once
// The security hook layer. Every security-relevant operation calls one
// security_* wrapper, which forwards through the active module's table of
// hooks. Without a module the table holds the capability rules and neutral
// defaults, so the kernel behaves as discretionary access control with
// capabilities. Wrappers take no lock and run in their caller's context.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/capability.h>
#include <tovra/user_ptr.h>
#include <tovra/uidgid.h>

// These types stay incomplete because the slots and prototypes below pass them by pointer; a
// source that looks inside one has to include the header defining it. Types passed by value, such
// as kuid_t, umode_t and user_ptr, must be complete where a function is defined or called, so they
// come from the includes.
struct task_struct;
struct cred;
struct user_namespace;
struct super_block;
struct dentry;
struct seq_file;
struct path;
struct vfsmount;
struct qstr;
struct inode;
struct nameidata;
struct iattr;
struct file;
struct vm_area_struct;
struct fown_struct;
struct siginfo;
struct rlimit;
struct kern_ipc_perm;
struct msg_msg;
struct msg_queue;
struct shmid_kernel;
struct sem_array;
struct sembuf;
struct sock;
struct sk_buff;
struct socket;
struct sockaddr;
struct msghdr;
struct request_sock;
struct flowi;
struct xfrm_sec_ctx;
struct xfrm_user_sec_ctx;
struct xfrm_state;
struct xfrm_policy;
struct key;
struct audit_krule;
struct audit_context;
struct tovra_binprm;
struct mm_struct;
struct timespec;
struct timezone;
struct ctl_table;

// A pointer to an incomplete type, so the compiler refuses to dereference it or to mix it up with
// a plain struct key pointer. Code must turn it back into a key pointer by the key layer's own
// means before touching the key.
typedef struct __key_reference_with_attributes *key_ref_t;
typedef u32 key_perm_t;

// Longest module name; the table's name field holds it and a NUL.
#define SECURITY_NAME_MAX   10

// cap_task_fix_setuid kinds of ID change.
#define SECURITY_SETID_ID    1       // one ID
// The four kinds are separate bits (1, 2, 4, 8) and travel in the flags argument of
// security_task_fix_setuid, which forwards them unchanged. A call that sets the real and effective
// IDs passes 2, not 1.
#define SECURITY_SETID_RE    2       // real and effective
#define SECURITY_SETID_RES   4       // real, effective and saved
#define SECURITY_SETID_FS    8       // file-system ID

// security_capable's audit argument.
#define SECURITY_CAP_NOAUDIT    0
// Callers of the wrappers don't pass this value: security_capable and security_capable_noaudit
// take no audit argument, and the choice between the two functions decides what the slot receives.
#define SECURITY_CAP_AUDIT      1

// Mount options a module parsed (sb_parse_opts_str) for sb_set_mnt_opts.
struct security_mnt_opts {
    // Option strings, used in step with the array below: entry i here belongs to entry i there.
    char **mnt_opts;
    int *mnt_opts_flags;
    // Number of options, so valid indexes run from 0 to num_mnt_opts - 1. It must be set even when
    // there are no options, because the default parser leaves the structure untouched.
    int num_mnt_opts;
};

// One initial attribute of a new inode; an entry without a value ends an array.
struct xattr {
    const char *name;
    // Null here marks the end of an array, so an attribute whose value is really empty needs a
    // non-null pointer with value_len 0; otherwise the entries after it are lost.
    void *value;
    // Length in bytes. Code must go by it and not look for a NUL, since an attribute value may be
    // binary.
    size_t value_len;
};
// Callback through which a file system stores the initial attributes of a new inode. It gets no
// count and has to walk the array up to the entry without a value: two attributes take an array of
// three entries. fs_data is the file system's own pointer, given to security_inode_init_security
// beside the callback.
typedef int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array, void *fs_data);

// The hook slots in table order: X(kind, wrapper, result, slot, parameters,
// arguments, default). Kind CAP: the default is the capability rule cap_<slot>;
// VAL: the default returns the last column; NOP: the default does nothing;
// OWN: a default of its own (stores a neutral value). Wrapper F: the wrapper
// security_<slot> only forwards; H: a wrapper with a rule or another name.
#define SECURITY_HOOKS(X) \
    X(CAP, H, int, ptrace_access_check, (struct task_struct *child, unsigned int mode), (child, mode), _) \
    X(CAP, H, int, ptrace_traceme, (struct task_struct *parent), (parent), _) \
    X(CAP, F, int, capget, (struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted), (target, effective, inheritable, permitted), _) \
    X(CAP, F, int, capset, (struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted), (new_cred, old, effective, inheritable, permitted), _) \
    X(CAP, H, int, capable, (const struct cred *cred, struct user_namespace *ns, int cap, int audit), (cred, ns, cap, audit), _) \
    X(VAL, F, int, quotactl, (int cmds, int type, int id, struct super_block *sb), (cmds, type, id, sb), 0) \
    X(VAL, F, int, quota_on, (struct dentry *dentry), (dentry), 0) \
    X(VAL, F, int, syslog, (int type), (type), 0) \
    X(CAP, F, int, settime, (const struct timespec *ts, const struct timezone *tz), (ts, tz), _) \
    X(CAP, H, int, vm_enough_memory, (struct mm_struct *mm, long pages), (mm, pages), _) \
    X(CAP, F, int, bprm_set_creds, (struct tovra_binprm *bprm), (bprm), _) \
    X(VAL, H, int, bprm_check_security, (struct tovra_binprm *bprm), (bprm), 0) \
    X(CAP, F, int, bprm_secureexec, (struct tovra_binprm *bprm), (bprm), _) \
    X(NOP, F, void, bprm_committing_creds, (struct tovra_binprm *bprm), (bprm), _) \
    X(NOP, F, void, bprm_committed_creds, (struct tovra_binprm *bprm), (bprm), _) \
    X(VAL, H, int, sb_alloc_security, (struct super_block *sb), (sb), 0) \
    X(NOP, H, void, sb_free_security, (struct super_block *sb), (sb), _) \
    X(VAL, F, int, sb_copy_data, (char *orig, char *copy), (orig, copy), 0) \
    X(VAL, F, int, sb_remount, (struct super_block *sb, void *data), (sb, data), 0) \
    X(VAL, F, int, sb_kern_mount, (struct super_block *sb, int flags, void *data), (sb, flags, data), 0) \
    X(VAL, F, int, sb_show_options, (struct seq_file *m, struct super_block *sb), (m, sb), 0) \
    X(VAL, F, int, sb_statfs, (struct dentry *dentry), (dentry), 0) \
    X(VAL, F, int, sb_mount, (const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data), (dev_name, path, type, flags, data), 0) \
    X(VAL, F, int, sb_umount, (struct vfsmount *mnt, int flags), (mnt, flags), 0) \
    X(VAL, F, int, sb_pivotroot, (struct path *old_path, struct path *new_path), (old_path, new_path), 0) \
    X(OWN, F, int, sb_set_mnt_opts, (struct super_block *sb, struct security_mnt_opts *opts, unsigned long kern_flags, unsigned long *set_kern_flags), (sb, opts, kern_flags, set_kern_flags), _) \
    X(VAL, F, int, sb_clone_mnt_opts, (const struct super_block *oldsb, struct super_block *newsb), (oldsb, newsb), 0) \
    X(VAL, F, int, sb_parse_opts_str, (char *options, struct security_mnt_opts *opts), (options, opts), 0) \
    X(VAL, F, int, dentry_init_security, (struct dentry *dentry, int mode, struct qstr *name, void **ctx, u32 *ctxlen), (dentry, mode, name, ctx, ctxlen), 0) \
    X(VAL, H, int, path_unlink, (struct path *dir, struct dentry *dentry), (dir, dentry), 0) \
    X(VAL, H, int, path_mkdir, (struct path *dir, struct dentry *dentry, umode_t mode), (dir, dentry, mode), 0) \
    X(VAL, H, int, path_rmdir, (struct path *dir, struct dentry *dentry), (dir, dentry), 0) \
    X(VAL, H, int, path_mknod, (struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev), (dir, dentry, mode, dev), 0) \
    X(VAL, H, int, path_truncate, (struct path *path), (path), 0) \
    X(VAL, H, int, path_symlink, (struct path *dir, struct dentry *dentry, const char *old_name), (dir, dentry, old_name), 0) \
    X(VAL, H, int, path_link, (struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry), (old_dentry, new_dir, new_dentry), 0) \
    X(VAL, H, int, path_rename, (struct path *old_dir, struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry), (old_dir, old_dentry, new_dir, new_dentry), 0) \
    X(VAL, H, int, path_chmod, (struct path *path, umode_t mode), (path, mode), 0) \
    X(VAL, H, int, path_chown, (struct path *path, kuid_t uid, kgid_t gid), (path, uid, gid), 0) \
    X(VAL, F, int, path_chroot, (struct path *path), (path), 0) \
    X(VAL, H, int, inode_alloc_security, (struct inode *inode), (inode), 0) \
    X(NOP, H, void, inode_free_security, (struct inode *inode), (inode), _) \
    X(VAL, H, int, inode_init_security, (struct inode *inode, struct inode *dir, const struct qstr *qstr, const char **name, void **value, size_t *len), (inode, dir, qstr, name, value, len), -EOPNOTSUPP) \
    X(VAL, H, int, inode_create, (struct inode *dir, struct dentry *dentry, umode_t mode), (dir, dentry, mode), 0) \
    X(VAL, H, int, inode_link, (struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry), (old_dentry, dir, new_dentry), 0) \
    X(VAL, H, int, inode_unlink, (struct inode *dir, struct dentry *dentry), (dir, dentry), 0) \
    X(VAL, H, int, inode_symlink, (struct inode *dir, struct dentry *dentry, const char *old_name), (dir, dentry, old_name), 0) \
    X(VAL, H, int, inode_mkdir, (struct inode *dir, struct dentry *dentry, umode_t mode), (dir, dentry, mode), 0) \
    X(VAL, H, int, inode_rmdir, (struct inode *dir, struct dentry *dentry), (dir, dentry), 0) \
    X(VAL, H, int, inode_mknod, (struct inode *dir, struct dentry *dentry, umode_t mode, u32 dev), (dir, dentry, mode, dev), 0) \
    X(VAL, H, int, inode_rename, (struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry), (old_dir, old_dentry, new_dir, new_dentry), 0) \
    X(VAL, H, int, inode_readlink, (struct dentry *dentry), (dentry), 0) \
    X(VAL, H, int, inode_follow_link, (struct dentry *dentry, struct nameidata *nd), (dentry, nd), 0) \
    X(VAL, H, int, inode_permission, (struct inode *inode, int mask), (inode, mask), 0) \
    X(VAL, H, int, inode_setattr, (struct dentry *dentry, struct iattr *attr), (dentry, attr), 0) \
    X(VAL, H, int, inode_getattr, (struct vfsmount *mnt, struct dentry *dentry), (mnt, dentry), 0) \
    X(CAP, H, int, inode_setxattr, (struct dentry *dentry, const char *name, const void *value, size_t size, int flags), (dentry, name, value, size, flags), _) \
    X(NOP, H, void, inode_post_setxattr, (struct dentry *dentry, const char *name, const void *value, size_t size, int flags), (dentry, name, value, size, flags), _) \
    X(VAL, H, int, inode_getxattr, (struct dentry *dentry, const char *name), (dentry, name), 0) \
    X(VAL, H, int, inode_listxattr, (struct dentry *dentry), (dentry), 0) \
    X(CAP, H, int, inode_removexattr, (struct dentry *dentry, const char *name), (dentry, name), _) \
    X(CAP, F, int, inode_need_killpriv, (struct dentry *dentry), (dentry), _) \
    X(CAP, F, int, inode_killpriv, (struct dentry *dentry), (dentry), _) \
    X(VAL, H, int, inode_getsecurity, (const struct inode *inode, const char *name, void **buffer, bool alloc), (inode, name, buffer, alloc), -EOPNOTSUPP) \
    X(VAL, H, int, inode_setsecurity, (struct inode *inode, const char *name, const void *value, size_t size, int flags), (inode, name, value, size, flags), -EOPNOTSUPP) \
    X(VAL, H, int, inode_listsecurity, (struct inode *inode, char *buffer, size_t buffer_size), (inode, buffer, buffer_size), 0) \
    X(OWN, F, void, inode_getsecid, (const struct inode *inode, u32 *secid), (inode, secid), _) \
    X(VAL, H, int, file_permission, (struct file *file, int mask), (file, mask), 0) \
    X(VAL, H, int, file_alloc_security, (struct file *file), (file), 0) \
    X(NOP, H, void, file_free_security, (struct file *file), (file), _) \
    X(VAL, F, int, file_ioctl, (struct file *file, unsigned int cmd, unsigned long arg), (file, cmd, arg), 0) \
    X(CAP, F, int, mmap_addr, (unsigned long addr), (addr), _) \
    X(CAP, H, int, mmap_file, (struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags), (file, reqprot, prot, flags), _) \
    X(VAL, F, int, file_mprotect, (struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot), (vma, reqprot, prot), 0) \
    X(VAL, F, int, file_lock, (struct file *file, unsigned int cmd), (file, cmd), 0) \
    X(VAL, F, int, file_fcntl, (struct file *file, unsigned int cmd, unsigned long arg), (file, cmd, arg), 0) \
    X(VAL, F, int, file_set_fowner, (struct file *file), (file), 0) \
    X(VAL, F, int, file_send_sigiotask, (struct task_struct *tsk, struct fown_struct *fown, int sig), (tsk, fown, sig), 0) \
    X(VAL, F, int, file_receive, (struct file *file), (file), 0) \
    X(VAL, H, int, file_open, (struct file *file, const struct cred *cred), (file, cred), 0) \
    X(VAL, F, int, task_create, (unsigned long clone_flags), (clone_flags), 0) \
    X(NOP, H, void, task_free, (struct task_struct *task), (task), _) \
    X(VAL, F, int, cred_alloc_blank, (struct cred *cred, gfp_t gfp), (cred, gfp), 0) \
    X(NOP, F, void, cred_free, (struct cred *cred), (cred), _) \
    X(VAL, H, int, cred_prepare, (struct cred *new_cred, const struct cred *old, gfp_t gfp), (new_cred, old, gfp), 0) \
    X(NOP, H, void, cred_transfer, (struct cred *new_cred, const struct cred *old), (new_cred, old), _) \
    X(VAL, F, int, kernel_act_as, (struct cred *new_cred, u32 secid), (new_cred, secid), 0) \
    X(VAL, F, int, kernel_create_files_as, (struct cred *new_cred, struct inode *inode), (new_cred, inode), 0) \
    X(VAL, F, int, kernel_module_request, (char *kmod_name), (kmod_name), 0) \
    X(VAL, F, int, kernel_module_from_file, (struct file *file), (file), 0) \
    X(CAP, F, int, task_fix_setuid, (struct cred *new_cred, const struct cred *old, int flags), (new_cred, old, flags), _) \
    X(VAL, F, int, task_setpgid, (struct task_struct *p, pid_t pgid), (p, pgid), 0) \
    X(VAL, F, int, task_getpgid, (struct task_struct *p), (p), 0) \
    X(VAL, F, int, task_getsid, (struct task_struct *p), (p), 0) \
    X(OWN, F, void, task_getsecid, (struct task_struct *p, u32 *secid), (p, secid), _) \
    X(CAP, F, int, task_setnice, (struct task_struct *p, int nice), (p, nice), _) \
    X(CAP, F, int, task_setioprio, (struct task_struct *p, int ioprio), (p, ioprio), _) \
    X(VAL, F, int, task_getioprio, (struct task_struct *p), (p), 0) \
    X(VAL, F, int, task_setrlimit, (struct task_struct *p, unsigned int resource, struct rlimit *new_rlim), (p, resource, new_rlim), 0) \
    X(CAP, F, int, task_setscheduler, (struct task_struct *p), (p), _) \
    X(VAL, F, int, task_getscheduler, (struct task_struct *p), (p), 0) \
    X(VAL, F, int, task_movememory, (struct task_struct *p), (p), 0) \
    X(VAL, F, int, task_kill, (struct task_struct *p, struct siginfo *info, int sig, u32 secid), (p, info, sig, secid), 0) \
    X(VAL, F, int, task_wait, (struct task_struct *p), (p), 0) \
    X(CAP, H, int, task_prctl, (int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5), (option, arg2, arg3, arg4, arg5), _) \
    X(NOP, F, void, task_to_inode, (struct task_struct *p, struct inode *inode), (p, inode), _) \
    X(VAL, F, int, ipc_permission, (struct kern_ipc_perm *ipcp, short flag), (ipcp, flag), 0) \
    X(OWN, F, void, ipc_getsecid, (struct kern_ipc_perm *ipcp, u32 *secid), (ipcp, secid), _) \
    X(VAL, H, int, msg_msg_alloc_security, (struct msg_msg *msg), (msg), 0) \
    X(NOP, H, void, msg_msg_free_security, (struct msg_msg *msg), (msg), _) \
    X(VAL, H, int, msg_queue_alloc_security, (struct msg_queue *msq), (msq), 0) \
    X(NOP, H, void, msg_queue_free_security, (struct msg_queue *msq), (msq), _) \
    X(VAL, F, int, msg_queue_associate, (struct msg_queue *msq, int msqflg), (msq, msqflg), 0) \
    X(VAL, F, int, msg_queue_msgctl, (struct msg_queue *msq, int cmd), (msq, cmd), 0) \
    X(VAL, F, int, msg_queue_msgsnd, (struct msg_queue *msq, struct msg_msg *msg, int msqflg), (msq, msg, msqflg), 0) \
    X(VAL, F, int, msg_queue_msgrcv, (struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long type, int mode), (msq, msg, target, type, mode), 0) \
    X(VAL, H, int, shm_alloc_security, (struct shmid_kernel *shp), (shp), 0) \
    X(NOP, H, void, shm_free_security, (struct shmid_kernel *shp), (shp), _) \
    X(VAL, F, int, shm_associate, (struct shmid_kernel *shp, int shmflg), (shp, shmflg), 0) \
    X(VAL, F, int, shm_shmctl, (struct shmid_kernel *shp, int cmd), (shp, cmd), 0) \
    X(VAL, F, int, shm_shmat, (struct shmid_kernel *shp, char *shmaddr, int shmflg), (shp, shmaddr, shmflg), 0) \
    X(VAL, H, int, sem_alloc_security, (struct sem_array *sma), (sma), 0) \
    X(NOP, H, void, sem_free_security, (struct sem_array *sma), (sma), _) \
    X(VAL, F, int, sem_associate, (struct sem_array *sma, int semflg), (sma, semflg), 0) \
    X(VAL, F, int, sem_semctl, (struct sem_array *sma, int cmd), (sma, cmd), 0) \
    X(VAL, F, int, sem_semop, (struct sem_array *sma, struct sembuf *sops, unsigned int nsops, int alter), (sma, sops, nsops, alter), 0) \
    X(CAP, F, int, netlink_send, (struct sock *sk, struct sk_buff *skb), (sk, skb), _) \
    X(NOP, H, void, d_instantiate, (struct dentry *dentry, struct inode *inode), (dentry, inode), _) \
    X(VAL, F, int, getprocattr, (struct task_struct *p, char *name, char **value), (p, name, value), -EINVAL) \
    X(VAL, F, int, setprocattr, (struct task_struct *p, char *name, void *value, size_t size), (p, name, value, size), -EINVAL) \
    X(VAL, F, int, ismaclabel, (const char *name), (name), 0) \
    X(VAL, F, int, secid_to_secctx, (u32 secid, char **secdata, u32 *seclen), (secid, secdata, seclen), -EOPNOTSUPP) \
    X(OWN, F, int, secctx_to_secid, (const char *secdata, u32 seclen, u32 *secid), (secdata, seclen, secid), _) \
    X(NOP, F, void, release_secctx, (char *secdata, u32 seclen), (secdata, seclen), _) \
    X(VAL, F, int, inode_notifysecctx, (struct inode *inode, void *ctx, u32 ctxlen), (inode, ctx, ctxlen), 0) \
    X(VAL, F, int, inode_setsecctx, (struct dentry *dentry, void *ctx, u32 ctxlen), (dentry, ctx, ctxlen), 0) \
    X(VAL, F, int, inode_getsecctx, (struct inode *inode, void **ctx, u32 *ctxlen), (inode, ctx, ctxlen), -EOPNOTSUPP) \
    X(VAL, F, int, unix_stream_connect, (struct sock *sock, struct sock *other, struct sock *newsk), (sock, other, newsk), 0) \
    X(VAL, F, int, unix_may_send, (struct socket *sock, struct socket *other), (sock, other), 0) \
    X(VAL, F, int, socket_create, (int family, int type, int protocol, int kern), (family, type, protocol, kern), 0) \
    X(VAL, F, int, socket_post_create, (struct socket *sock, int family, int type, int protocol, int kern), (sock, family, type, protocol, kern), 0) \
    X(VAL, F, int, socket_bind, (struct socket *sock, struct sockaddr *address, int addrlen), (sock, address, addrlen), 0) \
    X(VAL, F, int, socket_connect, (struct socket *sock, struct sockaddr *address, int addrlen), (sock, address, addrlen), 0) \
    X(VAL, F, int, socket_listen, (struct socket *sock, int backlog), (sock, backlog), 0) \
    X(VAL, F, int, socket_accept, (struct socket *sock, struct socket *newsock), (sock, newsock), 0) \
    X(VAL, F, int, socket_sendmsg, (struct socket *sock, struct msghdr *msg, int size), (sock, msg, size), 0) \
    X(VAL, F, int, socket_recvmsg, (struct socket *sock, struct msghdr *msg, int size, int flags), (sock, msg, size, flags), 0) \
    X(VAL, F, int, socket_getsockname, (struct socket *sock), (sock), 0) \
    X(VAL, F, int, socket_getpeername, (struct socket *sock), (sock), 0) \
    X(VAL, F, int, socket_getsockopt, (struct socket *sock, int level, int optname), (sock, level, optname), 0) \
    X(VAL, F, int, socket_setsockopt, (struct socket *sock, int level, int optname), (sock, level, optname), 0) \
    X(VAL, F, int, socket_shutdown, (struct socket *sock, int how), (sock, how), 0) \
    X(VAL, H, int, socket_sock_rcv_skb, (struct sock *sk, struct sk_buff *skb), (sk, skb), 0) \
    X(VAL, F, int, socket_getpeersec_stream, (struct socket *sock, user_ptr<char> optval, user_ptr<int> optlen, unsigned int len), (sock, optval, optlen, len), -ENOPROTOOPT) \
    X(VAL, F, int, socket_getpeersec_dgram, (struct socket *sock, struct sk_buff *skb, u32 *secid), (sock, skb, secid), -ENOPROTOOPT) \
    X(VAL, H, int, sk_alloc_security, (struct sock *sk, int family, gfp_t priority), (sk, family, priority), 0) \
    X(NOP, H, void, sk_free_security, (struct sock *sk), (sk), _) \
    X(NOP, H, void, sk_clone_security, (const struct sock *sk, struct sock *newsk), (sk, newsk), _) \
    X(NOP, H, void, sk_getsecid, (struct sock *sk, u32 *secid), (sk, secid), _) \
    X(NOP, F, void, sock_graft, (struct sock *sk, struct socket *parent), (sk, parent), _) \
    X(VAL, F, int, inet_conn_request, (struct sock *sk, struct sk_buff *skb, struct request_sock *req), (sk, skb, req), 0) \
    X(NOP, F, void, inet_csk_clone, (struct sock *newsk, const struct request_sock *req), (newsk, req), _) \
    X(NOP, F, void, inet_conn_established, (struct sock *sk, struct sk_buff *skb), (sk, skb), _) \
    X(VAL, F, int, secmark_relabel_packet, (u32 secid), (secid), 0) \
    X(NOP, F, void, secmark_refcount_inc, (void), (), _) \
    X(NOP, F, void, secmark_refcount_dec, (void), (), _) \
    X(NOP, F, void, req_classify_flow, (const struct request_sock *req, struct flowi *fl), (req, fl), _) \
    X(VAL, F, int, tun_dev_alloc_security, (void **security), (security), 0) \
    X(NOP, F, void, tun_dev_free_security, (void *security), (security), _) \
    X(VAL, F, int, tun_dev_create, (void), (), 0) \
    X(VAL, F, int, tun_dev_attach_queue, (void *security), (security), 0) \
    X(VAL, F, int, tun_dev_attach, (struct sock *sk, void *security), (sk, security), 0) \
    X(VAL, F, int, tun_dev_open, (void *security), (security), 0) \
    X(NOP, F, void, skb_owned_by, (struct sk_buff *skb, struct sock *sk), (skb, sk), _) \
    X(VAL, H, int, xfrm_policy_alloc_security, (struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx, gfp_t gfp), (ctxp, sec_ctx, gfp), 0) \
    X(VAL, H, int, xfrm_policy_clone_security, (struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp), (old_ctx, new_ctxp), 0) \
    X(NOP, H, void, xfrm_policy_free_security, (struct xfrm_sec_ctx *ctx), (ctx), _) \
    X(VAL, H, int, xfrm_policy_delete_security, (struct xfrm_sec_ctx *ctx), (ctx), 0) \
    X(VAL, F, int, xfrm_state_alloc, (struct xfrm_state *x, struct xfrm_user_sec_ctx *sec_ctx), (x, sec_ctx), 0) \
    X(VAL, F, int, xfrm_state_alloc_acquire, (struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid), (x, polsec, secid), 0) \
    X(NOP, H, void, xfrm_state_free_security, (struct xfrm_state *x), (x), _) \
    X(VAL, H, int, xfrm_state_delete_security, (struct xfrm_state *x), (x), 0) \
    X(VAL, F, int, xfrm_policy_lookup, (struct xfrm_sec_ctx *ctx, u32 fl_secid, u8 dir), (ctx, fl_secid, dir), 0) \
    X(VAL, F, int, xfrm_state_pol_flow_match, (struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl), (x, xp, fl), 1) \
    X(VAL, H, int, xfrm_decode_session, (struct sk_buff *skb, u32 *secid, int ckall), (skb, secid, ckall), 0) \
    X(VAL, F, int, key_alloc, (struct key *key, const struct cred *cred, unsigned long flags), (key, cred, flags), 0) \
    X(NOP, F, void, key_free, (struct key *key), (key), _) \
    X(VAL, F, int, key_permission, (key_ref_t key_ref, const struct cred *cred, key_perm_t perm), (key_ref, cred, perm), 0) \
    X(OWN, F, int, key_getsecurity, (struct key *key, char **_buffer), (key, _buffer), _) \
    X(VAL, F, int, audit_rule_init, (u32 field, u32 op, char *rulestr, void **tsmrule), (field, op, rulestr, tsmrule), 0) \
    X(VAL, F, int, audit_rule_known, (struct audit_krule *krule), (krule), 0) \
    X(VAL, F, int, audit_rule_match, (u32 secid, u32 field, u32 op, void *tsmrule, struct audit_context *actx), (secid, field, op, tsmrule, actx), 0) \
    X(NOP, F, void, audit_rule_free, (void *tsmrule), (tsmrule), _)

// Turns a row into a function pointer member and ignores the columns it doesn't need; the quota_on
// row becomes int(*quota_on)(struct dentry *dentry). The parameter list keeps its own parentheses
// in the row, so the commas inside it don't split it into further macro arguments. Every user of
// the list has to accept all seven columns, even those it drops.
#define SECURITY_HOOK_FIELD(kind, wrap, ret, slot, params, args, dflt) ret(*slot) params;

// The rows become members in list order, so moving a row moves the offsets of the slots after it.
// With 4-byte pointers ptrace_access_check lies at offset 12 and quotactl, the sixth slot, at 12 +
// 5 * 4 = 32. A reordering passes both assertions below, yet code built against the former order
// would then call the wrong hook. A module may leave slots null until register_security fills them
// in.
struct security_operations {
    // Ten characters and the NUL make 11 bytes; alignment of the first pointer pads them to 12
    // when pointers are 4 bytes wide.
    char name[SECURITY_NAME_MAX + 1];
    SECURITY_HOOKS(SECURITY_HOOK_FIELD)
};

// Expands a row to +1, so the whole list after a leading 0 reads 0 +1 +1 ... and is a constant the
// compiler can compare.
#define SECURITY_HOOK_COUNT_ONE(kind, wrap, ret, slot, params, args, dflt) +1
// Catches a row added or dropped by accident. A deliberate change of the list has to update the
// number here and in the size check below, and the prototypes further down.
static_assert(0 SECURITY_HOOKS(SECURITY_HOOK_COUNT_ONE) == 193);
// Pins the layout as well as the count: 12 bytes of padded name, then the pointers, without any
// gap. With 4-byte pointers that is 12 + 772 = 784 bytes. With 8-byte aligned pointers the name
// would be padded to 16 and the assertion would fail, so the header accepts 32-bit builds and
// rejects such 64-bit ones.
static_assert(sizeof(struct security_operations) == 12 + 193 * sizeof(void *));

extern "C" {
// ---- The layer --------------------------------------------------------------
extern struct security_operations *security_ops;
// The table in force without a module. Every kind of row has a default, including the NOP rows,
// whose default is a function that does nothing; a null slot would instead be a call through a
// null pointer at the first operation that reached it.
extern struct security_operations default_security_ops;
// Has the size of the table's name field, so the longest permitted module name and its NUL fit
// exactly.
extern char chosen_tsm[SECURITY_NAME_MAX + 1];
// The lowest address a mapping may use, and the administrator's value.
extern unsigned long mmap_min_addr;
// Kept apart from mmap_min_addr, which is the value the address check compares with. Storing here
// alone therefore doesn't change what a mapping may use; the effective limit has to be brought up
// to date too.
extern unsigned long dac_mmap_min_addr;

int security_init(void);
// 1 when ops is the module the boot option chose.
int security_module_enable(struct security_operations *ops);
// 0, -EINVAL for null, -EAGAIN when a module is already active. Fills the
// table's empty slots in every case but null.
int register_security(struct security_operations *ops);
void security_fixup_ops(struct security_operations *ops);
// Has the signature of a sysctl handler: write is nonzero for a store and zero for a read, buffer
// lies in user memory, and lenp and ppos are updated for the caller as well as read.
int mmap_min_addr_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                          size_t *lenp, loff_t *ppos);

// ---- The capability rules (the default module; other modules call them
// first from their own hooks) -------------------------------------------------
int cap_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit);
// The cap_* functions have the result and parameters of the CAP row with the same slot name,
// because their addresses serve as that slot's default. Changing one of them means changing the
// row and the security_* prototype along with it.
int cap_settime(const struct timespec *ts, const struct timezone *tz);
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
// The roles are turned round against cap_ptrace_access_check: here the running task asks to be
// traced and the argument is the tracer, there the running task wants to trace and the argument is
// its target.
int cap_ptrace_traceme(struct task_struct *parent);
// The three sets are outputs and share one type, so swapped arguments compile without a warning.
// The order is effective, inheritable, permitted, the same as in cap_capset.
int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted);
// The result goes into new_cred, while old and the three requested sets are const. A refusal thus
// leaves the credentials in force as they were, and the caller can drop new_cred.
int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_bprm_set_creds(struct tovra_binprm *bprm);
int cap_bprm_secureexec(struct tovra_binprm *bprm);
// Default for setting an extended attribute. A module that installs its own inode_setxattr hook
// replaces this rule in the table, so the rule applies to attributes the module doesn't handle
// only if the hook calls it.
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                       int flags);
int cap_inode_removexattr(struct dentry *dentry, const char *name);
// Asks whether the inode carries privileges that a change has to strip; cap_inode_killpriv does
// the stripping. Keeping the question apart lets a caller find out first and act later, when it is
// ready to change the inode.
int cap_inode_need_killpriv(struct dentry *dentry);
int cap_inode_killpriv(struct dentry *dentry);
// The comparison is "below": with mmap_min_addr at 65536, address 65535 needs the capability,
// while 65536 passes without it. The wrapper only forwards, so this result is what
// security_mmap_addr returns when no module has replaced the slot.
int cap_mmap_addr(unsigned long addr);
int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot,
                  unsigned long flags);
// flags holds one of the SECURITY_SETID_* kinds and tells which IDs the call changed. The rule can
// compare old with new_cred because both are passed, and it adjusts new_cred before that becomes
// current.
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
// On the prctl path -ENOSYS means that the option wasn't handled, not that it was denied. A module
// hook that calls this rule first has to let that value through, or ordinary prctl options would
// stop working.
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5);
// This rule and the two after it fill the CAP slots for changing a task's scheduling. The matching
// read slots, task_getscheduler and task_getioprio, default to 0, so without a module reading is
// allowed and changing is checked.
int cap_task_setscheduler(struct task_struct *p);
int cap_task_setioprio(struct task_struct *p, int ioprio);
int cap_task_setnice(struct task_struct *p, int nice);
// Reached through security_vm_enough_memory_mm, whose name differs from the slot's; the 0 or
// -ENOMEM described there starts here when no module is active.
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
int cap_netlink_send(struct sock *sk, struct sk_buff *skb);

// ---- The wrappers -----------------------------------------------------------
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
// The wrappers have C linkage, so their symbols carry no parameter types and the linker can't
// notice a caller that uses an outdated prototype. After a signature change, everything that
// includes this header has to be rebuilt.
int security_ptrace_traceme(struct task_struct *parent);
int security_capget(struct task_struct *target, kernel_cap_t *effective,
                    kernel_cap_t *inheritable, kernel_cap_t *permitted);
int security_capset(struct cred *new_cred, const struct cred *old,
                    const kernel_cap_t *effective, const kernel_cap_t *inheritable,
                    const kernel_cap_t *permitted);
// 0 when cred holds cap in ns, else -EPERM (the no-audit form records nothing).
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap);
// Shares the capable slot with security_capable and differs in the audit argument, 0 in place of
// 1. It suits a probe where a refusal is an expected outcome and not an event worth recording.
int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap);
int security_quotactl(int cmds, int type, int id, struct super_block *sb);
int security_quota_on(struct dentry *dentry);
int security_syslog(int type);
int security_settime(const struct timespec *ts, const struct timezone *tz);
// 0 when the commit charge of pages fits, else -ENOMEM.
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
// First of the exec hooks. This one and security_bprm_check return a verdict and can stop the
// exec; the committing and committed pair below return nothing, so a module must refuse here or in
// the check.
int security_bprm_set_creds(struct tovra_binprm *bprm);
int security_bprm_check(struct tovra_binprm *bprm);
// Runs just before the new credentials take effect, and security_bprm_committed_creds just after.
// Neither can report a failure, so memory or lookups that might fail have to be dealt with in an
// earlier exec hook.
void security_bprm_committing_creds(struct tovra_binprm *bprm);
void security_bprm_committed_creds(struct tovra_binprm *bprm);
int security_bprm_secureexec(struct tovra_binprm *bprm);
// Calls the slot sb_alloc_security; for the object hooks the wrapper name drops the slot's
// _security suffix. What a module attaches here is released in security_sb_free, so the two hooks
// have to be supplied as a pair.
int security_sb_alloc(struct super_block *sb);
void security_sb_free(struct super_block *sb);
// The default returns 0 and copies nothing, so after success copy may be exactly as the caller
// prepared it. It has to be initialised before the call.
int security_sb_copy_data(char *orig, char *copy);
int security_sb_remount(struct super_block *sb, void *data);
int security_sb_kern_mount(struct super_block *sb, int flags, void *data);
int security_sb_show_options(struct seq_file *m, struct super_block *sb);
int security_sb_statfs(struct dentry *dentry);
int security_sb_mount(const char *dev_name, struct path *path, const char *type,
                      unsigned long flags, void *data);
int security_sb_umount(struct vfsmount *mnt, int flags);
int security_sb_pivotroot(struct path *old_path, struct path *new_path);
// Takes the options that security_sb_parse_opts_str produced. The slot has a default of its own,
// so output is defined even without a module.
int security_sb_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts,
                             unsigned long kern_flags, unsigned long *set_kern_flags);
int security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb);
// Without a module this returns 0 and doesn't touch opts. The caller must clear opts first, or
// security_sb_set_mnt_opts would be given a stale count and stray pointers.
int security_sb_parse_opts_str(char *options, struct security_mnt_opts *opts);
// The default returns 0 without writing ctx or ctxlen. Success therefore doesn't prove that a
// label exists; the caller sets both to empty values beforehand and tests them afterwards.
int security_dentry_init_security(struct dentry *dentry, int mode, struct qstr *name,
                                  void **ctx, u32 *ctxlen);
// The path hooks receive the parent as a struct path, which includes the mount, so a module can
// judge by full path name. The inode hooks for the same operations see the parent inode instead
// and have no mount. Except for security_path_chroot these wrappers are marked H though they keep
// the slot's name, so they do more than forward and have to be edited by hand when a row changes.
int security_path_unlink(struct path *dir, struct dentry *dentry);
int security_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode);
int security_path_rmdir(struct path *dir, struct dentry *dentry);
int security_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev);
int security_path_truncate(struct path *path);
int security_path_symlink(struct path *dir, struct dentry *dentry, const char *old_name);
int security_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry);
// Both directories are passed because a rename can cross from one to the other; a module has to
// judge removal from the old place and creation in the new one.
int security_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
                         struct dentry *new_dentry);
int security_path_chmod(struct path *path, umode_t mode);
int security_path_chown(struct path *path, kuid_t uid, kgid_t gid);
int security_path_chroot(struct path *path);
// Pairs with security_inode_free. A module that keeps state per inode sets it up here and can fail
// the inode's creation, whereas the free hook has no way to report an error.
int security_inode_alloc(struct inode *inode);
void security_inode_free(struct inode *inode);
// The slot hands back one name, value and length, while this wrapper has no output parameters: the
// attributes reach the file system as an array through the initxattrs callback, with fs_data
// passed along. The slot's default is -EOPNOTSUPP, which says that there is no attribute to store,
// as opposed to a 0 that would promise a filled-in name and value.
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
                                 initxattrs initxattrs, void *fs_data);
// Has the slot's own parameter list and returns the single attribute straight to the caller. name,
// value and len have a meaning only when the result is 0.
int security_old_inode_init_security(struct inode *inode, struct inode *dir,
                                     const struct qstr *qstr, const char **name, void **value,
                                     size_t *len);
// Creation hooks run with a dentry that has no inode yet, so a module decides by the parent dir
// and the mode; the new inode gets its label later, through security_inode_init_security.
int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
int security_inode_unlink(struct inode *dir, struct dentry *dentry);
int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_rmdir(struct inode *dir, struct dentry *dentry);
int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, u32 dev);
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry,
                          struct inode *new_dir, struct dentry *new_dentry);
int security_inode_readlink(struct dentry *dentry);
int security_inode_follow_link(struct dentry *dentry, struct nameidata *nd);
int security_inode_permission(struct inode *inode, int mask);
int security_inode_setattr(struct dentry *dentry, struct iattr *attr);
int security_inode_getattr(struct vfsmount *mnt, struct dentry *dentry);
// Decides before the attribute is written, and its default is the capability rule, as for removal
// below. Reading and listing attributes default to 0, so without a module they meet no refusal
// from this layer.
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value,
                            size_t size, int flags);
// Runs after the attribute has been written, with the arguments of the check before it. It returns
// nothing, so a module validates the value in security_inode_setxattr and just updates its own
// copy of the label here.
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value,
                                  size_t size, int flags);
int security_inode_getxattr(struct dentry *dentry, const char *name);
int security_inode_listxattr(struct dentry *dentry);
int security_inode_removexattr(struct dentry *dentry, const char *name);
int security_inode_need_killpriv(struct dentry *dentry);
int security_inode_killpriv(struct dentry *dentry);
// The slot's default is -EOPNOTSUPP and doesn't write buffer, so the caller has to check the
// result before it looks at the pointer. A 0 would look like an attribute of length zero.
int security_inode_getsecurity(const struct inode *inode, const char *name, void **buffer,
                               bool alloc);
int security_inode_setsecurity(struct inode *inode, const char *name, const void *value,
                               size_t size, int flags);
// The slot's default of 0 reads as "no names, zero bytes used" and not as an error, so a listing
// made up from several sources can simply add the result.
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size);
// The slot has a default that stores a neutral ID, so secid is defined after the call even without
// a module. The same holds for security_task_getsecid and security_ipc_getsecid, and none of the
// three can report an error.
void security_inode_getsecid(const struct inode *inode, u32 *secid);
int security_file_permission(struct file *file, int mask);
// Pairs with security_file_free: state attached to the open file here lives until that call. A
// module can compare it in security_file_permission with the situation at the time of opening.
int security_file_alloc(struct file *file);
void security_file_free(struct file *file);
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
// 0, or -EPERM for an address below mmap_min_addr without the capability.
int security_mmap_addr(unsigned long addr);
// The slot takes reqprot and prot, but callers give one protection value; the wrapper supplies the
// other. security_file_mprotect only forwards, so there the caller has to provide both itself.
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot,
                           unsigned long prot);
int security_file_lock(struct file *file, unsigned int cmd);
int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
// Lets a module record who becomes the owner for signal-driven I/O. The later check,
// security_file_send_sigiotask, gets the fown_struct and the target task but no file, so whatever
// it needs about the owner must be recorded by then.
int security_file_set_fowner(struct file *file);
int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig);
int security_file_receive(struct file *file);
int security_file_open(struct file *file, const struct cred *cred);
int security_task_create(unsigned long clone_flags);
void security_task_free(struct task_struct *task);
// Prepares the module's part of an empty credential and may fail, which is why it takes gfp. It
// comes before security_transfer_creds, which has neither gfp nor a result and so needs storage
// that already exists.
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
// Calls the cred_prepare slot. Unlike the transfer below it may allocate and fail, so the caller
// has to be ready to abandon new_cred.
int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp);
// Calls the cred_transfer slot. A failure can't be reported, so a module must do no more here than
// copy from old into state set up earlier.
void security_transfer_creds(struct cred *new_cred, const struct cred *old);
int security_kernel_act_as(struct cred *new_cred, u32 secid);
int security_kernel_create_files_as(struct cred *new_cred, struct inode *inode);
int security_kernel_module_request(char *kmod_name);
int security_kernel_module_from_file(struct file *file);
int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int security_task_setpgid(struct task_struct *p, pid_t pgid);
int security_task_getpgid(struct task_struct *p);
int security_task_getsid(struct task_struct *p);
void security_task_getsecid(struct task_struct *p, u32 *secid);
int security_task_setnice(struct task_struct *p, int nice);
int security_task_setioprio(struct task_struct *p, int ioprio);
int security_task_getioprio(struct task_struct *p);
int security_task_setrlimit(struct task_struct *p, unsigned int resource,
                            struct rlimit *new_rlim);
int security_task_setscheduler(struct task_struct *p);
int security_task_getscheduler(struct task_struct *p);
int security_task_movememory(struct task_struct *p);
int security_task_kill(struct task_struct *p, struct siginfo *info, int sig, u32 secid);
int security_task_wait(struct task_struct *p);
// -ENOSYS when no module answers the option: prctl then handles it.
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                        unsigned long arg5);
// Gives a module the chance to label an inode that stands for a task, with the task as the source.
// It returns nothing, and the default leaves the inode as it is.
void security_task_to_inode(struct task_struct *p, struct inode *inode);
int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag);
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid);
int security_msg_msg_alloc(struct msg_msg *msg);
void security_msg_msg_free(struct msg_msg *msg);
int security_msg_queue_alloc(struct msg_queue *msq);
void security_msg_queue_free(struct msg_queue *msq);
int security_msg_queue_associate(struct msg_queue *msq, int msqflg);
int security_msg_queue_msgctl(struct msg_queue *msq, int cmd);
int security_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg);
// The receiving task is passed as target, so a hook judges that task and shouldn't take the
// running one for granted. msg is the message picked for delivery, which lets the verdict depend
// on its own label.
int security_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg,
                              struct task_struct *target, long type, int mode);
int security_shm_alloc(struct shmid_kernel *shp);
void security_shm_free(struct shmid_kernel *shp);
int security_shm_associate(struct shmid_kernel *shp, int shmflg);
int security_shm_shmctl(struct shmid_kernel *shp, int cmd);
int security_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg);
int security_sem_alloc(struct sem_array *sma);
void security_sem_free(struct sem_array *sma);
int security_sem_associate(struct sem_array *sma, int semflg);
int security_sem_semctl(struct sem_array *sma, int cmd);
// sops holds nsops entries, and alter tells whether the set changes the array or just waits on it.
// A hook can use it to choose between write and read permission without walking the entries.
int security_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned int nsops, int alter);
int security_netlink_send(struct sock *sk, struct sk_buff *skb);
void security_d_instantiate(struct dentry *dentry, struct inode *inode);
// The default is -EINVAL and leaves value unset, so without a module the attribute reads as an
// invalid request and not as an empty string. security_setprocattr fails in the same way.
int security_getprocattr(struct task_struct *p, char *name, char **value);
int security_setprocattr(struct task_struct *p, char *name, void *value, size_t size);
int security_ismaclabel(const char *name);
// Without a module this returns -EOPNOTSUPP and writes neither secdata nor seclen; the caller must
// not read or release them then. After success the string goes back through
// security_release_secctx, because the module that produced it knows how it was allocated.
int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen);
// The reverse mapping. Its slot has a default that stores a neutral ID, so secid is defined even
// when no module knows any labels.
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
void security_release_secctx(char *secdata, u32 seclen);
// The default for this hook and for security_inode_setsecctx is 0, so without a module a label is
// accepted and dropped. Reading one back with security_inode_getsecctx then gives -EOPNOTSUPP.
int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen);
int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen);
int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen);
int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk);
int security_unix_may_send(struct socket *sock, struct socket *other);
// Runs before a socket exists, so a hook decides by family, type and protocol.
// security_socket_post_create follows with the new socket, which a module can then label; kern is
// nonzero in both for a socket the kernel opens for itself.
int security_socket_create(int family, int type, int protocol, int kern);
int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern);
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_listen(struct socket *sock, int backlog);
int security_socket_accept(struct socket *sock, struct socket *newsock);
int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size);
int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags);
int security_socket_getsockname(struct socket *sock);
int security_socket_getpeername(struct socket *sock);
int security_socket_getsockopt(struct socket *sock, int level, int optname);
int security_socket_setsockopt(struct socket *sock, int level, int optname);
int security_socket_shutdown(struct socket *sock, int how);
// Calls the slot socket_sock_rcv_skb. It works on a struct sock and a packet, in the context of
// packet reception, so a hook must not assume that the running task owns the socket or that it may
// sleep.
int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb);
// optval and optlen are user pointers, so the hook copies the label to user space itself and has
// to respect len. The default -ENOPROTOOPT makes the socket option look unsupported when no module
// is active.
int security_socket_getpeersec_stream(struct socket *sock, user_ptr<char> optval,
                                      user_ptr<int> optlen, unsigned int len);
// The default returns -ENOPROTOOPT and leaves secid unwritten, so its content counts only after a
// result of 0.
int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid);
int security_sk_alloc(struct sock *sk, int family, gfp_t priority);
void security_sk_free(struct sock *sk);
void security_sk_clone(const struct sock *sk, struct sock *newsk);
// The table has no slot of this name; the row for a socket's ID is sk_getsecid, whose default does
// nothing. That default therefore doesn't write an ID, unlike those for inodes, tasks and IPC
// objects, and the variable passed to it needs a value beforehand.
void security_sk_classify_flow(struct sock *sk, struct flowi *fl);
void security_req_classify_flow(const struct request_sock *req, struct flowi *fl);
void security_sock_graft(struct sock *sk, struct socket *parent);
// Here a module can turn down an incoming connection. security_inet_csk_clone and
// security_inet_conn_established come later in the handshake and return nothing, so they can carry
// labels over but not refuse.
int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req);
void security_inet_conn_established(struct sock *sk, struct sk_buff *skb);
int security_secmark_relabel_packet(u32 secid);
// Has to be balanced by security_secmark_refcount_dec: one decrement for each increment when a
// user of packet marks goes away. Neither takes an argument, so the count is global and not per
// packet or rule.
void security_secmark_refcount_inc(void);
void security_secmark_refcount_dec(void);
// The default returns 0 without writing the pointer, and the later tun hooks are given whatever it
// holds. The caller sets it to null first, so that they never see an uninitialised value.
int security_tun_dev_alloc_security(void **security);
void security_tun_dev_free_security(void *security);
int security_tun_dev_create(void);
int security_tun_dev_attach_queue(void *security);
int security_tun_dev_attach(struct sock *sk, void *security);
int security_tun_dev_open(void *security);
// Takes the packet first and the socket second, the other way round from the receive and
// connection hooks above.
void security_skb_owned_by(struct sk_buff *skb, struct sock *sk);
// ctxp is an output, and the slot's default returns 0 without storing anything there, so a policy
// without a label has whatever pointer its creator put in beforehand. Contexts made here or by the
// clone below are released by security_xfrm_policy_free.
int security_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx,
                               gfp_t gfp);
int security_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp);
void security_xfrm_policy_free(struct xfrm_sec_ctx *ctx);
// Asks whether the policy may be deleted and can refuse; releasing the context is the job of
// security_xfrm_policy_free. The state hooks below divide the work in the same way.
int security_xfrm_policy_delete(struct xfrm_sec_ctx *ctx);
int security_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *sec_ctx);
// Labels a state from the policy's context and a flow's ID, whereas security_xfrm_state_alloc
// starts from a context supplied by user space.
int security_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec,
                                      u32 secid);
void security_xfrm_state_free(struct xfrm_state *x);
int security_xfrm_state_delete(struct xfrm_state *x);
int security_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8 dir);
// Departs from the 0-or-error convention: the result is a truth value, and the default of 1 means
// that the state matches. With a default of 0, as in most rows, no state would match once labels
// are out of use.
int security_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp,
                                       const struct flowi *fl);
// The slot has a third argument, ckall, that callers can't give here, so the wrapper chooses it.
// The slot's default returns 0 without storing an ID, so a result of 0 alone doesn't show that
// secid was written.
int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid);
// Has no slot of its own and returns nothing, so the caller gets no error from it; the result, if
// there is one, is found in the flow.
void security_skb_classify_flow(struct sk_buff *skb, struct flowi *fl);
int security_key_alloc(struct key *key, const struct cred *cred, unsigned long flags);
void security_key_free(struct key *key);
// Takes a key_ref_t where the other key hooks take a struct key pointer, so the attributes carried
// by the reference reach the module and can count in its verdict.
int security_key_permission(key_ref_t key_ref, const struct cred *cred, key_perm_t perm);
// The slot's own default stores a neutral value, so _buffer is defined without a module as well.
int security_key_getsecurity(struct key *key, char **_buffer);
// The default returns 0 and leaves tsmrule unset, so the caller has to clear it beforehand. What a
// module stores there is handed to security_audit_rule_match and at the end to
// security_audit_rule_free.
int security_audit_rule_init(u32 field, u32 op, char *rulestr, void **tsmrule);
int security_audit_rule_known(struct audit_krule *krule);
// The default of 0 means no match, so without a module an audit rule that tests a label doesn't
// fire. A nonzero positive result is a match, not an error.
int security_audit_rule_match(u32 secid, u32 field, u32 op, void *tsmrule,
                              struct audit_context *actx);
void security_audit_rule_free(void *tsmrule);
}


// securityfs: the file system in which security modules publish their
// control files, mounted by user space on /sys/kernel/security.
#define SECURITYFS_MAGIC 0x73636673
extern "C" {
// Declared here because this header passes file_operations by pointer alone; a module that defines
// its own operations needs the full definition.
struct file_operations;
// May sleep. The new dentry (the caller holds a reference, dropped by
// securityfs_remove) or an error pointer: -EEXIST, -ENOMEM, -EINVAL for a
// regular file without operations, the errors of mounting and lookup.
struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent,
                                      void *data, const struct file_operations *fops);
// The same for a file whose data outlives it only by a reference the file
// holds: evict(data) runs once the inode is gone (after the last open and
// the last lookup), never when the creation fails.
struct dentry *securityfs_create_file_evict(const char *name, umode_t mode, struct dentry *parent,
                                            void *data, const struct file_operations *fops,
                                            void (*evict)(void *data));
// Takes neither data nor operations, so the -EINVAL for a regular file without operations can't
// arise. The result is an error pointer on failure and has to be tested as one, not against null.
// Since securityfs_remove needs an empty directory, a module removes the files first and the
// directory last, in the reverse order of creation.
struct dentry *securityfs_create_dir(const char *name, struct dentry *parent);
// Does nothing for NULL or an error pointer. A directory must be empty.
void securityfs_remove(struct dentry *dentry);
}
