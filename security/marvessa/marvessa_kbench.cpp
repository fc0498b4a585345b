// An open and close of a file with the profile module's open check for a
// profile that enforces and whose second rule (a pattern) matches.
#include <tovra/kbench.h>
#include <tovra/marvessa.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/slab.h>
#include <uapi/tovra/fcntl.h>
#include <marvessa_ktest_blobs.h>

namespace {

const char bench_file[] = "/marvessa-bench";

struct mz_profile *bench_profile;

// The bench boot has no module: the blob is unpacked here and its profile
// checked directly, as the open hook does.
bool set_up()
{
    if (bench_profile)
        return true;
    struct file *f = filp_open(bench_file, O_CREAT | O_RDWR, 0600);
    if (IS_ERR(f))
        return false;
    filp_close(f, nullptr);
    void *copy = kmemdup(mz_kt_bench, sizeof(mz_kt_bench), GFP_KERNEL);
    if (!copy)
        return false;
    LIST_HEAD(lh);
    const char *ns = nullptr;
    int error = mz_unpack(copy, sizeof(mz_kt_bench), &lh, &ns);
    if (!error && !list_empty(&lh)) {
        struct mz_load_ent *ent = list_first_entry(&lh, struct mz_load_ent, list);
        bench_profile = mz_get_profile(ent->new_);
    }
    struct mz_load_ent *ent, *tmp;
    list_for_each_entry_safe(ent, tmp, &lh, list) {
        list_del(&ent->list);
        mz_load_ent_free(ent);
    }
    kfree(copy);
    return bench_profile;
}

} // namespace

KBENCH(filp_open_close_marvessa_matching_rule)
{
    if (!set_up())
        return;
    for (unsigned long i = 0; i < n; i++) {
        struct file *f = filp_open(bench_file, O_RDONLY, 0);
        if (IS_ERR(f))
            continue;
        struct inode *inode = file_inode(f);
        struct path_cond cond = { inode->i_uid, inode->i_mode };
        const int denied = mz_path_perm(OP_OPEN, bench_profile, &f->f_path, 0, MZ_MAY_READ, &cond);
        filp_close(f, nullptr);
        if (denied)
            break;
    }
}
