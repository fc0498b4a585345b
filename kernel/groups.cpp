// Supplementary group lists.
#include <tovra/cred.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/export.h>

extern "C" {

struct group_info init_groups = { .usage = { 2 } };

// FIXME(#15): groups_alloc, the sorted lists and the group calls.

void groups_free(struct group_info *group_info)
{
    if (group_info->blocks[0] != group_info->small_block) {
        for (int i = 0; i < group_info->nblocks; i++)
            free_pages((unsigned long)group_info->blocks[i], 0);
    }
    kfree(group_info);
}
EXPORT_SYMBOL(groups_free);

} // extern "C"
