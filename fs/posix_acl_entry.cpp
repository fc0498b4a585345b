// The rules of a row of ACL entries and the attribute encoding's checks.
#include <tovra/posix_acl_entry.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <uapi/tovra/stat.h>

namespace acl_entries {

namespace {

constexpr unsigned short PERM_BITS = ACL_READ | ACL_WRITE | ACL_EXECUTE;

bool known_tag(int tag)
{
    switch (tag) {
    case ACL_USER_OBJ:
    case ACL_USER:
    case ACL_GROUP_OBJ:
    case ACL_GROUP:
    case ACL_MASK:
    case ACL_OTHER:
        return true;
    }
    return false;
}

} // namespace

// Walks the row as a state machine: owner, named users, owning group, named groups, mask, other. A
// repeated or misplaced single tag meets the wrong state and fails. Ids of named entries are not
// compared, so duplicates pass.
int valid(const struct posix_acl_entry *e, unsigned count)
{
    // The tag the next entry may have; 0 once other is seen.
    int state = ACL_USER_OBJ;
    bool needs_mask = false;
    for (unsigned i = 0; i < count; i++) {
        const struct posix_acl_entry &pa = e[i];
        if (pa.e_perm & ~PERM_BITS)
            return -EINVAL;
        switch (pa.e_tag) {
        case ACL_USER_OBJ:
            if (state != ACL_USER_OBJ)
                return -EINVAL;
            state = ACL_USER;
            break;
        case ACL_USER:
            if (state != ACL_USER || !uid_valid(pa.e_uid))
                return -EINVAL;
            // A named entry makes the mask compulsory: owner, user 1000, owning group, other is
            // refused at the last entry.
            needs_mask = true;
            break;
        case ACL_GROUP_OBJ:
            if (state != ACL_USER)
                return -EINVAL;
            state = ACL_GROUP;
            break;
        case ACL_GROUP:
            if (state != ACL_GROUP || !gid_valid(pa.e_gid))
                return -EINVAL;
            needs_mask = true;
            break;
        case ACL_MASK:
            if (state != ACL_GROUP)
                return -EINVAL;
            state = ACL_OTHER;
            break;
        case ACL_OTHER:
            if (state != ACL_OTHER && !(state == ACL_GROUP && !needs_mask))
                return -EINVAL;
            state = 0;
            break;
        default:
            return -EINVAL;
        }
    }
    // An empty row, or one that stops before other, still has a nonzero state and is refused.
    return state == 0 ? 0 : -EINVAL;
}

// Returns 0 if the mode bits can say it all, 1 if not, and a negative error on an unknown tag, in
// which case *mode_p is left alone.
int equiv_mode(const struct posix_acl_entry *e, unsigned count, umode_t *mode_p)
{
    unsigned mode = 0;
    int not_equiv = 0;
    for (unsigned i = 0; i < count; i++) {
        unsigned perm = e[i].e_perm & S_IRWXO;
        switch (e[i].e_tag) {
        case ACL_USER_OBJ:
            mode |= perm << 6;
            break;
        case ACL_GROUP_OBJ:
            mode |= perm << 3;
            break;
        case ACL_OTHER:
            mode |= perm;
            break;
        case ACL_MASK:
            // With a mask present, the mode's group bits show the mask and not the owning group:
            // group 7 with mask 5 gives 5. This works only if the mask comes after the owning
            // group.
            mode = (mode & ~S_IRWXG) | (perm << 3);
            not_equiv = 1;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        default:
            return -EINVAL;
        }
    }
    if (mode_p)
        *mode_p = (umode_t)((*mode_p & ~S_IRWXUGO) | mode);
    return not_equiv;
}

// Intersects the ACL and the mode, so both end with the bits that both allowed: entries 7, 5, 5
// and mode 0666 give 6, 4, 4 and 0644. On -EIO *mode_p is unchanged but entries may already be
// trimmed, so the row should be discarded.
int create_masq(struct posix_acl_entry *e, unsigned count, umode_t *mode_p)
{
    unsigned mode = *mode_p;
    struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    int not_equiv = 0;
    for (unsigned i = 0; i < count; i++) {
        struct posix_acl_entry &pa = e[i];
        switch (pa.e_tag) {
        case ACL_USER_OBJ:
            // The ~S_IRWXO part keeps the bits above the low three out of the intersection.
            pa.e_perm &= (unsigned short)((mode >> 6) | ~S_IRWXO);
            mode &= ((unsigned)pa.e_perm << 6) | ~S_IRWXU;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        case ACL_GROUP_OBJ:
            group_obj = &pa;
            break;
        case ACL_OTHER:
            pa.e_perm &= (unsigned short)(mode | ~S_IRWXO);
            mode &= pa.e_perm | ~S_IRWXO;
            break;
        case ACL_MASK:
            mask_obj = &pa;
            not_equiv = 1;
            break;
        default:
            return -EIO;
        }
    }
    // The choice waits for the end of the loop because the owning group is met before any mask.
    // With a mask, the owning group's entry keeps its own bits.
    struct posix_acl_entry *group_class = mask_obj ? mask_obj : group_obj;
    if (!group_class)
        return -EIO;
    group_class->e_perm &= (unsigned short)((mode >> 3) | ~S_IRWXO);
    mode &= ((unsigned)group_class->e_perm << 3) | ~S_IRWXG;
    *mode_p = (umode_t)((*mode_p & ~S_IRWXUGO) | mode);
    return not_equiv;
}

// Replaces bits where create_masq intersects them, so a chmod can also add rights. Mode 0640 on
// owner 7, group 7, mask 7, other 5 gives owner 6, mask 4, other 0; the group entry stays 7 but
// the mask limits it to 4.
int chmod_masq(struct posix_acl_entry *e, unsigned count, umode_t mode)
{
    struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    for (unsigned i = 0; i < count; i++) {
        struct posix_acl_entry &pa = e[i];
        switch (pa.e_tag) {
        case ACL_USER_OBJ:
            pa.e_perm = (unsigned short)((mode & S_IRWXU) >> 6);
            break;
        case ACL_USER:
        case ACL_GROUP:
            break;
        case ACL_GROUP_OBJ:
            group_obj = &pa;
            break;
        case ACL_MASK:
            mask_obj = &pa;
            break;
        case ACL_OTHER:
            pa.e_perm = (unsigned short)(mode & S_IRWXO);
            break;
        default:
            return -EIO;
        }
    }
    struct posix_acl_entry *group_class = mask_obj ? mask_obj : group_obj;
    if (!group_class)
        return -EIO;
    group_class->e_perm = (unsigned short)((mode & S_IRWXG) >> 3);
    return 0;
}

// The first entry that fits the caller decides, except that a group entry lacking some wanted bits
// lets the search go on. Returns 0 or a negative error.
int grants(const struct posix_acl_entry *e, unsigned count, const requester &who, int want)
{
    want &= ACL_READ | ACL_WRITE | ACL_EXECUTE;
    bool group_matched = false;
    for (unsigned i = 0; i < count; i++) {
        const struct posix_acl_entry &pa = e[i];
        bool masked = false;
        switch (pa.e_tag) {
        case ACL_USER_OBJ:
            // An owner is judged by this entry alone, without the mask, even if a later entry
            // would grant more.
            if (!uid_eq(who.owner, who.fsuid))
                continue;
            break;
        case ACL_USER:
            if (!uid_eq(pa.e_uid, who.fsuid))
                continue;
            masked = true;
            break;
        case ACL_GROUP_OBJ:
        case ACL_GROUP: {
            kgid_t gid = pa.e_tag == ACL_GROUP_OBJ ? who.group : pa.e_gid;
            if (!who.in_group(gid, who.arg))
                continue;
            group_matched = true;
            // One entry must hold all the wanted bits: with want 6, a group giving 4 and another
            // giving 2 do not add up.
            if ((pa.e_perm & want) != want)
                continue;
            masked = true;
            break;
        }
        case ACL_MASK:
            continue;
        case ACL_OTHER:
            // Whoever matched a group does not fall back to the rights of other.
            if (group_matched)
                return -EACCES;
            break;
        default:
            return -EIO;
        }
        // A matching named or group entry is limited by a mask after it.
        unsigned perm = pa.e_perm;
        if (masked) {
            for (unsigned j = i + 1; j < count; j++) {
                if (e[j].e_tag == ACL_MASK) {
                    perm &= e[j].e_perm;
                    break;
                }
            }
        }
        // A group entry of 7 under a mask of 4 leaves 4, so want 6 is refused.
        return (perm & (unsigned)want) == (unsigned)want ? 0 : -EACCES;
    }
    // A row that passed valid ends with other and does not get here.
    return -EIO;
}

// Returns the number of entries, 0 for a bare header, or a negative error. The size is checked
// before the header is read.
int xattr_count(const void *value, size_t size)
{
    if (size < sizeof(struct posix_acl_xattr_header))
        return -EINVAL;
    struct posix_acl_xattr_header header;
    // Copied out because the value need not be aligned for the struct.
    memcpy(&header, value, sizeof(header));
    if (header.a_version != POSIX_ACL_XATTR_VERSION)
        return -EOPNOTSUPP;
    size -= sizeof(header);
    if (size % sizeof(struct posix_acl_xattr_entry))
        return -EINVAL;
    // At most 65536 bytes come in: the count fits an int.
    return (int)(size / sizeof(struct posix_acl_xattr_entry));
}

// Does no size check of its own: count must come from xattr_count on the same value, and e must
// have room for that many. On an error the entries before the bad one are already written.
int xattr_decode(const void *value, struct posix_acl_entry *e, unsigned count)
{
    const char *p = (const char *)value + sizeof(struct posix_acl_xattr_header);
    for (unsigned i = 0; i < count; i++, p += sizeof(struct posix_acl_xattr_entry)) {
        struct posix_acl_xattr_entry raw;
        memcpy(&raw, p, sizeof(raw));
        if (!known_tag((short)raw.e_tag))
            return -EINVAL;
        e[i].e_tag = (short)raw.e_tag;
        e[i].e_perm = raw.e_perm;
        // The id is still the number from the attribute, whatever the tag; posix_acl_from_xattr
        // maps it afterwards.
        e[i].e_uid = KUIDT_INIT(raw.e_id);
    }
    return 0;
}

} // namespace acl_entries
