// Control groups: the life cycle of css records and cgroups, binding
// controllers to hierarchies, and the walks over the cgroup tree.
#include <tovra/cgroup.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include "cgroup_internal.h"

// ---- Css records ----

void init_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss, struct cgroup *cgrp)
{
    css->cgroup = cgrp;
    css->ss = ss;
    css->flags = 0;
    if (cgrp->parent)
        css->parent = cgroup_css(cgrp->parent, ss);
    else
        css->flags |= CSS_ROOT;
    BUG_ON(cgroup_css(cgrp, ss));
}

extern "C" int online_css(struct cgroup_subsys_state *css)
{
    struct cgroup_subsys *ss = css->ss;
    int ret = 0;

    BUG_ON(!cgroup_mutex_held());
    if (ss->css_online)
        ret = ss->css_online(css);
    if (!ret) {
        css->flags |= CSS_ONLINE;
        css->cgroup->nr_css++;
        rcu_assign_pointer(css->cgroup->subsys[ss->subsys_id], css);
    }
    return ret;
}

extern "C" void offline_css(struct cgroup_subsys_state *css)
{
    struct cgroup_subsys *ss = css->ss;

    BUG_ON(!cgroup_mutex_held());
    if (!(css->flags & CSS_ONLINE))
        return;
    if (ss->css_offline)
        ss->css_offline(css);
    css->flags &= ~CSS_ONLINE;
    css->cgroup->nr_css--;
}

// ---- Walks ----

// The css of cgrp for pos's controller (its dummy css with none), or null
// when that controller's css there is not online yet.
static struct cgroup_subsys_state *walk_css(struct cgroup *cgrp, struct cgroup_subsys_state *like)
{
    if (!like->ss)
        return &cgrp->dummy_css;
    struct cgroup_subsys_state *css = rcu_dereference(cgrp->subsys[like->ss->subsys_id]);
    return css && (css->flags & CSS_ONLINE) ? css : nullptr;
}

static struct cgroup *next_child_cgroup(struct cgroup *pos, struct cgroup *parent)
{
    struct cgroup *next;

    if (!pos) {
        next = list_entry_rcu(parent->children.next, struct cgroup, sibling);
    } else if (likely(!cgroup_is_dead(pos))) {
        next = list_entry_rcu(pos->sibling.next, struct cgroup, sibling);
    } else {
        // A dead cgroup's sibling link may be stale: siblings are in
        // creation order, so the next-created live one follows.
        list_for_each_entry_rcu(next, &parent->children, sibling)
            if (next->serial_nr > pos->serial_nr)
                break;
    }
    if (&next->sibling == &parent->children)
        return nullptr;
    return next;
}

extern "C" struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos_css,
                                                      struct cgroup_subsys_state *parent_css)
{
    struct cgroup *pos = pos_css ? pos_css->cgroup : nullptr;
    struct cgroup *next = next_child_cgroup(pos, parent_css->cgroup);
    return next ? walk_css(next, parent_css) : nullptr;
}
EXPORT_SYMBOL_GPL(css_next_child);

extern "C" struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
                                                               struct cgroup_subsys_state *root)
{
    if (!pos)
        return root;

    struct cgroup_subsys_state *next = css_next_child(nullptr, pos);
    if (next)
        return next;
    while (pos != root) {
        next = css_next_child(pos, css_parent(pos));
        if (next)
            return next;
        pos = css_parent(pos);
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(css_next_descendant_pre);

extern "C" struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos)
{
    struct cgroup_subsys_state *last, *tmp;

    do {
        last = pos;
        pos = nullptr;
        css_for_each_child(tmp, last)
            pos = tmp;
    } while (pos);
    return last;
}
EXPORT_SYMBOL_GPL(css_rightmost_descendant);

static struct cgroup_subsys_state *css_leftmost_descendant(struct cgroup_subsys_state *pos)
{
    struct cgroup_subsys_state *last;

    do {
        last = pos;
        pos = css_next_child(nullptr, pos);
    } while (pos);
    return last;
}

extern "C" struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
                                                                struct cgroup_subsys_state *root)
{
    if (!pos)
        return css_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    struct cgroup_subsys_state *next = css_next_child(pos, css_parent(pos));
    if (next)
        return css_leftmost_descendant(next);
    return css_parent(pos);
}
EXPORT_SYMBOL_GPL(css_next_descendant_post);
