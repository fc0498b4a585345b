// Marvessa's audit records, the unpacker's status records and each
// profile's SHA-1 hash.
#include "cxt.h"
#include <tovra/common_audit.h>
#include <tovra/audit.h>
#include <tovra/crypto/hash.h>
#include <tovra/crypto.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

const char *const mz_op_names[OP_MAX] = {
    "null", "sysctl", "capable", "unlink", "mkdir", "rmdir", "mknod", "truncate", "link",
    "symlink", "rename_src", "rename_dest", "chmod", "chown", "getattr", "open", "file_perm",
    "file_lock", "file_mmap", "file_mprotect", "create", "post_create", "bind", "connect",
    "listen", "accept", "sendmsg", "recvmsg", "getsockname", "getpeername", "getsockopt",
    "setsockopt", "socket_shutdown", "ptrace", "exec", "change_hat", "change_profile",
    "change_onexec", "setprocattr", "setrlimit", "profile_replace", "profile_load",
    "profile_remove",
};

bool mz_g_audit_header = true;
bool mz_g_hash_enabled;

} // extern "C"

namespace {

const char *const audit_type_names[] = {
    "AUDIT", "ALLOWED", "DENIED", "HINT", "STATUS", "ERROR", "KILLED",
};

struct crypto_shash *mz_tfm;
unsigned int mz_digest_size;

struct record {
    int type;
    struct mz_audit_data *sa;
};

void audit_pre(struct audit_buffer *ab, struct common_audit_data *ad)
{
    auto *r = static_cast<struct record *>(ad->module_data);
    struct mz_audit_data *sa = r->sa;
    if (mz_g_audit_header)
        audit_log_format(ab, "marvessa=\"%s\"", audit_type_names[r->type]);
    if (sa->op > OP_NULL && sa->op < OP_MAX)
        audit_log_format(ab, " operation=\"%s\"", mz_op_names[sa->op]);
    if (sa->info) {
        audit_log_format(ab, " info=\"%s\"", sa->info);
        if (sa->error)
            audit_log_format(ab, " error=%d", sa->error);
    }
    struct mz_profile *p = sa->profile;
    if (p && !profile_unconfined(p)) {
        if (p->ns && p->ns != root_ns) {
            audit_log_format(ab, " namespace=");
            audit_log_untrustedstring(ab, p->ns->base.hname);
        }
        audit_log_format(ab, " profile=");
        audit_log_untrustedstring(ab, p->base.hname);
    }
    if (sa->name) {
        audit_log_format(ab, " name=");
        audit_log_untrustedstring(ab, sa->name);
    }
    if (sa->cb)
        sa->cb(ab, sa);
}

struct iface_data {
    struct mz_profile *new_profile;
    long offset;
};

void iface_cb(struct audit_buffer *ab, struct mz_audit_data *sa)
{
    auto *d = static_cast<struct iface_data *>(sa->cb_data);
    if (d->new_profile) {
        audit_log_format(ab, " name=");
        audit_log_untrustedstring(ab, d->new_profile->base.hname);
    }
    audit_log_format(ab, " offset=%ld", d->offset);
}

// A record may name no profile: the global mode alone decides then.
bool complain(const struct mz_profile *p)
{
    return p ? mz_complain_mode(p) : mz_g_profile_mode == MARVESSA_COMPLAIN;
}

bool kill_mode(const struct mz_profile *p)
{
    return p ? mz_kill_mode(p) : mz_g_profile_mode == MARVESSA_KILL;
}

} // namespace

extern "C" {

void mz_audit_msg(int type, struct mz_audit_data *sa, void (*cb)(struct audit_buffer *, struct mz_audit_data *))
{
    sa->cb = cb;
    struct record r = { type, sa };
    struct common_audit_data ad = {};
    ad.type = TSM_AUDIT_DATA_NONE;
    ad.module_data = &r;
    common_tsm_audit(&ad, audit_pre, nullptr);
}

// The record layer allocates atomically whatever the caller's context, so
// gfp asks for nothing more.
int mz_audit(int type, struct mz_profile *profile, gfp_t, struct mz_audit_data *sa,
             void (*cb)(struct audit_buffer *, struct mz_audit_data *))
{
    int audit_mode = mz_g_audit != AUDIT_NORMAL ? mz_g_audit : (profile ? profile->audit : AUDIT_NORMAL);
    if (type == AUDIT_MZ_AUTO) {
        if (!sa->error) {
            if (audit_mode != AUDIT_ALL)
                return 0;
            type = AUDIT_MZ_AUDIT;
        } else {
            type = complain(profile) ? AUDIT_MZ_ALLOWED : AUDIT_MZ_DENIED;
        }
    }
    // An allowed denial is no error, recorded or not: quiet mode drops the
    // record, not complain mode's decision.
    const int result = type == AUDIT_MZ_ALLOWED && (sa->error == -EACCES || sa->error == -EPERM) ? 0 : sa->error;
    if (audit_mode == AUDIT_QUIET || (audit_mode == AUDIT_QUIET_DENIED && type == AUDIT_MZ_DENIED))
        return result;
    if (type == AUDIT_MZ_DENIED && kill_mode(profile))
        type = AUDIT_MZ_KILL;
    sa->profile = profile;
    mz_audit_msg(type, sa, cb);
    if (type == AUDIT_MZ_KILL)
        send_sig_info(SIGKILL, SEND_SIG_PRIV, sa->task ? sa->task : current);
    return result;
}

void mz_audit_iface(struct mz_profile *new_profile, const char *name, const char *info,
                    struct mz_ext *e, int error)
{
    struct iface_data d = { new_profile, e ? (long)(e->pos - e->start) : 0 };
    struct mz_audit_data sa = {};
    sa.info = info;
    sa.error = error;
    sa.name = name;
    sa.cb_data = &d;
    mz_audit(AUDIT_MZ_STATUS, nullptr, GFP_KERNEL, &sa, iface_cb);
}

int mz_calc_profile_hash(struct mz_profile *profile, u32 version, void *start, size_t len)
{
    if (!mz_tfm)
        return 0;
    unsigned char *hash = static_cast<unsigned char *>(kzalloc(mz_digest_size, GFP_KERNEL));
    if (!hash)
        return -ENOMEM;
    SHASH_DESC_ON_STACK(desc, mz_tfm);
    desc->tfm = mz_tfm;
    desc->flags = 0;
    u32 le_version = version;
    int error = crypto_shash_init(desc);
    if (!error)
        error = crypto_shash_update(desc, reinterpret_cast<const u8 *>(&le_version), 4);
    if (!error)
        error = crypto_shash_update(desc, static_cast<const u8 *>(start), len);
    if (!error)
        error = crypto_shash_final(desc, hash);
    if (error) {
        kfree(hash);
        return error;
    }
    profile->hash = hash;
    return 0;
}

unsigned int mz_hash_size(void)
{
    return mz_tfm ? mz_digest_size : 0;
}

} // extern "C"

extern "C" bool marvessa_enabled;

extern "C" int __init init_profile_hash(void)
{
    if (!marvessa_enabled)
        return 0;
    struct crypto_shash *tfm = crypto_alloc_shash("sha1", 0, CRYPTO_ALG_ASYNC);
    if (IS_ERR(tfm)) {
        pr_err("failed to setup profile sha1 hashing: %ld\n", PTR_ERR(tfm));
        return 0;
    }
    mz_tfm = tfm;
    mz_digest_size = crypto_shash_digestsize(tfm);
    pr_info("Marvessa sha1 policy hashing enabled\n");
    return 0;
}
late_initcall(init_profile_hash);
