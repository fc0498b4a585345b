#pragma once
// Shared inside system-call auditing: the task filter, name entries and the
// tree references of a call.
#include <tovra/auditsc.h>

extern "C" {
// The first matching task rule's decision; *key gets a copy of its key
// when the decision is "record" (atomic allocation).
enum audit_state audit_filter_task(struct task_struct *tsk, char **key);
// A cleared entry appended to the call's names, or NULL when none can be had.
struct audit_names *audit_alloc_name(struct audit_context *ctx, unsigned char type);
// Notes the tree chunks of dentry and of all its ancestors.
void audit_collect_tree_refs(struct audit_context *ctx, const struct dentry *dentry);
// Drops references back to slot count of block p (NULL, 0: all of them).
void unroll_tree_refs(struct audit_context *ctx, struct audit_tree_refs *p, int count);
// Releases the call's name entries and the names attached to them.
void free_names(struct audit_context *ctx);
// Whether the call collected a chunk of tree.
int audit_match_tree_refs(struct audit_context *ctx, struct audit_tree *tree);
}
