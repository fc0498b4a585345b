// Audit tree watches: a rule's tree of directories under one path, kept as
// chunks of notification marks on the inodes of the tree.
#include <tovra/audit.h>
#include "audit_internal.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>

extern "C" {

int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op)
{
    if (pathname[0] != '/' || rule->listnr != AULIST_EXIT || op != Audit_equal ||
        rule->inode_f || rule->watch || rule->tree)
        return -EINVAL;
    // FIXME(#73): tree watches are refused until chunks and their marks are built.
    return -EOPNOTSUPP;
}

int audit_add_tree_rule(struct audit_krule *rule) { return -EOPNOTSUPP; }
int audit_remove_tree_rule(struct audit_krule *rule) { return 0; }
const char *audit_tree_path(struct audit_tree *tree) { return ""; }
void audit_put_tree(struct audit_tree *tree) {}
struct audit_chunk *audit_tree_lookup(const struct inode *inode) { return nullptr; }
int audit_tree_match(struct audit_chunk *chunk, struct audit_tree *tree) { return 0; }
void audit_put_chunk(struct audit_chunk *chunk) {}
void audit_trim_trees(void) {}
int audit_tag_tree(char *old_path, char *new_path) { return -EOPNOTSUPP; }
void audit_kill_trees(struct list_head *list) {}

} // extern "C"
