// The default handle encoder: room checks with and without a parent, the
// words it writes, and the generic decoders' refusals of short handles and
// unknown types.
#include <tovra/ktest.h>
#include <tovra/exportfs.h>
#include <tovra/fs.h>
#include <tovra/slab.h>

namespace {

struct inode *get_inode_stub(struct super_block *sb, u64 ino, u32 gen)
{
    return nullptr;
}

} // namespace

KTEST(exportfs, default_encoder)
{
    auto *sb = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL);
    auto *inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
    auto *parent = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
    KASSERT(sb && inode && parent);
    inode->i_sb = parent->i_sb = sb;       // no export operations: the default
    inode->i_ino = 1234;
    inode->i_generation = 0xabcd;
    parent->i_ino = 77;
    parent->i_generation = 0x99;
    __u32 words[4] = {};
    struct fid *fid = (struct fid *)words;

    struct {
        int room;
        bool with_parent;
        int type, len;
    } rows[] = {
        {0, false, FILEID_INVALID, 2},
        {1, false, FILEID_INVALID, 2},
        {2, false, FILEID_INO32_GEN, 2},
        {4, false, FILEID_INO32_GEN, 2},
        {2, true, FILEID_INVALID, 4},
        {3, true, FILEID_INVALID, 4},
        {4, true, FILEID_INO32_GEN_PARENT, 4},
    };
    for (auto &r : rows) {
        int len = r.room;
        KEXPECT_EQ(exportfs_encode_inode_fh(inode, fid, &len, r.with_parent ? parent : nullptr),
                   r.type, "room %d parent %d", r.room, r.with_parent);
        KEXPECT_EQ(len, r.len);
    }
    KEXPECT_EQ(words[0], 1234u);
    KEXPECT_EQ(words[1], 0xabcdu);
    KEXPECT_EQ(words[2], 77u);
    KEXPECT_EQ(words[3], 0x99u);

    // Short handles and foreign types name no inode; a missing one is stale.
    KEXPECT(generic_fh_to_dentry(sb, fid, 1, 1, get_inode_stub) == nullptr);
    KEXPECT(generic_fh_to_dentry(sb, fid, 2, 3, get_inode_stub) == ERR_PTR(-ESTALE));
    KEXPECT(generic_fh_to_dentry(sb, fid, 2, 1, get_inode_stub) == ERR_PTR(-ESTALE));
    KEXPECT(generic_fh_to_parent(sb, fid, 2, 2, get_inode_stub) == nullptr);
    KEXPECT(generic_fh_to_parent(sb, fid, 4, 1, get_inode_stub) == ERR_PTR(-ESTALE));
    kfree(parent);
    kfree(inode);
    kfree(sb);
}
