#pragma once
// The device controller's exception lists: the rule parser, the matchers
// and the list changes. Portable, host-tested: the rules come from user
// space.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rcupdate.h>

#define ACC_MKNOD 1
#define ACC_READ  2
#define ACC_WRITE 4
#define ACC_MASK  (ACC_MKNOD | ACC_READ | ACC_WRITE)

#define DEV_BLOCK 1
#define DEV_CHAR  2
#define DEV_ALL   4

// A major or minor that matches every number.
#define DEVCG_ANY (~0u)

enum devcg_behavior {
    DEVCG_DEFAULT_NONE,    // not on line: nothing is allowed
    DEVCG_DEFAULT_ALLOW,
    DEVCG_DEFAULT_DENY,
};

// Under allow-by-default an item is a denial, under deny-by-default a grant.
struct dev_exception_item {
    u32 major, minor;
    short type;
    short access;
    struct list_head list;
    struct rcu_head rcu;
};

extern "C" {
// Some item covers type, major, minor and every bit of access.
bool match_exception(struct list_head *exceptions, short type, u32 major, u32 minor,
                     short access);
// Some item overlaps the request: numbers equal or either side any, and at
// least one access bit in common.
bool match_exception_partial(struct list_head *exceptions, short type, u32 major, u32 minor,
                             short access);
}

namespace devcg_detail {

// Parses a rule written to "allow" or "deny": 0 with *whole set for "a...",
// else 0 with *ex filled; -EINVAL for bad syntax.
[[nodiscard]] int parse_rule(const char *b, struct dev_exception_item *ex, bool *whole);

// Readers walk the lists under RCU; writers hold the controller's mutex.
// Merges the access bits into the item of the same device, else appends a
// copy: 0 or -ENOMEM.
[[nodiscard]] int exception_add(struct list_head *exceptions, const struct dev_exception_item *ex);
// Clears the access bits from the items of the same device; drops the
// items that keep none.
void exception_rm(struct list_head *exceptions, const struct dev_exception_item *ex);
// Appends copies of src's items to the empty list dst: 0, or -ENOMEM with
// dst left empty.
[[nodiscard]] int exceptions_copy(struct list_head *dst, struct list_head *src);
void exceptions_clean(struct list_head *exceptions);

// Whether a group with these rules lets the request through.
bool rules_allow(enum devcg_behavior behavior, struct list_head *exceptions, short type,
                 u32 major, u32 minor, short access);
// Whether a child of behaviour child_behavior may hold ex under a parent
// with these rules.
bool may_hold(enum devcg_behavior parent_behavior, struct list_head *parent_exceptions,
              enum devcg_behavior child_behavior, const struct dev_exception_item *ex);
// A descendant's share of a denial written to a group above it: added to
// the descendant when both allow by default, else removed from it; then
// every item its parent no longer covers goes. 0 or -ENOMEM.
[[nodiscard]] int propagate_denial(enum devcg_behavior written_behavior,
                                   enum devcg_behavior parent_behavior,
                                   struct list_head *parent_exceptions,
                                   enum devcg_behavior child_behavior,
                                   struct list_head *child_exceptions,
                                   const struct dev_exception_item *ex);
// Drops the items of a child that its parent no longer covers.
void revalidate(enum devcg_behavior parent_behavior, struct list_head *parent_exceptions,
                enum devcg_behavior child_behavior, struct list_head *child_exceptions);

// The "list" line of an item, "c 1:3 rw\n": its length (at most 31 bytes
// with the terminator).
int format_exception(char *buf, size_t size, const struct dev_exception_item *ex);

} // namespace devcg_detail
