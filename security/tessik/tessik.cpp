// Tessik's start-up and hook table: the domain rides on the credentials;
// opens and executions are checked against the domain's path records.
#include "tessik_internal.h"
#include <tovra/binfmts.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/init.h>
#include <tovra/highmem.h>
#include <tovra/kmod.h>
#include <tovra/kdev_t.h>
#include <tovra/mm.h>
#include <tovra/net.h>
#include <tovra/proc_fs.h>
#include <tovra/sock.h>
#include <tovra/fs_super.h>
#include <tovra/fs_iops.h>
#include <tovra/namei.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include <uapi/tovra/fcntl.h>

namespace {

constexpr unsigned long SOCKET_FS_MAGIC = 0x534F434B;
constexpr unsigned int REALPATH_MAX_BUF = 65536;

bool renames(const struct super_block *sb)
{
    const struct inode *root = sb->s_root ? sb->s_root->d_inode : nullptr;
    return !root || !root->i_op || root->i_op->rename;
}

// The entry's name inside its file system, prefixed by the file system's
// type or device; in buf (of size bytes), or an error pointer.
char *local_name(struct dentry *dentry, char *buf, int size)
{
    const struct super_block *sb = dentry->d_sb;
    char *pos = dentry_path_raw(dentry, buf, size - 1);
    if (IS_ERR(pos))
        return pos;
    const bool proc = sb->s_magic == PROC_SUPER_MAGIC;
    if (proc) {
        pos = tessik_proc_self(buf, pos, task_tgid_vnr(current));
        if (IS_ERR(pos))
            return pos;
    }
    char prefix[48];
    if (proc || !MAJOR(sb->s_dev) || !renames(sb))
        snprintf(prefix, sizeof(prefix), "%s:", sb->s_type->name);
    else
        snprintf(prefix, sizeof(prefix), "dev(%u,%u):", MAJOR(sb->s_dev), MINOR(sb->s_dev));
    const size_t len = strlen(prefix);
    if (static_cast<size_t>(pos - buf) < len)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    pos -= len;
    memcpy(pos, prefix, len);
    return pos;
}

char *name_into(const struct path *path, char *buf, int size)
{
    struct dentry *dentry = path->dentry;
    struct inode *inode = dentry->d_inode;
    if (dentry->d_sb && dentry->d_sb->s_magic == SOCKET_FS_MAGIC) {
        const struct socket *sock = inode ? SOCKET_I(inode) : nullptr;
        if (sock && sock->sk)
            snprintf(buf, size, "socket:[family=%u:type=%u:protocol=%u]", sock->sk->sk_family, sock->sk->sk_type,
                     sock->sk->sk_protocol);
        else
            snprintf(buf, size, "socket:[unknown]");
        return buf;
    }
    if (dentry->d_op && dentry->d_op->d_dname)
        return dentry->d_op->d_dname(dentry, buf, size - 1);
    if (path->mnt && renames(dentry->d_sb)) {
        char *pos = d_absolute_path(path, buf, size - 1);
        if (pos != ERR_PTR(-EINVAL))
            return pos;
    }
    return local_name(dentry, buf, size);
}

} // namespace

// The caller's own process directory reads as "/self": a pid of fewer than
// three digits makes the name longer, which needs room before pos.
extern "C" char *tessik_proc_self(char *buf, char *pos, pid_t tgid)
{
    char own[16];
    const int n = snprintf(own, sizeof(own), "/%d/", tgid);
    if (strncmp(pos, own, n))
        return pos;
    if (pos + n - 6 < buf)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    pos += n - 6;
    memcpy(pos, "/self/", 6);
    return pos;
}

// Computes the encoded name of a path ("/" after a directory), or none.
extern "C" char *tessik_realpath_from_path(const struct path *path)
{
    if (!path->dentry)
        return nullptr;
    char *name = nullptr;
    for (unsigned int size = TESSIK_EXEC_TMPSIZE; size <= REALPATH_MAX_BUF && !name; size <<= 1) {
        char *buf = static_cast<char *>(kmalloc(size, GFP_NOFS));
        if (!buf)
            break;
        char *pos = name_into(path, buf, size);
        if (!IS_ERR(pos)) {
            name = tessik_encode(pos);
            const struct inode *inode = path->dentry->d_inode;
            const size_t len = name ? strlen(name) : 0;
            if (name && inode && S_ISDIR(inode->i_mode) && len && name[len - 1] != '/')
                strcat(name, "/");
            kfree(buf);
            break;
        }
        kfree(buf);
    }
    if (!name)
        tessik_warn_oom("tessik_realpath_from_path");
    return name;
}

// The name a program was invoked by: a final symbolic link is not followed,
// so the link, not its target, names the domain.
extern "C" char *tessik_realpath_nofollow(const char *pathname)
{
    struct path path;
    if (!pathname || kern_path(pathname, 0, &path))
        return nullptr;
    char *name = tessik_realpath_from_path(&path);
    path_put(&path);
    return name;
}

extern "C" {

struct security_operations tessik_security_ops = {
    .name = "tessik",
};

} // extern "C"

namespace {

int tessik_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t)
{
    new_cred->security = nullptr;
    tessik_set_cred_domain(new_cred, static_cast<struct tessik_domain_info *>(old->security));
    return 0;
}

// A blank credential filled from another (a session keyring handed to the
// parent) keeps that one's domain, not the kernel's of the blank.
void tessik_cred_transfer(struct cred *new_cred, const struct cred *old)
{
    tessik_set_cred_domain(new_cred, static_cast<struct tessik_domain_info *>(old->security));
}

int tessik_cred_alloc_blank(struct cred *cred, gfp_t)
{
    cred->security = nullptr;
    tessik_set_cred_domain(cred, &tessik_kernel_domain);
    return 0;
}

void tessik_cred_free(struct cred *cred)
{
    tessik_set_cred_domain(cred, nullptr);
}

int check_path(struct tessik_domain_info *domain, const struct path *path, u16 ops)
{
    char *name = tessik_realpath_from_path(path);
    if (!name)
        return tessik_get_mode(domain->ns, domain->profile, TESSIK_MAC_FILE_OPEN) ==
                       TESSIK_CONFIG_ENFORCING
                   ? -ENOMEM
                   : 0;
    struct tessik_path_info info;
    info.name = name;
    tessik_fill_path_info(&info);
    struct tessik_obj_info obj{};
    obj.path1 = *path;
    int error = 0;
    for (u8 op = 0; op < TESSIK_MAX_PATH_OPERATION && !error; op++)
        if (ops & (1 << op))
            error = tessik_path_permission(domain, op, &info, &obj);
    kfree(name);
    return error;
}

struct tessik_domain_info *cred_domain(const struct cred *cred)
{
    auto *domain = static_cast<struct tessik_domain_info *>(cred->security);
    return domain ? domain : &tessik_kernel_domain;
}

bool tessik_loader_ran;

int tessik_loader_setup(char *str)
{
    tessik_loader = str;
    return 0;
}
__setup("TESSIK_loader=", tessik_loader_setup);

int tessik_trigger_setup(char *str)
{
    tessik_trigger = str;
    return 0;
}
__setup("TESSIK_trigger=", tessik_trigger_setup);

bool check_env_acl(struct tessik_request_info *r, const struct tessik_acl_info *ptr)
{
    return tessik_path_matches_pattern(r->path.filename, container_of(ptr, struct tessik_env_acl, head)->env);
}

} // namespace

// One variable name of the new program's environment.
extern "C" int tessik_env_perm(struct tessik_request_info *r, const char *name)
{
    if (!name || !*name)
        return 0;
    struct tessik_path_info info;
    info.name = name;
    tessik_fill_path_info(&info);
    r->param_type = TESSIK_TYPE_ENV_ACL;
    r->path.filename = &info;
    int error;
    do {
        tessik_check_acl(r, check_env_acl);
        error = tessik_supervisor(r, "misc env %s\n", name);
    } while (error == 1);
    return error;
}

namespace {

// Appends a byte as the policy text writes it, within the bound.
void encode_byte(char *buf, size_t *len, unsigned char c)
{
    constexpr size_t limit = 4086;
    char piece[5];
    size_t n;
    if (c == '\\') {
        piece[0] = piece[1] = '\\';
        n = 2;
    } else if (c > ' ' && c < 127) {
        piece[0] = c;
        n = 1;
    } else {
        piece[0] = '\\';
        piece[1] = '0' + (c >> 6);
        piece[2] = '0' + ((c >> 3) & 7);
        piece[3] = '0' + (c & 7);
        n = 4;
    }
    if (*len + n > limit)
        return;
    memcpy(buf + *len, piece, n);
    *len += n;
    buf[*len] = '\0';
}

} // namespace

// Each argument then each environment string of the exec, encoded like a
// policy name and cut at its bound, handed to fn until it returns non-zero;
// -ENOMEM when a page cannot be read. The strings' counts bound the walk
// and every page is read from its own copy.
extern "C" int tessik_exec_strings(struct tovra_binprm *bprm, int (*fn)(void *ctx, bool env, int index, char *text),
                                   void *ctx)
{
    if (!bprm->mm)
        return -ENOMEM;
    struct tessik_page_dump dump{};
    char *text = static_cast<char *>(kzalloc(TESSIK_EXEC_TMPSIZE, GFP_NOFS));
    if (!text)
        return -ENOMEM;
    unsigned long pos = bprm->p;
    unsigned long offset = pos % PAGE_SIZE;
    const int argc = bprm->argc > 0 ? bprm->argc : 0;
    const int total = argc + (bprm->envc > 0 ? bprm->envc : 0);
    int index = 0;
    size_t len = 0;
    int error = 0;
    while (!error && index < total) {
        if (!tessik_dump_page(bprm, pos, &dump)) {
            error = -ENOMEM;
            break;
        }
        pos += PAGE_SIZE - offset;
        for (; offset < PAGE_SIZE && index < total; offset++) {
            const unsigned char c = dump.data[offset];
            if (c) {
                encode_byte(text, &len, c);
                continue;
            }
            const bool env = index >= argc;
            error = fn(ctx, env, env ? index - argc : index, text);
            if (error)
                break;
            len = 0;
            text[0] = '\0';
            index++;
        }
        offset = 0;
    }
    kfree(dump.data);
    kfree(text);
    return error;
}

namespace {

int check_environ_string(void *ctx, bool env, int, char *text)
{
    if (!env)
        return 0;
    if (char *eq = strchr(text, '='))
        *eq = '\0';
    return tessik_env_perm(static_cast<struct tessik_request_info *>(ctx), text) ? -EPERM : 0;
}

// Every environment variable's name the domain must allow: 0, -EPERM at
// the first refusal (enforcing only), -ENOMEM when the strings cannot be
// read.
int environ_check(struct tovra_binprm *bprm, struct tessik_domain_info *domain)
{
    struct tessik_request_info r;
    if (tessik_init_request_info(&r, domain, TESSIK_MAC_ENVIRON) == TESSIK_CONFIG_DISABLED || bprm->envc <= 0 ||
        !bprm->mm)
        return 0;
    const int error = tessik_exec_strings(bprm, check_environ_string, &r);
    if (error == -ENOMEM)
        return r.mode == TESSIK_CONFIG_ENFORCING ? error : 0;
    return error;
}

// The first live aggregator of the namespace the program matches, or none.
const struct tessik_path_info *aggregate(const struct tessik_policy_namespace *ns,
                                         const struct tessik_path_info *program)
{
    const struct tessik_acl_head *head;
    list_for_each_entry_rcu(head, &ns->policy_list[TESSIK_ID_AGGREGATOR], list) {
        const auto *p = container_of(head, struct tessik_aggregator, head);
        if (!head->is_deleted && tessik_path_matches_pattern(program, p->original_name))
            return p->aggregated_name;
    }
    return nullptr;
}

} // namespace

extern "C" {

// The exec's next domain: the execute check in the caller's domain, then
// the transition controls pick a fresh namespace root, a domain under the
// namespace's root, the caller's own domain, or (by default) the caller's
// child for the program; the kernel domain stays itself until a policy is
// active.
static int tessik_find_next_domain(struct tovra_binprm *bprm)
{
    struct tessik_domain_info *old = tessik_current_domain();
    struct tessik_domain_info *next = nullptr;
    char *program = tessik_realpath_nofollow(bprm->filename);
    if (!program) {
        tessik_set_cred_domain(bprm->cred, old);
        return -ENOENT;
    }
    char *tmp = static_cast<char *>(kzalloc(TESSIK_EXEC_TMPSIZE, GFP_NOFS));
    if (!tmp) {
        kfree(program);
        tessik_set_cred_domain(bprm->cred, old);
        return -ENOMEM;
    }
    struct tessik_path_info info;
    info.name = program;
    tessik_fill_path_info(&info);
    const struct tessik_path_info *candidate;
    struct tessik_request_info r;
    tessik_init_request_info(&r, old, TESSIK_MAC_FILE_EXECUTE);
    struct tessik_obj_info obj{};
    obj.path1 = bprm->file->f_path;
    r.bprm = bprm;
    r.obj = &obj;
    int error;
    do {
        // A retry looks at the aggregators again: the supervisor may have
        // added one before it answered.
        candidate = &info;
        if (const struct tessik_path_info *aggregated = aggregate(old->ns, &info))
            candidate = aggregated;
        error = tessik_execute_permission(&r, candidate);
    } while (error == 1);
    struct tessik_path_info matched{};
    if (!error && r.granted && r.path.matched_path && r.path.matched_path->is_patterned) {
        // A pattern that granted the exec names the domain.
        matched = *r.path.matched_path;
        candidate = &matched;
    }
    bool reset = false;
    bool stay = false;
    const struct tessik_path_info *transit =
        !error && r.granted && r.matched_acl ? tessik_condition_transit(r.matched_acl->cond) : nullptr;
    if (transit) {
        // The record's preference decides, and must be met.
        const char *old_name = old->domainname->name;
        const char *want = transit->name;
        reset = true;
        if (!strcmp(want, "keep")) {
            stay = true;
        } else if (!strcmp(want, "child")) {
            snprintf(tmp, TESSIK_EXEC_TMPSIZE - 1, "%s %s", old_name, candidate->name);
        } else if (!strcmp(want, "reset")) {
            snprintf(tmp, TESSIK_EXEC_TMPSIZE - 1, "<%s>", candidate->name);
        } else if (!strcmp(want, "initialize")) {
            snprintf(tmp, TESSIK_EXEC_TMPSIZE - 1, "%s %s", old->ns->name, candidate->name);
        } else if (!strcmp(want, "parent")) {
            strlcpy(tmp, old_name, TESSIK_EXEC_TMPSIZE);
            if (char *cut = strrchr(tmp, ' '))
                *cut = '\0';
        } else if (want[0] == '<') {
            strlcpy(tmp, want, TESSIK_EXEC_TMPSIZE);
        } else {
            snprintf(tmp, TESSIK_EXEC_TMPSIZE - 1, "%s %s", old_name, want);
        }
    } else if (!error) {
        const char *old_name = old->domainname->name;
        switch (tessik_transition_type(old->ns, old->domainname, candidate)) {
        case TESSIK_TRANSITION_CONTROL_RESET:
            snprintf(tmp, TESSIK_EXEC_TMPSIZE - 1, "<%s>", candidate->name);
            reset = true;
            break;
        case TESSIK_TRANSITION_CONTROL_INITIALIZE:
            snprintf(tmp, TESSIK_EXEC_TMPSIZE - 1, "%s %s", old->ns->name, candidate->name);
            break;
        case TESSIK_TRANSITION_CONTROL_KEEP:
            stay = true;
            break;
        default:
            if (old == &tessik_kernel_domain && !smp_load_acquire(&tessik_policy_loaded))
                stay = true;
            else
                snprintf(tmp, TESSIK_EXEC_TMPSIZE - 1, "%s %s", old_name, candidate->name);
            break;
        }
    }
    if (!error && stay) {
        next = old;
    } else if (!error) {
        next = tessik_assign_domain(tmp, true);
        if (!next && reset) {
            pr_warn("ERROR: Domain '%s' not ready.\n", tmp);
            error = -ENOMEM;
        } else if (!next && r.mode == TESSIK_CONFIG_ENFORCING) {
            error = -ENOMEM;
        } else if (!next && tessik_set_flag_once(&old->flags[TESSIK_DIF_TRANSITION_FAILED])) {
            r.granted = false;
            tessik_write_log(&r, "%s", "transition_failed\n");
            pr_warn("ERROR: Domain '%s' not defined.\n", tmp);
        }
    }
    kfree(tmp);
    kfree(program);
    tessik_set_cred_domain(bprm->cred, next ? next : old);
    if (!error)
        error = environ_check(bprm, next ? next : old);
    return error;
}

static int tessik_bprm_set_creds(struct tovra_binprm *bprm)
{
    int rc = cap_bprm_set_creds(bprm);
    if (rc || bprm->cred_prepared)
        return rc;
    if (!smp_load_acquire(&tessik_policy_loaded))
        tessik_load_policy(bprm->filename);
    // None marks the transition as still to be chosen.
    tessik_set_cred_domain(bprm->cred, nullptr);
    return 0;
}

} // extern "C"

namespace {

// Never commit a pending choice: it would read as the kernel domain.
void tessik_bprm_committing_creds(struct tovra_binprm *bprm)
{
    if (!bprm->cred->security)
        tessik_set_cred_domain(bprm->cred, tessik_current_domain());
}

} // namespace

extern "C" {

static int tessik_bprm_check_security(struct tovra_binprm *bprm)
{
    tessik_read_guard guard;
    if (!bprm->cred->security)
        return tessik_find_next_domain(bprm);
    // An interpreter or loader of the program: the chosen domain reads it.
    auto *domain = static_cast<struct tessik_domain_info *>(bprm->cred->security);
    if (!smp_load_acquire(&tessik_policy_loaded) ||
        tessik_get_mode(domain->ns, domain->profile, TESSIK_MAC_FILE_OPEN) == TESSIK_CONFIG_DISABLED)
        return 0;
    return check_path(domain, &bprm->file->f_path, 1 << TESSIK_TYPE_READ);
}

} // extern "C"

extern "C" int tessik_check_open_permission(struct tessik_domain_info *domain, const struct path *path, int flags)
{
    if (!smp_load_acquire(&tessik_policy_loaded))
        return 0;
    if (tessik_get_mode(domain->ns, domain->profile, TESSIK_MAC_FILE_OPEN) == TESSIK_CONFIG_DISABLED)
        return 0;
    u16 ops = 0;
    const int acc = flags & O_ACCMODE;
    if (acc != O_WRONLY)
        ops |= 1 << TESSIK_TYPE_READ;
    if (acc != O_RDONLY)
        ops |= 1 << ((flags & O_APPEND) ? TESSIK_TYPE_APPEND : TESSIK_TYPE_WRITE);
    tessik_read_guard guard;
    return check_path(domain, path, ops);
}

extern "C" int tessik_file_open(struct file *file, const struct cred *cred)
{
    // The exec's own opens are judged by its execute and read checks.
    if (current->in_execve)
        return 0;
    const int acc = (file->f_mode & FMODE_READ) && (file->f_mode & FMODE_WRITE) ? O_RDWR
                    : file->f_mode & FMODE_WRITE                              ? O_WRONLY
                    : file->f_mode & FMODE_READ                               ? O_RDONLY
                                                                              : -1;
    if (acc < 0)
        return 0;
    return tessik_check_open_permission(cred_domain(cred), &file->f_path, acc | (file->f_flags & O_APPEND));
}

extern "C" bool tessik_dump_page(struct tovra_binprm *bprm, unsigned long pos, struct tessik_page_dump *dump)
{
    if (!dump->data) {
        dump->data = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_NOFS));
        if (!dump->data)
            return false;
    }
    struct page *page;
    down_read(&bprm->mm->mmap_sem);
    const long got = get_user_pages(current, bprm->mm, pos, 1, 0, 1, &page, nullptr);
    up_read(&bprm->mm->mmap_sem);
    if (got <= 0)
        return false;
    const unsigned long offset = pos % PAGE_SIZE;
    const char *kaddr = static_cast<const char *>(kmap(page));
    memcpy(dump->data + offset, kaddr + offset, PAGE_SIZE - offset);
    kunmap(page);
    put_page(page);
    dump->page = page;
    return true;
}

extern "C" {
const char *tessik_loader = "/sbin/tessik-init";
const char *tessik_trigger = "/sbin/init";
}

extern "C" void tessik_load_policy(const char *filename)
{
    if (smp_load_acquire(&tessik_policy_loaded) || READ_ONCE(tessik_loader_ran))
        return;
    if (!filename || strcmp(filename, tessik_trigger))
        return;
    struct path path;
    if (kern_path(tessik_loader, LOOKUP_FOLLOW, &path)) {
        pr_info("Not activating Mandatory Access Control as %s does not exist.\n", tessik_loader);
        return;
    }
    path_put(&path);
    // Once: a loader that leaves no usable policy is not run again.
    if (xchg(&tessik_loader_ran, true))
        return;
    pr_info("Calling %s to load policy. Please wait.\n", tessik_loader);
    char *argv[] = {const_cast<char *>(tessik_loader), nullptr};
    char *envp[] = {const_cast<char *>("HOME=/"), const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"), nullptr};
    call_usermodehelper(tessik_loader, argv, envp, UMH_WAIT_PROC);
    if (!tessik_check_profile())
        pr_info("Mandatory Access Control activated.\n");
}

extern "C" char *tessik_get_exe(void)
{
    struct mm_struct *mm = current->mm;
    if (!mm)
        return nullptr;
    struct file *exe = get_mm_exe_file(mm);
    if (!exe)
        return nullptr;
    char *name = tessik_realpath_from_path(&exe->f_path);
    fput(exe);
    return name;
}

extern "C" int tessik_init(void)
{
    if (!security_module_enable(&tessik_security_ops))
        return 0;
    tessik_security_ops.cred_prepare = tessik_cred_prepare;
    tessik_security_ops.cred_alloc_blank = tessik_cred_alloc_blank;
    tessik_security_ops.cred_free = tessik_cred_free;
    tessik_security_ops.cred_transfer = tessik_cred_transfer;
    tessik_security_ops.file_open = tessik_file_open;
    tessik_security_ops.bprm_set_creds = tessik_bprm_set_creds;
    tessik_security_ops.bprm_committing_creds = tessik_bprm_committing_creds;
    tessik_security_ops.bprm_check_security = tessik_bprm_check_security;
    tessik_security_ops.sb_mount = tessik_sb_mount;
    tessik_security_ops.sb_umount = tessik_sb_umount;
    tessik_security_ops.sb_pivotroot = tessik_sb_pivotroot;
    tessik_security_ops.path_unlink = tessik_path_unlink;
    tessik_security_ops.path_mkdir = tessik_path_mkdir;
    tessik_security_ops.path_rmdir = tessik_path_rmdir;
    tessik_security_ops.path_mknod = tessik_path_mknod;
    tessik_security_ops.path_truncate = tessik_path_truncate;
    tessik_security_ops.path_symlink = tessik_path_symlink;
    tessik_security_ops.path_link = tessik_path_link;
    tessik_security_ops.path_rename = tessik_path_rename;
    tessik_security_ops.path_chmod = tessik_path_chmod;
    tessik_security_ops.path_chown = tessik_path_chown;
    tessik_security_ops.path_chroot = tessik_path_chroot;
    tessik_security_ops.inode_getattr = tessik_inode_getattr;
    tessik_security_ops.file_ioctl = tessik_file_ioctl;
    tessik_security_ops.file_fcntl = tessik_file_fcntl;
    tessik_security_ops.socket_bind = tessik_socket_bind;
    tessik_security_ops.socket_listen = tessik_socket_listen;
    tessik_security_ops.socket_connect = tessik_socket_connect;
    tessik_security_ops.socket_sendmsg = tessik_socket_sendmsg;
    // A second module cannot be active: this one stays off.
    if (register_security(&tessik_security_ops)) {
        pr_err("Failure registering TESSIK Tovra\n");
        return -EBUSY;
    }
    pr_info("TESSIK Tovra initialized\n");
    tessik_mm_init();
    tessik_set_cred_domain(const_cast<struct cred *>(current_cred()), &tessik_kernel_domain);
    return 0;
}
