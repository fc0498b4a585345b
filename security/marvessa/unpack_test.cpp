// The profile module's automata and blob unpacker read user-space bytes:
// the builder's good blobs must unpack and match as described, its faulty
// ones and every truncation or mutation of the good ones must be refused
// (or unpack to automata that stay inside their tables), never crash.
#include <gtest/gtest.h>
#include "host_doubles.h"
#include <tovra/errno.h>
#include <tovra/marvessa.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace {

// Keeps the arguments of one call to the hash double below. The start pointer is stored without
// copying the bytes, so it may be followed only while the blob given to unpack() is still alive.
struct hash_call {
    u32 version;
    const char *start;
    size_t len;
};
// Both logs are emptied at the start of unpack(), so they describe the latest load only and must
// be checked before the next one.
std::vector<hash_call> hash_calls;
std::vector<std::string> iface_infos;

// Returns an empty vector when the file cannot be opened, which is why the callers assert on
// emptiness: a missing blob must not pass for one that was refused.
std::vector<char> read_blob(const char *name)
{
    std::string path = std::string(MARVESSA_BLOB_DIR) + "/" + name + ".bin";
    std::vector<char> data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

// Result of one load. The entries belong to the holder until release() frees them; ns stays null
// unless mz_unpack sets it, because unpack() starts from a zeroed value.
struct unpacked {
    int rc;
    const char *ns;
    std::vector<struct mz_load_ent *> ents;
};

unpacked unpack(std::vector<char> &data)
{
    unpacked u{};
    LIST_HEAD(lh);
    hash_calls.clear();
    iface_infos.clear();
    // The shortest prefix tried below is zero bytes long, and then data() of the empty vector may
    // be null.
    u.rc = mz_unpack(data.data(), data.size(), &lh, &u.ns);
    struct mz_load_ent *ent, *tmp;
    // The list head is a local variable, so every entry must be unlinked before returning. The
    // safe form of the loop is needed because list_del_init points the entry at itself, and
    // stepping on from it would never reach the head.
    list_for_each_entry_safe(ent, tmp, &lh, list) {
        list_del_init(&ent->list);
        u.ents.push_back(ent);
    }
    return u;
}

void release(unpacked &u)
{
    for (auto *ent : u.ents)
        mz_load_ent_free(ent);
    // Clearing the vector makes a second release() harmless, and the struct can be assigned a new
    // load without holding freed pointers.
    u.ents.clear();
}

// Reads the accept entry without a bounds check, so state must be below states_of(dfa). The low 14
// bits are the owner's half of the value and the next 14 the half for others.
u32 accept_of(struct mz_dfa *dfa, unsigned int state)
{
    return reinterpret_cast<u32 *>(dfa->tables[YYTD_ID_ACCEPT]->td_data)[state];
}

// The base table has one entry per state, so its length is the first state number that is out of
// range.
unsigned int states_of(struct mz_dfa *dfa)
{
    return dfa->tables[YYTD_ID_BASE]->td_lolen;
}

} // namespace

// Takes the place of the real hash: it notes what would be hashed and returns 0, so a load here
// never fails because of hashing.
extern "C" int mz_calc_profile_hash(struct mz_profile *, u32 version, void *start, size_t len)
{
    hash_calls.push_back({ version, static_cast<const char *>(start), len });
    return 0;
}

extern "C" void mz_audit_iface(struct mz_profile *, const char *, const char *info, struct mz_ext *,
                               int)
{
    // A std::string cannot be built from a null pointer. Storing an empty string instead still
    // leaves a trace of the call, so a test expecting no audit message notices it.
    iface_infos.push_back(info ? info : "");
}

TEST(marvessa_dfa, builder_sets_and_faulty_sets)
{
    struct dfa_case {
        const char *blob;
        int want;
    } cases[] = {
        { "dfa_good", 0 },
        // A total in the header that is not the set's size is not read.
        { "dfa_total_short", 0 },
        { "dfa_total_long", 0 },
        { "dfa_trailing4", -EPROTO },
        { "dfa_meta", -EPROTO },
        { "dfa_two_base", -EPROTO },
        { "dfa_count_wrap", -EPROTO },
        { "dfa_ec255", -EPROTO },
        { "dfa_def_oob", -EPROTO },
        { "dfa_next_oob", -EPROTO },
        { "dfa_base_oob", -EPROTO },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blob);
        auto data = read_blob(c.blob);
        ASSERT_FALSE(data.empty());
        // Without the caller asking for state verification the checks stay.
        struct mz_dfa *dfa = mz_dfa_unpack(data.data(), data.size(), MZ_DFA_FLAGS(false));
        if (c.want) {
            EXPECT_TRUE(IS_ERR(dfa));
            // EXPECT_TRUE does not end the test, so this line also runs when the set was wrongly
            // accepted. The conditional then compares 0 with the wanted error instead of reading
            // an error out of a valid pointer.
            EXPECT_EQ(c.want, IS_ERR(dfa) ? PTR_ERR(dfa) : 0);
            continue;
        }
        ASSERT_FALSE(IS_ERR(dfa));
        // The builder's "/a" rule: read for owner and other.
        unsigned int s = mz_dfa_match(dfa, DFA_START, "/a");
        // The expected value is 0x10004: bit 2 for the owner, and the same bit moved up by 14, to
        // bit 16, for others.
        EXPECT_EQ(0x4u | (0x4u << 14), accept_of(dfa, s));
        EXPECT_EQ(0u, accept_of(dfa, mz_dfa_match(dfa, DFA_START, "/ab")));
        EXPECT_EQ(0u, mz_dfa_match(dfa, DFA_START, "/b"));
        EXPECT_EQ(DFA_START, mz_dfa_match(dfa, DFA_START, ""));
        // The no-match state has no way out: even a path with a rule of its own stays at 0 when
        // started there.
        EXPECT_EQ(0u, mz_dfa_match(dfa, DFA_NOMATCH, "/a"));
        // With a length of 2 the walk stops after "/a" and ignores "/zzz"; the line after it
        // reaches the same state one character at a time.
        EXPECT_EQ(s, mz_dfa_match_len(dfa, DFA_START, "/a/zzz", 2));
        EXPECT_EQ(s, mz_dfa_next(dfa, mz_dfa_next(dfa, DFA_START, '/'), 'a'));
        mz_put_dfa(dfa);
    }
    // Each allocation failing in turn is an error, not a crash.
    auto data = read_blob("dfa_good");
    // Here n chooses which allocation fails. The loop ends at the first n that lets the unpack
    // succeed, which means the failure point has moved past the last allocation the call makes.
    for (int n = 0;; n++) {
        host_alloc_fail_countdown = n;
        struct mz_dfa *dfa = mz_dfa_unpack(data.data(), data.size(), MZ_DFA_FLAGS(true));
        // Turned off before the result is examined, so that the forced failure is confined to the
        // call under test.
        host_alloc_fail_countdown = -1;
        if (!IS_ERR(dfa)) {
            mz_put_dfa(dfa);
            break;
        }
        EXPECT_EQ(-ENOMEM, PTR_ERR(dfa));
    }
}

TEST(marvessa_unpack, builder_blobs)
{
    struct unpack_case {
        const char *blob;
        int want;
        size_t profiles;
        // Null means the namespace is not compared, not that it has to be null.
        const char *ns;
        const char *info;   // of the refusal
    } cases[] = {
        { "basic", 0, 1, nullptr, nullptr },
        { "two_ns", 0, 2, "ns1", nullptr },
        { "hat", 0, 2, nullptr, nullptr },
        { "xtable4", 0, 1, nullptr, nullptr },
        { "xtable_index3", 0, 1, nullptr, nullptr },
        { "xtable_ns_ok", 0, 1, nullptr, nullptr },
        { "rlim16", 0, 1, nullptr, nullptr },
        { "renamed", 0, 1, nullptr, nullptr },
        { "second_no_version", 0, 2, "ns1", nullptr },
        { "xmatch", 0, 1, nullptr, nullptr },
        { "xtable_index4", -EPROTO, 0, nullptr, "Invalid named transition" },
        { "xtable13", -EPROTO, 0, nullptr, "failed to unpack profile" },
        { "xtable_two_nuls", -EPROTO, 0, nullptr, "failed to unpack profile" },
        { "xtable_nul_before_end", -EPROTO, 0, nullptr, "failed to unpack profile" },
        { "xtable_blank", -EPROTO, 0, nullptr, "failed to unpack profile" },
        { "rlim17", -EPROTO, 0, nullptr, "failed to unpack profile" },
        { "no_version", -EPROTONOSUPPORT, 0, nullptr, "invalid profile format" },
        { "second_no_version_v4", -EPROTONOSUPPORT, 0, nullptr, "unsupported interface version" },
        { "second_malformed", -EPROTO, 0, nullptr, "failed to unpack profile" },
        { "xmatch_one_state", -EPROTO, 0, nullptr, "failed to unpack profile" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blob);
        auto data = read_blob(c.blob);
        ASSERT_FALSE(data.empty());
        unpacked u = unpack(data);
        EXPECT_EQ(c.want, u.rc);
        // A refused load must hand back no entries at all, even if some profiles came before the
        // bad one.
        EXPECT_EQ(c.profiles, u.ents.size());
        if (c.ns) {
            ASSERT_NE(nullptr, u.ns);
            EXPECT_STREQ(c.ns, u.ns);
        }
        if (c.info) {
            ASSERT_FALSE(iface_infos.empty());
            // Only the last message is compared, since it is the one that goes with the returned
            // error.
            EXPECT_EQ(c.info, iface_infos.back());
        } else {
            EXPECT_TRUE(iface_infos.empty());
            // Each profile's hash covers its "profile" structure, with the version.
            ASSERT_EQ(u.ents.size(), hash_calls.size());
            for (const auto &h : hash_calls) {
                EXPECT_EQ(5u, h.version);
                EXPECT_EQ(MZ_NAME, h.start[0]);
                // The string begins at offset 3, after the tag byte and the two bytes that follow
                // it. Together with the last check this pins both ends of the hashed range:
                // opening name tag and closing structure tag are included.
                EXPECT_STREQ("profile", h.start + 3);
                EXPECT_EQ(MZ_STRUCTEND, h.start[h.len - 1]);
            }
        }
        release(u);
    }
}

TEST(marvessa_unpack, profile_fields_and_file_rules)
{
    auto data = read_blob("hat");
    unpacked u = unpack(data);
    ASSERT_EQ(0, u.rc);
    ASSERT_EQ(2u, u.ents.size());
    EXPECT_STREQ("p", u.ents[0]->new_->base.hname);
    // The parent comes first in the list. The hat's full name joins parent and hat with "//",
    // while its plain name is the last part alone.
    EXPECT_STREQ("p//h", u.ents[1]->new_->base.hname);
    EXPECT_STREQ("h", u.ents[1]->new_->base.name);
    EXPECT_EQ(PFLAG_HAT, u.ents[1]->new_->flags & PFLAG_HAT);
    EXPECT_EQ(MARVESSA_COMPLAIN, u.ents[1]->new_->mode);
    EXPECT_EQ(MARVESSA_ENFORCE, u.ents[0]->new_->mode);
    EXPECT_EQ((u32)PATH_MEDIATE_DELETED, u.ents[0]->new_->path_flags);
    // Must come before u is assigned again, or the first load's entries would be lost.
    release(u);

    data = read_blob("basic");
    u = unpack(data);
    ASSERT_EQ(0, u.rc);
    struct mz_profile *p = u.ents[0]->new_;
    ASSERT_NE(nullptr, p->file.dfa);
    // The expected bits for one path. "/tmp/x/y" gets nothing although "/tmp/x" matches, because a
    // single star does not cross a slash.
    struct rule_case {
        const char *path;
        u32 owner;   // allow bits 0-6
        u32 other;   // bits 14-20
    } rules[] = {
        { "/etc/passwd", 0x4, 0 },
        { "/etc/passwdx", 0, 0 },
        { "/tmp/x", 0x6, 0x4 },
        { "/tmp/x/y", 0, 0 },
        { "/tmp/a/b/deep", 0x16, 0 },
        { "/tmp/deep", 0x6, 0x4 },   // only "/tmp/*"
        { "/usr/bin/ls", 0x5, 0 },
        { "/usr/bin/", 0x5, 0 },
    };
    for (const auto &r : rules) {
        SCOPED_TRACE(r.path);
        // The walk begins at the profile's own start state for file rules, not at DFA_START.
        u32 a = accept_of(p->file.dfa, mz_dfa_match(p->file.dfa, p->file.start, r.path));
        // For "/tmp/x" the low seven bits give 0x6, and shifting down by 14 gives 0x4. The masks
        // drop the rest of each half, which carries the exec index checked after the loop.
        EXPECT_EQ(r.owner, a & 0x7f);
        EXPECT_EQ(r.other, (a >> 14) & 0x7f);
    }
    u32 a = accept_of(p->file.dfa, mz_dfa_match(p->file.dfa, p->file.start, "/usr/bin/ls"));
    // 0x3fff keeps the owner's 14 bits, the field that mz_dfa_map_xindex decodes.
    EXPECT_EQ((u32)MZ_XT_UNSAFE, mz_dfa_map_xindex(a & 0x3fff));
    release(u);
}

// A copy that cannot be made fails the load with -ENOMEM, not as a
// malformed blob; once every allocation succeeds the copies are whole.
TEST(marvessa_unpack, allocation_failures_fail_the_load)
{
    auto data = read_blob("renamed");
    ASSERT_FALSE(data.empty());
    for (int n = 0;; n++) {
        SCOPED_TRACE(n);
        host_alloc_fail_countdown = n;
        unpacked u = unpack(data);
        host_alloc_fail_countdown = -1;
        if (u.rc) {
            EXPECT_EQ(-ENOMEM, u.rc);
            // Nothing may be left over from a failed load, so the loop can continue without a
            // release.
            EXPECT_TRUE(u.ents.empty());
            // Ends the test if the load still fails after a thousand tries, instead of looping
            // forever.
            ASSERT_LT(n, 1000);
            continue;
        }
        ASSERT_EQ(1u, u.ents.size());
        const struct mz_profile *p = u.ents[0]->new_;
        ASSERT_NE(nullptr, p->rename);
        EXPECT_STREQ("/bin/old", p->rename);
        ASSERT_NE(nullptr, p->attach);
        EXPECT_STREQ("/bin/new*", p->attach);
        ASSERT_EQ(4, p->file.trans.size);
        EXPECT_STREQ("t1", p->file.trans.table[1]);
        // Seven bytes are compared: ":ns", a zero byte, "t2" and the final zero. A C string
        // comparison would stop at the first zero and miss the name after the namespace.
        EXPECT_EQ(std::string(":ns\0t2", 7), std::string(p->file.trans.table[2], 7));
        release(u);
        break;
    }
}

// The index sits in bits 10 to 13. Values 1 to 3 have fixed meanings and higher ones select table
// entry index minus 4: 0x3c00 gives 15, so entry 11, and 0x1000 gives 4, so entry 0.
TEST(marvessa_unpack, exec_index_decoding)
{
    struct xi_case {
        u16 field;
        u32 want;
    } cases[] = {
        { 0x0000, 0 },
        { 0x0400, MZ_XT_UNCONFINED },
        { 0x0800, MZ_XT_NAME },
        { 0x0c00, MZ_XT_NAME | MZ_XT_CHILD },
        { 0x1000, MZ_XT_TABLE | 0 },
        { 0x3c00, MZ_XT_TABLE | 11 },
        { 0x1300, MZ_XT_TABLE | MZ_XT_UNSAFE | MZ_XT_INHERIT | 0 },
        { 0x0080, MZ_XT_UNCONFINED },
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, mz_dfa_map_xindex(c.field)) << std::hex << c.field;
}

// Every prefix of a good blob, and a few thousand mutations of each, is
// refused or unpacks to automata whose states stay inside their tables.
TEST(marvessa_unpack, truncated_and_mutated_blobs)
{
    const char *seeds[] = { "basic", "two_ns", "hat", "xtable4", "rlim16" };
    // A fixed seed makes each run try the same mutations. It must not be zero, because the shifts
    // and xors below would then yield zero forever.
    u32 rng = 0x2545f491;
    auto next = [&rng]() {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    };
    // These count the mutated blobs only; the prefixes are left out.
    int accepted = 0, refused = 0;
    for (const char *seed : seeds) {
        SCOPED_TRACE(seed);
        auto whole = read_blob(seed);
        ASSERT_FALSE(whole.empty());
        for (size_t len = 0; len < whole.size(); len++) {
            // A separate copy of just len bytes, so that a read past the end does not quietly find
            // the rest of the good blob.
            std::vector<char> cut(whole.begin(), whole.begin() + len);
            unpacked u = unpack(cut);
            // A cut between profiles keeps only the whole ones before it.
            if (u.rc == 0) {
                // A shortened "basic" may succeed only with no profile at all; the other seeds may
                // give at most two.
                EXPECT_LT(u.ents.size(), seed == std::string("basic") ? 1u : 3u);
            }
            release(u);
        }
        for (int i = 0; i < 800; i++) {
            std::vector<char> m = whole;
            int edits = 1 + next() % 4;
            for (int k = 0; k < edits; k++) {
                // Taken from the current size, as an earlier edit may have cut the blob. A cut
                // keeps at least one byte, so the remainder is never taken by zero.
                size_t at = next() % m.size();
                switch (next() % 4) {
                case 0: m[at] = (char)next(); break;
                case 1: m[at] ^= (char)(1u << (next() % 8)); break;
                case 2: m[at] = (char)0xff; break;
                default: m.resize(at + 1); break;
                }
            }
            unpacked u = unpack(m);
            if (u.rc) {
                refused++;
                EXPECT_TRUE(u.ents.empty());
                continue;
            }
            accepted++;
            for (auto *ent : u.ents) {
                struct mz_dfa *dfa = ent->new_->file.dfa;
                // A profile may come without file rules, and then there is no automaton to walk.
                if (!dfa)
                    continue;
                unsigned int n = states_of(dfa);
                ASSERT_LT(ent->new_->file.start, n);
                char str[16];
                for (int t = 0; t < 8; t++) {
                    for (auto &ch : str)
                        ch = (char)next();
                    // The random bytes may include zeros and have no terminator, so the length is
                    // passed explicitly.
                    unsigned int s = mz_dfa_match_len(dfa, ent->new_->file.start, str, sizeof(str));
                    ASSERT_LT(s, n);
                }
            }
            release(u);
        }
    }
    // The mutations reach both outcomes, so the checks are exercised.
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 0);
}
