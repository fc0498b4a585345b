// ACL rows: the attribute encoding's checks on malformed values, the order
// rules, mode equivalence, creation and chmod masking, and the evaluation
// table for owner, named users, groups, the mask and other.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include <array>
#include <tovra/errno.h>
#include <tovra/posix_acl_entry.h>

namespace {

using row = std::vector<posix_acl_entry>;

// Builds one in-memory entry for the rows below. The id defaults to ACL_UNDEFINED_ID, so entries
// that name nobody leave it out. Only e_uid is written, for group entries too: the group rows work
// because e_uid and e_gid share storage, so E(ACL_GROUP, R, 2000) matches a caller whose list
// holds group 2000.
posix_acl_entry E(int tag, unsigned perm, unsigned id = ACL_UNDEFINED_ID)
{
    posix_acl_entry e = {};
    e.e_tag = (short)tag;
    e.e_perm = (unsigned short)perm;
    e.e_uid = KUIDT_INIT(id);
    return e;
}

// Rows mix these names with plain digits: R | W is 6, R | X is 5, and 7 is all three.
constexpr unsigned R = ACL_READ, W = ACL_WRITE, X = ACL_EXECUTE;

// An encoded value: version, then (tag, perm, id) triples; extra bytes
// appended raw.
std::vector<uint8_t> blob(uint32_t version, std::vector<std::array<uint32_t, 3>> es,
                          size_t extra = 0)
{
    // The size is the header, eight bytes an entry and the tail, all preset to 0xAB so that a tail
    // is never zero. One entry with extra = 7 gives 4 + 8 + 7 = 19 bytes. A tail that is a
    // multiple of eight looks like further entries with filler fields, which is enough for
    // counting.
    std::vector<uint8_t> v(4 + 8 * es.size() + extra, 0xAB);
    __builtin_memcpy(v.data(), &version, 4);
    for (size_t i = 0; i < es.size(); i++) {
        // Tag and permission take two bytes each and the id four. Entry 1 therefore has its fields
        // at bytes 12, 14 and 16.
        uint16_t tag = (uint16_t)es[i][0], perm = (uint16_t)es[i][1];
        __builtin_memcpy(&v[4 + 8 * i], &tag, 2);
        __builtin_memcpy(&v[6 + 8 * i], &perm, 2);
        __builtin_memcpy(&v[8 + 8 * i], &es[i][2], 4);
    }
    return v;
}

// xattr_count turns a byte length into an entry count or a negative errno. Twelve bytes give (12 -
// 4) / 8 = 1; four bytes give 0, which is a valid answer and no error. The version is judged
// before the remainder, so seven bytes of version 1 give -EOPNOTSUPP, while a value too short to
// hold a version gives -EINVAL.
TEST(PosixAclXattr, HeaderAndSizeChecks)
{
    struct {
        const char *what;
        std::vector<uint8_t> v;
        int want;
    } cases[] = {
        { "empty", {}, -EINVAL },
        { "three bytes", { 2, 0, 0 }, -EINVAL },
        { "version 1", blob(1, { { ACL_USER_OBJ, R, 0 } }), -EOPNOTSUPP },
        { "version 3", blob(3, {}), -EOPNOTSUPP },
        { "header only", blob(2, {}), 0 },
        { "one entry", blob(2, { { ACL_USER_OBJ, R, 0 } }), 1 },
        { "one entry and a byte", blob(2, { { ACL_USER_OBJ, R, 0 } }, 1), -EINVAL },
        { "one entry short of a byte", blob(2, { { ACL_USER_OBJ, R, 0 } }, 7), -EINVAL },
        { "a bad version beats a ragged size", blob(1, {}, 3), -EOPNOTSUPP },
    };
    for (auto &c : cases)
        EXPECT_EQ(acl_entries::xattr_count(c.v.data(), c.v.size()), c.want) << c.what;
    // The largest value a caller can pass: 8191 entries.
    std::vector<uint8_t> big = blob(2, {}, 65528);
    // 65528 / 8 is 8191, and one entry more would make 65540 bytes, past 64 KiB. The entries are
    // all filler, so this also shows that counting does not look at tags.
    EXPECT_EQ(acl_entries::xattr_count(big.data(), big.size()), 8191);
}

// Counting and decoding are separate calls: the first checks header and size, and its result is
// the number of entries the second fills in. Ids on entries that name nobody, such as 7 on the
// owning group, do not make decoding fail.
TEST(PosixAclXattr, DecodeKeepsFieldsAndRefusesUnknownTags)
{
    auto v = blob(2, { { ACL_USER_OBJ, R | W, 0xFFFFFFFF }, { ACL_USER, R, 1000 },
                       { ACL_GROUP_OBJ, 0, 7 }, { ACL_GROUP, X, 2000 }, { ACL_MASK, 7, 0 },
                       { ACL_OTHER, 0, 0 } });
    // Entries at an odd address: the decoder must not rely on alignment.
    std::vector<uint8_t> shifted(v.size() + 1);
    __builtin_memcpy(shifted.data() + 1, v.data(), v.size());
    // The length is that of v, not of shifted. Passing 53 instead of 52 bytes would leave a
    // remainder of one and fail the count.
    int n = acl_entries::xattr_count(shifted.data() + 1, v.size());
    ASSERT_EQ(n, 6);
    posix_acl_entry e[6];
    ASSERT_EQ(acl_entries::xattr_decode(shifted.data() + 1, e, 6), 0);
    EXPECT_EQ(e[1].e_tag, ACL_USER);
    EXPECT_EQ(e[1].e_perm, R);
    EXPECT_EQ(__kuid_val(e[1].e_uid), 1000u);
    EXPECT_EQ(__kgid_val(e[3].e_gid), 2000u);
    EXPECT_EQ(e[4].e_perm, 7u);

    // The bad tag stands between two known ones, so a decoder that looked only at the first or
    // last entry would pass it. 0x03 joins the bits of two known tags and must not count as
    // either.
    for (uint32_t tag : { 0u, 0x03u, 0x40u, 0x8000u, 0xFFFFu }) {
        auto bad = blob(2, { { ACL_USER_OBJ, R, 0 }, { tag, R, 0 }, { ACL_OTHER, R, 0 } });
        posix_acl_entry out[3];
        EXPECT_EQ(acl_entries::xattr_decode(bad.data(), out, 3), -EINVAL) << "tag " << tag;
    }
}

// The accepted order is owner, named users, owning group, named groups, mask, other. The mask is
// optional until a named entry appears, and then required. Named ids need not be sorted: user 9
// before user 3 passes. Each failing row departs from a valid list in one respect, so a failure
// points at one rule.
TEST(PosixAcl, OrderRules)
{
    const unsigned BAD = ACL_UNDEFINED_ID;
    struct {
        const char *what;
        row r;
        int want;
    } cases[] = {
        { "minimal", { E(ACL_USER_OBJ, 6), E(ACL_GROUP_OBJ, 4), E(ACL_OTHER, 4) }, 0 },
        { "named with mask",
          { E(ACL_USER_OBJ, 7), E(ACL_USER, 5, 9), E(ACL_USER, 1, 3), E(ACL_GROUP_OBJ, 4),
            E(ACL_GROUP, 4, 8), E(ACL_MASK, 7), E(ACL_OTHER, 0) }, 0 },
        { "mask without named entries",
          { E(ACL_USER_OBJ, 7), E(ACL_GROUP_OBJ, 4), E(ACL_MASK, 7), E(ACL_OTHER, 0) }, 0 },
        { "empty", {}, -EINVAL },
        { "named user without mask",
          { E(ACL_USER_OBJ, 7), E(ACL_USER, 5, 9), E(ACL_GROUP_OBJ, 4), E(ACL_OTHER, 0) }, -EINVAL },
        { "named group without mask",
          { E(ACL_USER_OBJ, 7), E(ACL_GROUP_OBJ, 4), E(ACL_GROUP, 4, 8), E(ACL_OTHER, 0) }, -EINVAL },
        { "no owner", { E(ACL_GROUP_OBJ, 4), E(ACL_OTHER, 4) }, -EINVAL },
        { "no group", { E(ACL_USER_OBJ, 4), E(ACL_OTHER, 4) }, -EINVAL },
        { "no other", { E(ACL_USER_OBJ, 4), E(ACL_GROUP_OBJ, 4) }, -EINVAL },
        { "other twice",
          { E(ACL_USER_OBJ, 4), E(ACL_GROUP_OBJ, 4), E(ACL_OTHER, 4), E(ACL_OTHER, 4) }, -EINVAL },
        { "entry after other",
          { E(ACL_USER_OBJ, 4), E(ACL_GROUP_OBJ, 4), E(ACL_OTHER, 4), E(ACL_USER, 4, 1) }, -EINVAL },
        { "named user after group",
          { E(ACL_USER_OBJ, 7), E(ACL_GROUP_OBJ, 4), E(ACL_USER, 4, 1), E(ACL_MASK, 7),
            E(ACL_OTHER, 0) }, -EINVAL },
        { "mask before group",
          { E(ACL_USER_OBJ, 7), E(ACL_MASK, 7), E(ACL_GROUP_OBJ, 4), E(ACL_OTHER, 0) }, -EINVAL },
        { "invalid named user",
          { E(ACL_USER_OBJ, 7), E(ACL_USER, 4, BAD), E(ACL_GROUP_OBJ, 4), E(ACL_MASK, 7),
            E(ACL_OTHER, 0) }, -EINVAL },
        { "invalid named group",
          { E(ACL_USER_OBJ, 7), E(ACL_GROUP_OBJ, 4), E(ACL_GROUP, 4, BAD), E(ACL_MASK, 7),
            E(ACL_OTHER, 0) }, -EINVAL },
        { "permission bit 8", { E(ACL_USER_OBJ, 8), E(ACL_GROUP_OBJ, 4), E(ACL_OTHER, 4) }, -EINVAL },
        { "unknown tag", { E(ACL_USER_OBJ, 4), E(0x40, 4), E(ACL_GROUP_OBJ, 4), E(ACL_OTHER, 4) },
          -EINVAL },
    };
    for (auto &c : cases)
        EXPECT_EQ(acl_entries::valid(c.r.data(), (unsigned)c.r.size()), c.want) << c.what;
}

// equiv_mode returns 0 when the nine mode bits say all the list says, 1 when a mask or a named
// entry says more, and -EINVAL for an unknown tag. The mode pointer may be null when only that
// answer is wanted.
TEST(PosixAcl, EquivalentMode)
{
    row plain = { E(ACL_USER_OBJ, R | W), E(ACL_GROUP_OBJ, R), E(ACL_OTHER, R) };
    // All nine permission bits start set, so a result of 0644 shows that they are replaced and not
    // merely added to.
    umode_t mode = S_IFREG | S_ISUID | 0777;
    EXPECT_EQ(acl_entries::equiv_mode(plain.data(), 3, &mode), 0);
    EXPECT_EQ(mode, S_IFREG | S_ISUID | 0644) << "type and special bits kept";

    row masked = { E(ACL_USER_OBJ, 7), E(ACL_GROUP_OBJ, 7), E(ACL_MASK, R), E(ACL_OTHER, 0) };
    // The group entry is 7 and the mask 4, so 0740 rather than 0770 proves which of the two was
    // used.
    mode = 0;
    EXPECT_EQ(acl_entries::equiv_mode(masked.data(), 4, &mode), 1);
    EXPECT_EQ(mode, 0740) << "the mask stands for the group bits";

    row named = { E(ACL_USER_OBJ, 7), E(ACL_USER, 7, 5), E(ACL_GROUP_OBJ, 5), E(ACL_MASK, 7),
                  E(ACL_OTHER, 1) };
    EXPECT_EQ(acl_entries::equiv_mode(named.data(), 5, nullptr), 1);
    row unknown = { E(ACL_USER_OBJ, 7), E(0x40, 7) };
    EXPECT_EQ(acl_entries::equiv_mode(unknown.data(), 2, nullptr), -EINVAL);
}

// create_masq narrows in both directions at once: the entries lose what the requested mode lacks,
// and the mode loses what the entries lack. The list is changed in place, so each case needs a row
// of its own.
TEST(PosixAcl, CreationMasking)
{
    // user::rwx group::r-x other::--- with 0666: 0640 and equivalent.
    row def = { E(ACL_USER_OBJ, 7), E(ACL_GROUP_OBJ, 5), E(ACL_OTHER, 0) };
    // Owner 7 & 6 is 6, group 5 & 6 is 4, and other 0 & 6 is 0. The same numbers land in the
    // entries and in the mode.
    umode_t mode = S_IFREG | 0666;
    EXPECT_EQ(acl_entries::create_masq(def.data(), 3, &mode), 0);
    EXPECT_EQ(mode, S_IFREG | 0640);
    EXPECT_EQ(def[0].e_perm, R | W);
    EXPECT_EQ(def[1].e_perm, R);

    // With a mask the mask, not the owning group, meets the group bits.
    row named = { E(ACL_USER_OBJ, 7), E(ACL_USER, 7, 5), E(ACL_GROUP_OBJ, 5), E(ACL_MASK, 7),
                  E(ACL_OTHER, 5) };
    // The mask becomes 7 & 5 = 5 and other becomes 5 & 0 = 0, so the mode stays 0750. The result
    // is 1 because the named entry cannot be told in mode bits.
    mode = S_IFDIR | 0750;
    EXPECT_EQ(acl_entries::create_masq(named.data(), 5, &mode), 1);
    EXPECT_EQ(mode, S_IFDIR | 0750);
    EXPECT_EQ(named[3].e_perm, R | X);
    EXPECT_EQ(named[2].e_perm, R | X) << "group entry untouched";
    EXPECT_EQ(named[1].e_perm, 7u) << "named entry untouched";
    EXPECT_EQ(named[4].e_perm, 0u);

    // With neither a mask nor an owning group the group bits have nothing to meet, which is an
    // error. An empty list fails in the same way.
    row no_group = { E(ACL_USER_OBJ, 7), E(ACL_OTHER, 0) };
    mode = 0666;
    EXPECT_EQ(acl_entries::create_masq(no_group.data(), 2, &mode), -EIO);
    EXPECT_EQ(acl_entries::create_masq(nullptr, 0, &mode), -EIO);
}

// chmod_masq sets the entries from the mode instead of intersecting them: the mask rises from 4 to
// 6 here. Mode 0461 has a different digit for each class, so swapped classes would show, and its
// file type bits must not leak into an entry.
TEST(PosixAcl, ChmodMasking)
{
    row named = { E(ACL_USER_OBJ, 7), E(ACL_USER, 7, 5), E(ACL_GROUP_OBJ, 5), E(ACL_MASK, 4),
                  E(ACL_OTHER, 5) };
    EXPECT_EQ(acl_entries::chmod_masq(named.data(), 5, S_IFREG | 0461), 0);
    EXPECT_EQ(named[0].e_perm, R);
    EXPECT_EQ(named[1].e_perm, 7u);
    EXPECT_EQ(named[2].e_perm, R | X) << "with a mask the group entry stays";
    EXPECT_EQ(named[3].e_perm, R | W);
    EXPECT_EQ(named[4].e_perm, X);
    row plain = { E(ACL_USER_OBJ, 7), E(ACL_GROUP_OBJ, 5), E(ACL_OTHER, 5) };
    EXPECT_EQ(acl_entries::chmod_masq(plain.data(), 3, 0604), 0);
    EXPECT_EQ(plain[1].e_perm, 0u);
    row broken = { E(ACL_USER_OBJ, 7), E(ACL_OTHER, 5) };
    EXPECT_EQ(acl_entries::chmod_masq(broken.data(), 2, 0604), -EIO);
}

// The identity being tested: a user id and the full list of its groups. The owning group counts
// only if it is listed here.
struct caller {
    unsigned uid;
    std::vector<unsigned> groups;
};

// Membership callback handed to acl_entries::grants. The untyped argument is the caller whose
// address ask() stores in the requester, so it must point to a live caller.
bool in_groups(kgid_t gid, void *arg)
{
    for (unsigned g : ((caller *)arg)->groups)
        if (g == __kgid_val(gid))
            return true;
    return false;
}

// Evaluates one request. The file belongs to user 0 and group 0 unless told otherwise, so uid 0 in
// the table below means the owner, and group 0 the owning group. The caller is taken by value, and
// its address is used only while the call runs.
int ask(const row &r, caller c, int want, unsigned owner = 0, unsigned group = 0)
{
    acl_entries::requester who = { KUIDT_INIT(c.uid), KUIDT_INIT(owner), KGIDT_INIT(group),
                                   in_groups, &c };
    return acl_entries::grants(r.data(), (unsigned)r.size(), who, want);
}

TEST(PosixAcl, Evaluation)
{
    // The mask is 6. User 1002 has only execute, and 1 & 6 leaves nothing, yet its entry still
    // decides, so even reading fails although other allows it. Groups differ: 2000 lacks write,
    // but 2001 with 6 & 6 = 6 grants it. Once a group matched, other is out of reach, hence no
    // execute.
    row r = { E(ACL_USER_OBJ, R | W), E(ACL_USER, 7, 1000), E(ACL_USER, X, 1002),
              E(ACL_GROUP_OBJ, R), E(ACL_GROUP, R, 2000), E(ACL_GROUP, R | W, 2001),
              E(ACL_MASK, R | W), E(ACL_OTHER, R | X) };
    struct {
        const char *what;
        caller c;
        int want, result;
    } cases[] = {
        { "owner reads", { 0, {} }, R, 0 },
        { "owner cannot execute", { 0, {} }, X, -EACCES },
        { "owner's own entry even in a group", { 0, { 2001 } }, X, -EACCES },
        { "named user: read", { 1000, {} }, R, 0 },
        { "named user: write", { 1000, {} }, R | W, 0 },
        { "named rwx cut by the mask", { 1000, {} }, X, -EACCES },
        { "named x, mask without x", { 1002, {} }, X, -EACCES },
        { "named entry wins over other", { 1002, {} }, R, -EACCES },
        { "owning group reads", { 5, { 0 } }, R, 0 },
        { "owning group cannot write", { 5, { 0 } }, W, -EACCES },
        { "write through the second named group", { 5, { 2000, 2001 } }, W, 0 },
        { "no execute for a group member, though other has it", { 5, { 2000, 2001 } }, X,
          -EACCES },
        { "stranger: other", { 5, {} }, R | X, 0 },
        { "stranger cannot write", { 5, {} }, W, -EACCES },
        { "only rwx of want count", { 5, {} }, R | 0x10 | 0x20, 0 },
    };
    for (auto &c : cases)
        EXPECT_EQ(ask(r, c.c, c.want), c.result) << c.what;

    row no_mask = { E(ACL_USER_OBJ, 0), E(ACL_GROUP_OBJ, R | W), E(ACL_OTHER, 0) };
    EXPECT_EQ(ask(no_mask, { 5, { 0 } }, W), 0) << "without a mask the entry decides";
    row no_other = { E(ACL_USER_OBJ, 0), E(ACL_GROUP_OBJ, R) };
    EXPECT_EQ(ask(no_other, { 5, {} }, R), -EIO);
    // Other would grant everything, yet the walk meets the unknown tag first and stops with an
    // error instead of skipping it.
    row unknown = { E(ACL_USER_OBJ, 0), E(0x40, 7), E(ACL_OTHER, 7) };
    EXPECT_EQ(ask(unknown, { 5, {} }, R), -EIO);
}

} // namespace
