// The labelling behaviour of a mounted file system, for the hook side.
#include "services.h"
#include <tovra/fs_super.h>

// The hook side passes the two fields of its superblock record.
extern "C" int security_fs_use(struct super_block *sb, unsigned short *behavior, u32 *sid)
{
    return setovra_fs_use_of(sb->s_type->name, behavior, sid);
}
