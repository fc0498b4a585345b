// Marvessa's policy blob unpacker: a stream of typed little-endian
// elements holding one or more profiles. The blob comes from user space:
// every length is bounded by the bytes left, and a failed read leaves the
// position where it was so that optional elements can be probed.
#include <tovra/marvessa.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/ctype.h>

namespace {

// Turns a policy blob into profiles, each wrapped in a load entry. For each one mz_unpack has
// verify_header read the version and namespace, unpack_profile read the fields in their fixed
// order, and verify_profile check the exec indexes against the transition table, and then takes a
// hash. The typed readers share one mz_ext cursor and match elements through unpack_nameX. Entries
// gather on a private list and reach the caller's list only when the whole blob has been read, so
// one bad profile adds nothing.
constexpr u32 PROFILE_VERSION_LATER = 5;

bool inbounds(const struct mz_ext *e, size_t size)
{
    // Compares with the bytes left instead of computing pos + size, which a huge size could
    // overflow. It relies on pos never passing end.
    return size <= (size_t)(e->end - e->pos);
}

u16 le16(const char *p)
{
    u16 v;
    // Elements follow one another without padding, so p may be unaligned and is copied, not
    // dereferenced as a u16.
    memcpy(&v, p, sizeof(v));
    return v;
}

u32 le32(const char *p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

u64 le64(const char *p)
{
    u64 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// A u16 length and that many bytes; *chunk points at them.
size_t unpack_u16_chunk(struct mz_ext *e, char **chunk)
{
    char *pos = e->pos;
    if (!inbounds(e, sizeof(u16)))
        return 0;
    size_t size = le16(e->pos);
    e->pos += sizeof(u16);
    if (!inbounds(e, size)) {
        // A body that is cut short gives the length field back too. A chunk of length zero also
        // returns 0, but its length stays consumed.
        e->pos = pos;
        return 0;
    }
    *chunk = e->pos;
    e->pos += size;
    return size;
}

// Takes the code byte only on a match, so the caller can go on to try another code at the same
// place.
bool unpack_X(struct mz_ext *e, enum mz_code code)
{
    if (!inbounds(e, 1))
        return false;
    if (*(u8 *)e->pos != code)
        return false;
    e->pos++;
    return true;
}

} // namespace

// An element is an optional name followed by a type code. If name is given, the tag must be
// present and equal; if it is null, a tag may be there and is skipped. On failure the cursor
// returns to before the tag, so an optional element can be tried and passed over.
extern "C" bool unpack_nameX(struct mz_ext *e, enum mz_code code, const char *name)
{
    char *pos = e->pos;
    if (unpack_X(e, MZ_NAME)) {
        char *tag = nullptr;
        size_t size = unpack_u16_chunk(e, &tag);
        // A name without its NUL inside the chunk matches nothing.
        if (name && (!size || !memchr(tag, 0, size) || strcmp(name, tag)))
            goto fail;
    } else if (name) {
        goto fail;
    }
    if (unpack_X(e, code))
        return true;
fail:
    e->pos = pos;
    return false;
}

extern "C" {

// Absent and truncated values look the same to the caller: false, with the cursor and *data
// unchanged. A null data checks and skips the value.
static bool unpack_u32(struct mz_ext *e, u32 *data, const char *name)
{
    char *pos = e->pos;
    if (unpack_nameX(e, MZ_U32, name)) {
        if (!inbounds(e, sizeof(u32)))
            goto fail;
        if (data)
            *data = le32(e->pos);
        e->pos += sizeof(u32);
        return true;
    }
fail:
    e->pos = pos;
    return false;
}

} // extern "C"

namespace {

bool unpack_u64(struct mz_ext *e, u64 *data, const char *name)
{
    char *pos = e->pos;
    if (unpack_nameX(e, MZ_U64, name)) {
        if (!inbounds(e, sizeof(u64)))
            goto fail;
        if (data)
            *data = le64(e->pos);
        e->pos += sizeof(u64);
        return true;
    }
fail:
    e->pos = pos;
    return false;
}

} // namespace

extern "C" {

// Returns the element count and leaves the cursor at the first element. 0 means an absent array as
// well as an empty one, and the count is not limited here, so callers compare it with their own
// maximum.
static size_t unpack_array(struct mz_ext *e, const char *name)
{
    char *pos = e->pos;
    if (unpack_nameX(e, MZ_ARRAY, name)) {
        if (!inbounds(e, sizeof(u16)))
            goto fail;
        size_t size = le16(e->pos);
        e->pos += sizeof(u16);
        return size;
    }
fail:
    e->pos = pos;
    return 0;
}

} // extern "C"

namespace {

size_t unpack_blob(struct mz_ext *e, char **blob, const char *name)
{
    char *pos = e->pos;
    if (unpack_nameX(e, MZ_BLOB, name)) {
        if (!inbounds(e, sizeof(u32)))
            goto fail;
        size_t size = le32(e->pos);
        e->pos += sizeof(u32);
        // The 32-bit length comes from the blob and must fit in what is left before a pointer is
        // handed out. The data is not copied: *blob points into the input.
        if (inbounds(e, size)) {
            *blob = e->pos;
            e->pos += size;
            return size;
        }
    }
fail:
    e->pos = pos;
    return 0;
}

} // namespace

extern "C" {

// A non-empty string ending in its NUL; points into the blob.
static int unpack_str(struct mz_ext *e, const char **string, const char *name)
{
    char *pos = e->pos;
    char *src = nullptr;
    if (unpack_nameX(e, MZ_STRING, name)) {
        size_t size = unpack_u16_chunk(e, &src);
        // Only the last byte has to be NUL. Others may lie inside the string, and the returned
        // size counts them all.
        if (size && src[size - 1] == '\0') {
            *string = src;
            return (int)size;
        }
    }
    e->pos = pos;
    return 0;
}

} // extern "C"

namespace {

// The string copied: its length, 0 when absent, or -ENOMEM: a copy that
// cannot be made is no fault of the blob.
int unpack_strdup(struct mz_ext *e, char **string, const char *name)
{
    // The copy goes by length and not by the first NUL, so a two-part transition entry keeps both
    // halves.
    const char *tmp = nullptr;
    char *pos = e->pos;
    int res = unpack_str(e, &tmp, name);
    *string = nullptr;
    if (!res)
        return 0;
    *string = static_cast<char *>(kmemdup(tmp, res, GFP_KERNEL));
    if (!*string) {
        e->pos = pos;
        return -ENOMEM;
    }
    return res;
}

} // namespace

extern "C" {

// An absent or empty automaton is none; a present one is checked fully.
static struct mz_dfa *unpack_dfa(struct mz_ext *e)
{
    char *blob = nullptr;
    size_t size = unpack_blob(e, &blob, "aadfa");
    if (!size)
        return nullptr;
    // The remainder modulo 8 is skipped at the front: of 1029 bytes the first 5 are padding and
    // 1024 go to mz_dfa_unpack. A blob of 1 to 7 bytes is all padding and counts as no automaton.
    size_t pad = size % 8;
    if (size - pad == 0)
        return nullptr;
    // The verification of every state is not optional: matching trusts it.
    return mz_dfa_unpack(blob + pad, size - pad, MZ_DFA_FLAGS(true));
}

} // extern "C"

namespace {

unsigned int dfa_states(const struct mz_dfa *dfa)
{
    // The base table has one entry per state, so a start state is valid only if it is below this
    // length.
    return dfa->tables[YYTD_ID_BASE]->td_lolen;
}

bool valid_xtable_entry(const char *str, int size)
{
    if (isspace((unsigned char)str[0]))
        return false;
    // Every NUL but the terminator counts: skipping two more would let a
    // second embedded NUL through.
    int nuls = 0;
    // size includes the terminator, so for ":ns\0p\0" it is 6; the loop looks at bytes 0 to 4 and
    // counts the single NUL at 3.
    for (int i = 0; i < size - 1; i++)
        if (!str[i])
            nuls++;
    if (str[0] == ':') {
        // ":ns\0profile\0": one NUL inside, a namespace name after ':'.
        return nuls == 1 && size > 2 && str[1] != '\0';
    }
    return nuls == 0;
}

// 0, -EPROTO or -ENOMEM.
int unpack_trans_table(struct mz_ext *e, struct mz_profile *profile)
{
    char *pos = e->pos;
    int error = -EPROTO;
    // The table is optional. Without it the size stays 0, and verify_profile then refuses any
    // index into it.
    if (!unpack_nameX(e, MZ_STRUCT, "xtable"))
        return 0;
    size_t size = unpack_array(e, nullptr);
    if (size > MZ_XTABLE_MAX)
        goto fail;
    // At least one slot is requested, so an empty table still gets a real allocation and null
    // means only that memory ran out.
    profile->file.trans.table =
        static_cast<char **>(kcalloc(size ? size : 1, sizeof(char *), GFP_KERNEL));
    if (!profile->file.trans.table) {
        error = -ENOMEM;
        goto fail;
    }
    // Set before the slots are filled: they start as null, so the failure path can free all of
    // them however far the loop got.
    profile->file.trans.size = (int)size;
    for (size_t i = 0; i < size; i++) {
        char *str;
        int c = unpack_strdup(e, &str, nullptr);
        if (c <= 0) {
            if (c < 0)
                error = c;
            goto fail;
        }
        // Stored before it is checked, so a rejected string is freed along with the table.
        profile->file.trans.table[i] = str;
        if (!valid_xtable_entry(str, c))
            goto fail;
    }
    if (!unpack_nameX(e, MZ_ARRAYEND, nullptr))
        goto fail;
    if (!unpack_nameX(e, MZ_STRUCTEND, nullptr))
        goto fail;
    return 0;
fail:
    if (profile->file.trans.table) {
        for (int i = 0; i < profile->file.trans.size; i++)
            kfree(profile->file.trans.table[i]);
        kfree(profile->file.trans.table);
    }
    // unpack_profile frees the whole profile after a failure here, and free_domain would otherwise
    // free this table a second time.
    profile->file.trans.table = nullptr;
    profile->file.trans.size = 0;
    e->pos = pos;
    return error;
}

bool unpack_rlimits(struct mz_ext *e, struct mz_profile *profile)
{
    char *pos = e->pos;
    // No section means no limits and counts as success; false is kept for a section that is
    // malformed.
    if (!unpack_nameX(e, MZ_STRUCT, "rlimits"))
        return true;
    u32 tmp = 0;
    if (!unpack_u32(e, &tmp, nullptr))
        goto fail;
    profile->rlimits.mask = tmp;
    {
        // The inner block keeps size out of the scope of the fail label, since C++ does not let
        // the earlier goto jump past its initialisation.
        size_t size = unpack_array(e, nullptr);
        if (size > MZ_RLIM_NLIMITS)
            goto fail;
        for (size_t i = 0; i < size; i++) {
            u64 v = 0;
            if (!unpack_u64(e, &v, nullptr))
                goto fail;
            profile->rlimits.limits[i] = (unsigned long)v;
        }
    }
    if (!unpack_nameX(e, MZ_ARRAYEND, nullptr))
        goto fail;
    if (!unpack_nameX(e, MZ_STRUCTEND, nullptr))
        goto fail;
    return true;
fail:
    e->pos = pos;
    return false;
}

// Capability words come low then high, each set a pair.
bool unpack_cap_words(struct mz_ext *e, struct mz_profile *p, int word)
{
    u32 v;
    if (!unpack_u32(e, &v, nullptr))
        return false;
    p->caps.allow.cap[word] = v;
    if (!unpack_u32(e, &v, nullptr))
        return false;
    p->caps.audit.cap[word] = v;
    if (!unpack_u32(e, &v, nullptr))
        return false;
    p->caps.quiet.cap[word] = v;
    // The fourth word must be present, but its value is dropped.
    return unpack_u32(e, nullptr, nullptr);
}

// Reads the fields in the order the blob stores them, so these steps cannot be rearranged. On
// success the caller owns the profile; on failure the result is null and only then is *err
// written. *name_out points into the blob and so remains usable for the audit message after the
// profile has been freed.
struct mz_profile *unpack_profile(struct mz_ext *e, const char **name_out, int *err)
{
    struct mz_profile *profile = nullptr;
    const char *name = nullptr;
    const char *tmpname;
    int error = -EPROTO;
    u32 tmp;
    *name_out = nullptr;

    if (!unpack_nameX(e, MZ_STRUCT, "profile"))
        goto fail;
    if (!unpack_str(e, &name, nullptr))
        goto fail;
    *name_out = name;
    tmpname = name;
    // The hierarchical name is the trimmed text.
    while (isspace((unsigned char)*tmpname))
        tmpname++;
    // A name made only of blanks is refused.
    if (!*tmpname)
        goto fail;
    {
        char *trimmed = kstrdup(tmpname, GFP_KERNEL);
        if (!trimmed) {
            error = -ENOMEM;
            goto fail;
        }
        // Leading blanks are already gone, so strim only cuts the tail and trimmed can still be
        // passed to kfree.
        strim(trimmed);
        profile = mz_alloc_profile(trimmed);
        kfree(trimmed);
    }
    if (!profile) {
        error = -ENOMEM;
        goto fail;
    }
    {
        char *s;
        int res = unpack_strdup(e, &s, "rename");
        // Handed to the profile at once, so mz_free_profile releases it if a later step fails. It
        // is null when the element is absent or the copy failed.
        profile->rename = s;
        if (res >= 0) {
            res = unpack_strdup(e, &s, "attach");
            profile->attach = s;
        }
        if (res < 0) {
            error = res;
            goto fail;
        }
    }
    profile->xmatch = unpack_dfa(e);
    if (IS_ERR(profile->xmatch)) {
        error = PTR_ERR(profile->xmatch);
        // An error pointer must not stay in the profile, because the failure path passes this
        // field to mz_put_dfa.
        profile->xmatch = nullptr;
        goto fail;
    }
    if (profile->xmatch) {
        // Attachment matching starts at the usual start state: a set
        // without it would be indexed past its tables.
        if (DFA_START >= dfa_states(profile->xmatch) || !unpack_u32(e, &tmp, nullptr))
            goto fail;
        profile->xmatch_len = (int)tmp;
    }
    if (!unpack_nameX(e, MZ_STRUCT, "flags"))
        goto fail;
    if (!unpack_u32(e, &tmp, nullptr))
        goto fail;
    if (tmp & PFLAG_HAT)
        profile->flags |= PFLAG_HAT;
    if (!unpack_u32(e, &tmp, nullptr))
        goto fail;
    // An unknown mode becomes enforce and does not fail the load.
    profile->mode = (tmp == MARVESSA_COMPLAIN || tmp == MARVESSA_KILL || tmp == MARVESSA_UNCONFINED)
                        ? (long)tmp : (long)MARVESSA_ENFORCE;
    if (!unpack_u32(e, &tmp, nullptr))
        goto fail;
    if (tmp)
        profile->audit = AUDIT_ALL;
    if (!unpack_nameX(e, MZ_STRUCTEND, nullptr))
        goto fail;
    if (!unpack_u32(e, &profile->path_flags, "path_flags"))
        profile->path_flags = PATH_MEDIATE_DELETED;
    if (!unpack_cap_words(e, profile, 0))
        goto fail;
    // The high words are optional. Left out, they stay zero, so capabilities 32 to 63 are not
    // allowed.
    if (unpack_nameX(e, MZ_STRUCT, "caps64")) {
        if (!unpack_cap_words(e, profile, 1) || !unpack_nameX(e, MZ_STRUCTEND, nullptr))
            goto fail;
    }
    if (unpack_nameX(e, MZ_STRUCT, "capsx")) {
        if (!unpack_u32(e, &profile->caps.extended.cap[0], nullptr) ||
            !unpack_u32(e, &profile->caps.extended.cap[1], nullptr) ||
            !unpack_nameX(e, MZ_STRUCTEND, nullptr))
            goto fail;
    }
    if (!unpack_rlimits(e, profile))
        goto fail;
    if (unpack_nameX(e, MZ_STRUCT, "policydb")) {
        profile->policy.dfa = unpack_dfa(e);
        if (IS_ERR(profile->policy.dfa)) {
            error = PTR_ERR(profile->policy.dfa);
            profile->policy.dfa = nullptr;
            goto fail;
        }
        // The automaton may be absent elsewhere, but a policydb section without one is malformed.
        if (!profile->policy.dfa) {
            error = -EPROTO;
            goto fail;
        }
        if (!unpack_u32(e, &profile->policy.start[0], "start"))
            profile->policy.start[0] = DFA_START;
        // Must be checked before the loop below, which steps through the tables from this state.
        if (profile->policy.start[0] >= dfa_states(profile->policy.dfa))
            goto fail;
        // Each class's start state is what one step on the class number from start[0] leads to,
        // worked out once here.
        for (int i = MZ_CLASS_FILE; i <= MZ_CLASS_LAST; i++)
            profile->policy.start[i] =
                mz_dfa_next(profile->policy.dfa, profile->policy.start[0], (char)i);
        if (!unpack_nameX(e, MZ_STRUCTEND, nullptr))
            goto fail;
    }
    profile->file.dfa = unpack_dfa(e);
    if (IS_ERR(profile->file.dfa)) {
        error = PTR_ERR(profile->file.dfa);
        profile->file.dfa = nullptr;
        goto fail;
    }
    if (profile->file.dfa) {
        if (!unpack_u32(e, &profile->file.start, "dfa_start"))
            profile->file.start = DFA_START;
        // A start state past the tables would index them out of range.
        if (profile->file.start >= dfa_states(profile->file.dfa))
            goto fail;
    }
    error = unpack_trans_table(e, profile);
    if (error)
        goto fail;
    // error is 0 after the table was read; left so, a missing end marker would be reported to the
    // caller as 0.
    error = -EPROTO;
    if (!unpack_nameX(e, MZ_STRUCTEND, nullptr))
        goto fail;
    return profile;
fail:
    *err = error;
    // The profile was allocated zeroed, so fields not reached yet are null and the ordinary free
    // copes with a half-read one.
    if (profile) {
        mz_free_profile(profile);
    }
    return nullptr;
}

// The index must be below the size: with three entries 0 to 2 pass and 3 is refused. Other index
// types do not refer to the table and pass unchecked.
bool verify_accept_entry(u32 xindex, int table_size)
{
    // Only table-type indexes name an entry.
    if ((xindex & MZ_XT_TYPE_MASK) == MZ_XT_TABLE)
        return (int)(xindex & MZ_XT_INDEX_MASK) < table_size;
    return true;
}

} // namespace

// Turns the packed 14-bit exec field into MZ_XT_ flags. For 0x1500 the index bits give 5 and bit
// 0x100 is set, so the result is MZ_XT_UNSAFE, MZ_XT_TABLE and table entry 5 - 4 = 1.
extern "C" u32 mz_dfa_map_xindex(u16 mask)
{
    u32 old_index = (mask >> 10) & 0xf;
    u32 index = 0;
    if (mask & 0x100)
        index |= MZ_XT_UNSAFE;
    if (mask & 0x200)
        index |= MZ_XT_INHERIT;
    if (mask & 0x80)
        index |= MZ_XT_UNCONFINED;
    if (old_index == 1) {
        index |= MZ_XT_UNCONFINED;
    } else if (old_index == 2) {
        index |= MZ_XT_NAME;
    } else if (old_index == 3) {
        index |= MZ_XT_NAME | MZ_XT_CHILD;
    } else if (old_index) {
        // Values 4 to 15 select table entries 0 to 11; the lower ones are the special cases above.
        index |= MZ_XT_TABLE;
        index |= old_index - 4;
    }
    return index;
}

namespace {

bool verify_xindex(u32 xindex, int table_size)
{
    return verify_accept_entry(xindex, table_size);
}

// Every exec index of the file automaton names an existing table entry.
// Done on every load: the unsafe switch that skipped it is not honoured.
bool verify_profile(struct mz_profile *profile)
{
    if (!profile->file.dfa)
        return true;
    struct table_header *accept = profile->file.dfa->tables[YYTD_ID_ACCEPT];
    const u32 *acc = reinterpret_cast<const u32 *>(accept->td_data);
    for (u32 i = 0; i < accept->td_lolen; i++) {
        // An accept word holds two 14-bit fields, user in bits 0 to 13 and other in bits 14 to 27,
        // and both have to pass.
        u32 user = mz_dfa_map_xindex((u16)(acc[i] & 0x3fff));
        u32 other = mz_dfa_map_xindex((u16)((acc[i] >> 14) & 0x3fff));
        if (!verify_xindex(user, profile->file.trans.size) ||
            !verify_xindex(other, profile->file.trans.size))
            return false;
    }
    return true;
}

bool verify_header(struct mz_ext *e, bool required, const char **ns, const char **info)
{
    if (!unpack_u32(e, &e->version, "version")) {
        if (required) {
            *info = "invalid profile format";
            return false;
        }
        if (e->version != PROFILE_VERSION_LATER) {
            *info = "unsupported interface version";
            return false;
        }
    }
    // The namespace is optional. The first name found is kept in *ns and points into the blob.
    const char *name = nullptr;
    if (unpack_str(e, &name, "namespace")) {
        if (*ns && strcmp(*ns, name))
            mz_audit_iface(nullptr, nullptr, "invalid ns change", e, -EPROTO);
        else if (!*ns)
            *ns = name;
    }
    return true;
}

} // namespace

// Appends one entry per profile to lh and passes their ownership to the caller. Empty input
// returns 0 and adds nothing. *ns points into udata, so the buffer must stay allocated for as long
// as the name is used.
extern "C" int mz_unpack(void *udata, size_t size, struct list_head *lh, const char **ns)
{
    struct mz_ext e = {
        .start = static_cast<char *>(udata),
        .end = static_cast<char *>(udata) + size,
        .pos = static_cast<char *>(udata),
        .version = 0,
    };
    LIST_HEAD(entries);
    int error = 0;
    *ns = nullptr;
    while (e.pos < e.end) {
        const char *info = nullptr;
        // Only the header at the very start has to carry a version; e.version keeps its value for
        // the profiles that follow.
        if (!verify_header(&e, e.pos == e.start, ns, &info)) {
            mz_audit_iface(nullptr, nullptr, info, &e, -EPROTONOSUPPORT);
            error = -EPROTONOSUPPORT;
            goto fail;
        }
        // The hash covers the profile's bytes from here to where unpack_profile stops, without the
        // header.
        char *start = e.pos;
        const char *name = nullptr;
        struct mz_profile *profile = unpack_profile(&e, &name, &error);
        if (!profile) {
            mz_audit_iface(nullptr, name ? name : "unknown", "failed to unpack profile", &e, error);
            goto fail;
        }
        if (!verify_profile(profile)) {
            mz_audit_iface(profile, name, "Invalid named transition", &e, -EPROTO);
            // No entry holds the profile yet and nobody else has seen it, so it is freed directly
            // and not through its count.
            mz_free_profile(profile);
            error = -EPROTO;
            goto fail;
        }
        error = mz_calc_profile_hash(profile, e.version, start, e.pos - start);
        if (error) {
            mz_free_profile(profile);
            goto fail;
        }
        struct mz_load_ent *ent = mz_load_ent_alloc();
        if (!ent) {
            mz_free_profile(profile);
            error = -ENOMEM;
            goto fail;
        }
        // The entry takes over the profile's first reference; from here on mz_load_ent_free is
        // what releases it.
        ent->new_ = profile;
        list_add_tail(&ent->list, &entries);
    }
    list_splice_tail(&entries, lh);
    return 0;
fail:
    struct mz_load_ent *ent, *tmp;
    // The safe form reads the next entry beforehand, since the body frees the current one.
    list_for_each_entry_safe(ent, tmp, &entries, list) {
        list_del_init(&ent->list);
        mz_load_ent_free(ent);
    }
    return error;
}
