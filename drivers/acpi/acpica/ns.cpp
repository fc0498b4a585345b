// The ACPI namespace: a tree of four-character names, searched by the
// rules AML names follow, walked in creation order, with data and notify
// handlers attached to its nodes.
#include "aml.h"
#include <tovra/string.h>

namespace aml {

// Null until ns_init() has allocated the root, and null again after ns_destroy(); several of the
// handle calls below test it to report AE_NO_NAMESPACE. The root's own parent stays null, and that
// null is where upward searches and climbs through the tree stop.
struct node *root_node;

// Compares the name as one 32-bit value, so a lookup costs one compare per sibling. The first
// match wins; ns_create() asks here before it adds a node, which keeps names unique under a
// parent. An alias comes back as the alias node itself, and callers that want its target pass the
// result to ns_resolve_alias().
struct node *ns_child(struct node *parent, u32 name)
{
    for (struct node *c = parent->child; c; c = c->peer)
        if (c->name == name)
            return c;
    return nullptr;
}

// Does not look for a duplicate name; that is the caller's job. The zeroed allocation is what
// leaves the new node's child, peer, attached data, notify lists and object empty.
static struct node *ns_add_child(struct node *parent, u32 name, u8 type)
{
    auto *n = (struct node *)acpi_os_allocate_zeroed(sizeof(struct node));
    if (!n)
        return nullptr;
    n->name = name;
    n->type = type;
    n->parent = parent;
    // Following the links instead of the nodes lets one store append to an empty list and to a
    // filled one alike. Appending at the tail is what gives walks their creation order.
    struct node **link = &parent->child;
    while (*link)
        link = &(*link)->peer;
    *link = n;
    return n;
}

acpi_status ns_init(void)
{
    // An existing root turns the call into a no-op that reports success.
    if (root_node)
        return AE_OK;
    root_node = (struct node *)acpi_os_allocate_zeroed(sizeof(struct node));
    if (!root_node)
        return AE_NO_MEMORY;
    // This name is what acpi_get_name() yields for the root with ACPI_SINGLE_NAME; a full path
    // shows the root as a lone backslash instead.
    root_node->name = name4("\\___");
    root_node->type = T_DEVICE;
    static const struct {
        const char *name;
        u8 type;
    } predefined[] = {
        {"_GPE", T_ANY}, {"_PR_", T_ANY}, {"_SB_", T_DEVICE}, {"_SI_", T_ANY},
        {"_TZ_", T_ANY}, {"_GL_", T_MUTEX}, {"_OS_", T_STRING}, {"_REV", T_INTEGER},
    };
    for (const auto &p : predefined) {
        struct node *n = ns_add_child(root_node, name4(p.name), p.type);
        if (!n)
            return AE_NO_MEMORY;
        // Only the mutex, string and integer entries get an object here. The T_ANY and T_DEVICE
        // ones are plain places for other names to hang under.
        if (p.type == T_MUTEX)
            n->obj = obj_new(T_MUTEX);
        else if (p.type == T_STRING) {
            // The system may name itself otherwise ("acpi_os_name=").
            static char os_default[] = "Microsoft Windows NT";
            struct acpi_predefined_names init = {p.name, ACPI_TYPE_STRING, os_default};
            acpi_string val = nullptr;
            // A failed override and one that succeeds but leaves val null both fall back to the
            // default string.
            if (ACPI_FAILURE(acpi_os_predefined_override(&init, &val)) || !val)
                val = init.val;
            // obj_string() copies the bytes, so the object does not depend on where val points.
            n->obj = obj_string(val, (u32)strlen(val));
        }
        else if (p.type == T_INTEGER)
            n->obj = obj_integer(2);
        if (p.type >= T_STRING && p.type != T_DEVICE && !n->obj)
            return AE_NO_MEMORY;
    }
    return AE_OK;
}

// Tears down the subtree from the leaves up: children, then attached data, notify handlers, the
// object and the node. It does not unlink n from its parent, so ns_delete() does that first;
// ns_destroy() can come straight here because the root is in nobody's list.
static void ns_free_node(struct node *n)
{
    // ns_delete() unlinks the child it is given, so n->child moves on by itself: with children A,
    // B and C it reads A, B, C and then null.
    while (n->child)
        ns_delete(n->child);
    while (struct attached_data *d = n->data) {
        // The entry leaves the list before its handler runs, so a lookup from the handler no
        // longer finds it. The node still has its name and object at that point, because those go
        // last.
        n->data = d->next;
        // The owner's clean-up runs as the object goes away.
        d->handler(n, d->data);
        acpi_os_free(d);
    }
    for (auto &list : n->notify)
        while (struct notify_handler *h = list) {
            list = h->next;
            acpi_os_free(h);
        }
    // Gives up the node's reference only; the object lives on while something else holds one.
    obj_put(n->obj);
    acpi_os_free(n);
}

// Removes n and all below it. Handles to any of these nodes dangle afterwards, since a handle is
// the node's address.
void ns_delete(struct node *n)
{
    if (n->parent) {
        struct node **link = &n->parent->child;
        // No end-of-list test is needed: a node's parent is set in the same step that puts it in
        // that parent's list.
        while (*link != n)
            link = &(*link)->peer;
        *link = n->peer;
    }
    ns_free_node(n);
}

void ns_destroy(void)
{
    if (root_node)
        ns_free_node(root_node);
    // Clearing the pointer lets a later ns_init() build a new tree.
    root_node = nullptr;
}

// A handle is a node's address, except ACPI_ROOT_OBJECT, which stands for the root wherever that
// was allocated and gives null without a namespace. Other values are cast back unchecked, so a
// caller must pass a handle whose node still exists.
struct node *ns_from_handle(acpi_handle h)
{
    if (h == ACPI_ROOT_OBJECT)
        return root_node;
    return (struct node *)h;
}

struct node *ns_resolve_alias(struct node *n)
{
    // A chain of aliases is bounded.
    for (int i = 0; n && i < 8 && (n->flags & NODE_ALIAS); i++)
        n = n->obj->ref.node;
    // After eight steps the node reached is returned as it is, even if it is an alias too, so a
    // loop of aliases ends as well. A null n comes back as null.
    return n;
}

// Follows a path literally: no upward search, and no alias is resolved on the way. The segment
// count is separate from p->segs so that ns_create() can stop one short and get the parent; a
// count of 0 yields the starting node after any climbs. *out is written only on success.
static acpi_status ns_walk_path(const struct path *p, struct node *scope, u32 segs,
                                struct node **out)
{
    struct node *n = p->root ? root_node : scope;
    for (u32 i = 0; i < p->parents; i++) {
        // Climbing above the root is an error and not clamped: one "^" from the root gives
        // AE_NOT_FOUND.
        if (!n->parent)
            return AE_NOT_FOUND;
        n = n->parent;
    }
    for (u32 i = 0; i < segs; i++) {
        n = ns_child(n, name4(p->seg + 4 * i));
        if (!n)
            return AE_NOT_FOUND;
    }
    *out = n;
    return AE_OK;
}

// A null scope means the root. Only a bare single name is searched for upwards; a path with a
// prefix or several segments is looked for in exactly one place. The final node is resolved if it
// is an alias.
acpi_status ns_lookup(const struct path *p, struct node *scope, struct node **out)
{
    if (!scope)
        scope = root_node;
    // "\" or a row of "^" names a place, not a child, so there is nothing to search for or
    // resolve.
    if (p->segs == 0)
        return ns_walk_path(p, scope, 0, out);
    // A single name with no prefix is searched for from the scope upwards.
    if (!p->root && !p->parents && p->segs == 1) {
        u32 name = name4(p->seg);
        // The nearest scope wins. From \_SB.PCI0 the name is tried under PCI0, then under _SB,
        // then under the root, and the first hit hides those further out.
        for (struct node *s = scope; s; s = s->parent) {
            if (struct node *n = ns_child(s, name)) {
                *out = ns_resolve_alias(n);
                return AE_OK;
            }
        }
        return AE_NOT_FOUND;
    }
    acpi_status st = ns_walk_path(p, scope, p->segs, out);
    if (st == AE_OK)
        *out = ns_resolve_alias(*out);
    return st;
}

// Adds the last segment under a parent that must exist already; missing levels in between are not
// created. If the name is taken, the existing node is handed back with AE_ALREADY_EXISTS and its
// type is left as it was.
acpi_status ns_create(const struct path *p, struct node *scope, u8 type, struct node **out)
{
    if (p->segs == 0)
        return AE_AML_BAD_NAME;
    struct node *parent;
    // For "\_SB.PCI0" segs is 2, so one segment is walked to reach _SB, and the name at p->seg + 4
    // is the one added.
    acpi_status st = ns_walk_path(p, scope ? scope : root_node, p->segs - 1, &parent);
    if (st != AE_OK)
        return st;
    u32 name = name4(p->seg + 4 * (p->segs - 1));
    if (struct node *n = ns_child(parent, name)) {
        *out = n;
        return AE_ALREADY_EXISTS;
    }
    struct node *n = ns_add_child(parent, name, type);
    if (!n)
        return AE_NO_MEMORY;
    *out = n;
    return AE_OK;
}

// Upper-case letters and the underscore are accepted anywhere, digits anywhere but first.
static bool name_char(char c, bool first)
{
    return c == '_' || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
}

// Turns "\_SB.PCI0" or "^FOO" or "_STA" into segments in buf; short
// segments are padded with underscores as AML pads them.
acpi_status ns_parse_path_string(const char *s, struct path *p, u8 *buf, u32 bufsize)
{
    p->root = false;
    p->parents = 0;
    p->segs = 0;
    // The path points into the caller's buffer, so buf has to outlive p.
    p->seg = buf;
    // A single full-length name ("_STA"), what most callers pass, in one step.
    if (bufsize >= 4 && name_char(s[0], true) && name_char(s[1], false) &&
        name_char(s[2], false) && name_char(s[3], false) && !s[4]) {
        __builtin_memcpy(buf, s, 4);
        p->segs = 1;
        return AE_OK;
    }
    if (*s == '\\') {
        p->root = true;
        s++;
    }
    while (*s == '^') {
        p->parents++;
        s++;
    }
    while (*s) {
        // Room for all four bytes is checked before the first is written, because padding fills a
        // short segment up. The 128-byte buffer of acpi_get_handle() holds 32 segments, and a 33rd
        // is refused.
        if ((p->segs + 1) * 4 > bufsize)
            return AE_BAD_PATHNAME;
        u8 *seg = buf + 4 * p->segs;
        u32 len = 0;
        while (*s && *s != '.') {
            if (len == 4 || !name_char(*s, len == 0))
                return AE_BAD_PATHNAME;
            seg[len++] = (u8)*s++;
        }
        // Catches an empty segment, as in "_SB..PCI0" or a path that starts with a dot.
        if (!len)
            return AE_BAD_PATHNAME;
        // "FOO" is stored as "FOO_", the form a node's name has, so the integer compare in
        // ns_child() works.
        while (len < 4)
            seg[len++] = '_';
        p->segs++;
        if (*s == '.') {
            s++;
            // A dot must be followed by another segment, so "_SB." is refused here and not taken
            // as "_SB".
            if (!*s)
                return AE_BAD_PATHNAME;
        }
    }
    return AE_OK;
}

// Counts the terminating NUL. Each level costs five bytes, four for the name and one for the
// backslash or dot before it: \_SB.PCI0 is two levels, 2 * 5 + 1 = 11. The root is "\" and NUL,
// hence 2.
u32 ns_path_length(const struct node *n)
{
    if (n == root_node)
        return 2;
    u32 len = 0;
    for (; n && n != root_node; n = n->parent)
        len += 5;
    return len + 1;
}

// Writes from the back, because the links lead only upwards. A buffer that is too small is left
// untouched, with no error reported, so callers size it with ns_path_length().
void ns_full_path(const struct node *n, char *buf, u32 size)
{
    u32 len = ns_path_length(n);
    if (size < len)
        return;
    buf[0] = '\\';
    buf[len - 1] = '\0';
    if (n == root_node)
        return;
    u32 end = len - 1;
    for (; n && n != root_node; n = n->parent) {
        // For \_SB.PCI0 end starts at 10: PCI0 goes to 6..9 and a dot to 5, then _SB_ goes to
        // 1..4. With end at 1 the backslash at 0 is already there, so no dot is written.
        end -= 4;
        memcpy(buf + end, &n->name, 4);
        if (end > 1)
            buf[--end] = '.';
        else
            end--;
    }
}

}  // namespace aml

using namespace aml;

extern "C" {

acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle)
{
    if (!ret_handle || (!parent && !pathname))
        return AE_BAD_PARAMETER;
    if (!root_node)
        return AE_NO_NAMESPACE;
    // Without a parent the scope stays null, which is enough because the checks below then insist
    // on an absolute path.
    struct node *scope = parent ? ns_from_handle(parent) : nullptr;
    // A parent with no path simply returns that parent, with ACPI_ROOT_OBJECT turned into the
    // root's real node.
    if (!pathname) {
        *ret_handle = scope;
        return AE_OK;
    }
    if (!parent && pathname[0] != '\\')
        return AE_BAD_PARAMETER;
    if (pathname[0] == '\\' && !pathname[1]) {
        *ret_handle = root_node;
        return AE_OK;
    }
    u8 segs[4 * 32];
    struct path p;
    acpi_status st = ns_parse_path_string(pathname, &p, segs, sizeof(segs));
    if (st != AE_OK)
        return st;
    struct node *n;
    interp_lock();
    // A relative path names the object below the parent, not a search.
    if (!p.root && !p.parents && p.segs == 1) {
        // ns_lookup() would search upwards for a bare name, so the child is looked up directly
        // here. Asking for "_STA" below a device thus never yields the _STA of one of its
        // ancestors.
        n = ns_child(scope, name4(p.seg));
        st = n ? AE_OK : AE_NOT_FOUND;
        if (n)
            n = ns_resolve_alias(n);
    } else {
        st = ns_lookup(&p, scope, &n);
    }
    interp_unlock();
    if (st == AE_OK)
        *ret_handle = n;
    return st;
}

acpi_status acpi_get_name(acpi_handle object, u32 name_type, struct acpi_buffer *ret)
{
    if (!object || !ret || name_type > ACPI_SINGLE_NAME)
        return AE_BAD_PARAMETER;
    if (!root_node)
        return AE_NO_NAMESPACE;
    struct node *n = ns_from_handle(object);
    // A single name is always four characters and a NUL.
    u32 need = name_type == ACPI_SINGLE_NAME ? 5 : ns_path_length(n);
    if (ret->length == ACPI_ALLOCATE_BUFFER || ret->length == ACPI_ALLOCATE_LOCAL_BUFFER) {
        ret->pointer = acpi_os_allocate(need);
        if (!ret->pointer)
            return AE_NO_MEMORY;
        ret->length = need;
    } else if (ret->length < need || !ret->pointer) {
        // The needed size is handed back so that the caller can allocate it and call again.
        ret->length = need;
        return AE_BUFFER_OVERFLOW;
    }
    char *out = (char *)ret->pointer;
    interp_lock();
    if (name_type == ACPI_SINGLE_NAME) {
        memcpy(out, &n->name, 4);
        out[4] = '\0';
    } else {
        ns_full_path(n, out, need);
    }
    interp_unlock();
    return AE_OK;
}

acpi_status acpi_get_type(acpi_handle object, acpi_object_type *out_type)
{
    if (!object || !out_type)
        return AE_BAD_PARAMETER;
    if (!root_node)
        return AE_NO_NAMESPACE;
    *out_type = ns_from_handle(object)->type;
    return AE_OK;
}

acpi_status acpi_get_parent(acpi_handle object, acpi_handle *out_handle)
{
    if (!object || !out_handle)
        return AE_BAD_PARAMETER;
    struct node *n = ns_from_handle(object);
    // The root has no parent and ends up here, as does ACPI_ROOT_OBJECT when there is no
    // namespace.
    if (!n || !n->parent)
        return AE_NULL_ENTRY;
    *out_handle = n->parent;
    return AE_OK;
}

acpi_status acpi_get_next_object(acpi_object_type type, acpi_handle parent, acpi_handle child,
                                 acpi_handle *out_handle)
{
    if (type > ACPI_TYPE_LOCAL_REFERENCE || !root_node)
        return AE_BAD_PARAMETER;
    struct node *n;
    // Iteration keeps no state of its own: the last child returned is passed back in and the
    // search goes on from its peer. parent matters only for the first call, when child is null.
    if (child)
        n = ns_from_handle(child)->peer;
    else
        n = ns_from_handle(parent ? parent : ACPI_ROOT_OBJECT)->child;
    while (n && type != ACPI_TYPE_ANY && n->type != type)
        n = n->peer;
    if (!n)
        return AE_NOT_FOUND;
    // out_handle may be null for a caller that only wants to know whether another object exists.
    if (out_handle)
        *out_handle = n;
    return AE_OK;
}

// Depth first, in creation order. A descending callback's AE_CTRL_DEPTH
// skips the object's children, AE_CTRL_TERMINATE ends the walk with
// AE_OK, any other failure ends it with that status. The interpreter lock
// is not held across callbacks: they evaluate methods.
acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start_object, u32 max_depth,
                                acpi_walk_callback descending_callback,
                                acpi_walk_callback ascending_callback, void *context,
                                void **return_value)
{
    if (type > ACPI_TYPE_LOCAL_REFERENCE || !max_depth ||
        (!descending_callback && !ascending_callback))
        return AE_BAD_PARAMETER;
    if (!root_node)
        return AE_NO_NAMESPACE;
    struct node *start = ns_from_handle(start_object);
    // The start object itself is not visited. Its children are level 1, so a max_depth of 1 covers
    // them alone.
    struct node *n = start->child;
    u32 level = 1;
    while (n) {
        bool match = type == ACPI_TYPE_ANY || n->type == type;
        bool skip = false;
        if (match && descending_callback) {
            acpi_status st = descending_callback(n, level, context, return_value);
            if (st == AE_CTRL_TERMINATE)
                return AE_OK;
            if (st == AE_CTRL_DEPTH)
                skip = true;
            else if (st != AE_OK)
                return st;
        }
        // n->child and n->peer are read after the callback has returned, so a callback must leave
        // the node it was given in the tree.
        if (!skip && n->child && level < max_depth) {
            n = n->child;
            level++;
            continue;
        }
        // Reached once n's children are done, absent or skipped. The loop runs the ascending
        // callback on n, then goes to its peer or climbs; each parent climbed to gets its
        // ascending call after all its children had theirs. A node whose children were skipped
        // still gets one.
        for (;;) {
            if ((type == ACPI_TYPE_ANY || n->type == type) && ascending_callback) {
                acpi_status st = ascending_callback(n, level, context, return_value);
                if (st == AE_CTRL_TERMINATE)
                    return AE_OK;
                if (st != AE_OK && st != AE_CTRL_DEPTH)
                    return st;
            }
            if (n->peer) {
                n = n->peer;
                break;
            }
            n = n->parent;
            level--;
            // Back at the start object: the walk is complete, and the start gets no ascending call
            // either.
            if (n == start || !n)
                return AE_OK;
        }
    }
    return AE_OK;
}

// The link that holds the handler's data, or the list's end.
static struct attached_data **data_link(struct node *n, acpi_object_handler handler)
{
    struct attached_data **link = &n->data;
    while (*link && (*link)->handler != handler)
        link = &(*link)->next;
    return link;
}

acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data)
{
    if (!object || !handler || !data)
        return AE_BAD_PARAMETER;
    struct node *n = ns_from_handle(object);
    interp_lock();
    // The handler's address is the key, so a node holds at most one entry per handler. The lock is
    // kept from this test to the insertion so that two callers cannot both find the key free.
    if (*data_link(n, handler)) {
        interp_unlock();
        return AE_ALREADY_EXISTS;
    }
    auto *d = (struct attached_data *)acpi_os_allocate_zeroed(sizeof(struct attached_data));
    if (!d) {
        interp_unlock();
        return AE_NO_MEMORY;
    }
    d->handler = handler;
    d->data = data;
    d->next = n->data;
    n->data = d;
    interp_unlock();
    return AE_OK;
}

// Removes the entry without calling the handler; the data stays with whoever attached it.
acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler)
{
    if (!object || !handler)
        return AE_BAD_PARAMETER;
    struct node *n = ns_from_handle(object);
    interp_lock();
    struct attached_data **link = data_link(n, handler);
    struct attached_data *d = *link;
    if (d)
        *link = d->next;
    interp_unlock();
    if (!d)
        return AE_NOT_FOUND;
    // The entry is already out of the list, so nobody else can reach it and the lock is not needed
    // to free it.
    acpi_os_free(d);
    return AE_OK;
}

acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data)
{
    if (!object || !handler || !data)
        return AE_BAD_PARAMETER;
    struct node *n = ns_from_handle(object);
    interp_lock();
    struct attached_data *d = *data_link(n, handler);
    // *data is left untouched when nothing is attached under this handler.
    if (d)
        *data = d->data;
    interp_unlock();
    return d ? AE_OK : AE_NOT_FOUND;
}

}  // extern "C"
