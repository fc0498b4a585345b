// The vendor update formats on fabricated files: Intel sanity checks
// (sizes, checksums, extended signature tables), signature matching and
// the choice of the newest patch per processor; AMD containers parsed into
// the patch cache with the refusals of malformed tables and sections, and
// no read past the end of the data.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/microcode_amd.h>
#include <x86/microcode_intel.h>
#include <x86/processor.h>

extern "C" {
struct ucode_cpu_info ucode_cpu_info[MAX_UCODE_CPUS];
}

namespace {

using bytes = std::vector<u8>;

void put32(bytes &b, size_t off, u32 v)
{
    if (b.size() < off + 4)
        b.resize(off + 4);
    memcpy(&b[off], &v, 4);
}

u32 get32(const bytes &b, size_t off)
{
    u32 v;
    memcpy(&v, &b[off], 4);
    return v;
}

u32 sum(const bytes &b, size_t from, size_t len)
{
    u32 s = 0;
    for (size_t i = from; i + 4 <= from + len; i += 4)
        s += get32(b, i);
    return s;
}

struct ext_sig {
    u32 sig, pf;
};

struct intel_patch {
    u32 sig = 0x673, pf = 1, rev = 2, date = 0x12172026;
    u32 datasize = 16;              // 0: the default 2000
    std::vector<ext_sig> ext;       // extended signatures (a table when not empty)
    bool ext_table = false;         // a table even without signatures
    int bad_checksum = 0;           // 1 header, 2 extended table, 3 one extended signature
};

// A patch with correct checksums unless asked otherwise.
bytes make(const intel_patch &p)
{
    u32 data = p.datasize ? p.datasize : 2000;
    bool has_ext = p.ext_table || !p.ext.empty();
    u32 ext_size = has_ext ? 20 + 12 * p.ext.size() : 0;
    u32 total = 48 + data + ext_size;
    bytes b(total, 0);
    put32(b, 0, 1);
    put32(b, 4, p.rev);
    put32(b, 8, p.date);
    put32(b, 12, p.sig);
    put32(b, 20, 1);
    put32(b, 24, p.pf);
    put32(b, 28, p.datasize);
    put32(b, 32, (p.datasize || has_ext) ? total : 0);
    for (u32 i = 0; i < data; i += 4)
        put32(b, 48 + i, 0x1000 + i * 7);
    put32(b, 16, -sum(b, 0, 48 + data) + (p.bad_checksum == 1));
    if (has_ext) {
        size_t e = 48 + data;
        put32(b, e, p.ext.size());
        u32 hdr_sum = p.sig + p.pf + get32(b, 16);
        for (size_t i = 0; i < p.ext.size(); i++) {
            size_t s = e + 20 + 12 * i;
            put32(b, s, p.ext[i].sig);
            put32(b, s + 4, p.ext[i].pf);
            put32(b, s + 8, hdr_sum - p.ext[i].sig - p.ext[i].pf + (p.bad_checksum == 3 && i == 0));
        }
        put32(b, e + 4, -sum(b, e, ext_size) + (p.bad_checksum == 2));
    }
    return b;
}

TEST(MicrocodeIntel, SanityCheckOfSizesChecksumsAndExtendedTables)
{
    EXPECT_EQ(microcode_sanity_check(make({ .datasize = 0 }).data(), 1), 0)
        << "sizes 0: a 2048-byte patch of 2000 data bytes";
    EXPECT_EQ(make({ .datasize = 0 }).size(), 2048u);
    EXPECT_EQ(microcode_sanity_check(make({ .ext_table = true }).data(), 1), 0)
        << "a 20-byte table without signatures";
    EXPECT_EQ(microcode_sanity_check(make({ .ext = { { 0x674, 2 }, { 0x6f6, 4 } } }).data(), 1), 0);

    struct {
        const char *what;
        bytes patch;
        int err;
    } cases[] = {
        { "header checksum", make({ .bad_checksum = 1 }), -EINVAL },
        { "table checksum", make({ .ext = { { 0x674, 2 } }, .bad_checksum = 2 }), -EINVAL },
        { "signature checksum", make({ .ext = { { 0x674, 2 } }, .bad_checksum = 3 }), -EINVAL },
    };
    for (auto &c : cases)
        EXPECT_EQ(microcode_sanity_check(c.patch.data(), 1), c.err) << c.what;

    // Header fields changed after the checksums were made.
    struct {
        const char *what;
        size_t off;
        u32 value;
        u32 grow;       // bytes appended (and totalsize raised by them)
        int err;
    } edits[] = {
        { "header version 2", 0, 2, 0, -EINVAL },
        { "loader version 0", 20, 0, 0, -EINVAL },
        { "data beyond the total", 28, 64, 0, -EINVAL },
        { "data size that wraps", 28, 0xfffffff0, 0, -EINVAL },
        { "21-byte table", 32, 48 + 16 + 21, 21, -EINVAL },
        { "table of 32 bytes for 2 signatures", 32, 48 + 16 + 32, 32, -EFAULT },
    };
    for (auto &e : edits) {
        bytes b = make({});
        b.resize(b.size() + e.grow, 0);
        put32(b, e.off, e.value);
        if (e.grow == 32)
            put32(b, 64, 2);    // count
        EXPECT_EQ(microcode_sanity_check(b.data(), 0), e.err) << e.what;
    }
    // A count whose size wraps 32 bits onto the table's size must not pass
    // (its signatures would be read far past the patch).
    bytes w = make({ .ext = { { 0x674, 2 } } });
    put32(w, 64, 0x40000001);
    EXPECT_EQ(microcode_sanity_check(w.data(), 0), -EFAULT);
}

TEST(MicrocodeIntel, MatchingBySignaturePlatformFlagsAndRevision)
{
    bytes p = make({ .sig = 0x673, .pf = 0x12, .rev = 5, .ext = { { 0x6f6, 0x80 } } });
    struct {
        u32 sig, pf;
        int rev;
        int match;
    } cases[] = {
        { 0x673, 0x02, 4, 1 }, { 0x673, 0x10, 4, 1 }, { 0x673, 0x01, 4, 0 }, { 0x673, 0, 4, 0 },
        { 0x674, 0x02, 4, 0 }, { 0x6f6, 0x80, 4, 1 }, { 0x6f6, 0x02, 4, 0 },
        { 0x673, 0x02, 5, 0 }, { 0x673, 0x02, 6, 0 },
    };
    for (auto &c : cases)
        EXPECT_EQ(get_matching_microcode(c.sig, c.pf, p.data(), c.rev), c.match)
            << std::hex << c.sig << " pf " << c.pf << " rev " << c.rev;
    bytes none = make({ .pf = 0 });
    EXPECT_EQ(get_matching_sig(0x673, 0, none.data()), 1) << "pf 0 serves only pf 0";
    EXPECT_EQ(get_matching_sig(0x673, 1, none.data()), 0);
}

TEST(MicrocodeIntel, ScanKeepsTheNewestPatchPerProcessorOfTheModel)
{
    bytes file;
    auto add = [&](const intel_patch &p) {
        bytes b = make(p);
        file.insert(file.end(), b.begin(), b.end());
    };
    add({ .sig = 0x673, .pf = 1, .rev = 3 });
    add({ .sig = 0x673, .pf = 1, .rev = 7 });   // same processors, newer
    add({ .sig = 0x673, .pf = 1, .rev = 5 });   // older than the kept one
    add({ .sig = 0x673, .pf = 2, .rev = 4 });   // other platform: kept too
    add({ .sig = 0x672, .pf = 1, .rev = 9 });   // other stepping of the model: kept
    add({ .sig = 0x681, .pf = 1, .rev = 9 });   // other model: left out
    struct microcode_intel *saved[MAX_UCODE_COUNT];
    unsigned int n = 0;
    ASSERT_EQ(get_matching_model_microcode(file.data(), file.size(), 0x673, saved, &n), UCODE_OK);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(saved[0]->hdr.rev, 7u);
    EXPECT_EQ(saved[1]->hdr.pf, 2u);
    EXPECT_EQ(saved[2]->hdr.sig, 0x672u);

    unsigned int none = 0;
    EXPECT_EQ(get_matching_model_microcode(file.data(), file.size(), 0x6a1, saved, &none), UCODE_NFOUND);

    // A malformed patch anywhere: nothing of the scan is kept.
    struct {
        const char *what;
        size_t cut_or_corrupt;
    } bad[] = { { "truncated inside a header", 20 }, { "truncated inside data", 100 } };
    for (auto &b : bad) {
        bytes f = file;
        f.resize(f.size() - b.cut_or_corrupt);
        unsigned int k = 0;
        EXPECT_EQ(get_matching_model_microcode(f.data(), f.size(), 0x673, saved, &k), UCODE_ERROR) << b.what;
        EXPECT_EQ(k, 0u) << b.what;
    }
    bytes f = file;
    f[48 + 16 + 10] ^= 1;   // checksum of the second patch
    unsigned int k = 0;
    EXPECT_EQ(get_matching_model_microcode(f.data(), f.size(), 0x673, saved, &k), UCODE_ERROR);
    EXPECT_EQ(k, 0u);
}

// ---- AMD containers ----

struct amd_patch {
    u16 equiv;
    u32 patch_id;
    u32 size = 64;
    u32 nb_dev = 0;
};

struct container {
    std::vector<std::pair<u32, u16>> table;     // installed_cpu, equiv id
    std::vector<amd_patch> patches;
    u32 first_section_type = 1;
    bool terminate_table = true;
};

bytes build(const container &c)
{
    bytes b;
    put32(b, 0, UCODE_MAGIC);
    put32(b, 4, 0);
    size_t n = c.table.size() + (c.terminate_table ? 1 : 0);
    put32(b, 8, 16 * n);
    b.resize(12 + 16 * n, 0);
    for (size_t i = 0; i < c.table.size(); i++) {
        put32(b, 12 + 16 * i, c.table[i].first);
        b[12 + 16 * i + 12] = c.table[i].second & 0xff;
        b[12 + 16 * i + 13] = c.table[i].second >> 8;
    }
    bool first = true;
    for (const amd_patch &p : c.patches) {
        size_t s = b.size();
        put32(b, s, first ? c.first_section_type : 1);
        put32(b, s + 4, p.size);
        b.resize(s + 8 + p.size, 0);
        put32(b, s + 8 + 4, p.patch_id);
        put32(b, s + 8 + 16, p.nb_dev);
        b[s + 8 + 24] = p.equiv & 0xff;
        b[s + 8 + 25] = p.equiv >> 8;
        first = false;
    }
    return b;
}

// A copy that ends right at an inaccessible page: any read past it faults.
class guarded {
public:
    explicit guarded(const bytes &b)
    {
        size_t page = sysconf(_SC_PAGESIZE);
        size_ = (b.size() + page - 1) / page * page + page;
        map_ = (u8 *)mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(map_ + size_ - page, page, PROT_NONE);
        data_ = map_ + size_ - page - b.size();
        memcpy(data_, b.data(), b.size());
        len_ = b.size();
    }
    ~guarded() { munmap(map_, size_); }
    const u8 *data() const { return data_; }
    size_t len() const { return len_; }

private:
    u8 *map_, *data_;
    size_t size_, len_;
};

std::vector<std::pair<u16, u32>> cached()
{
    std::vector<std::pair<u16, u32>> v;
    struct ucode_patch *p;
    list_for_each_entry(p, &pcache, plist)
        v.push_back({ p->equiv_cpu, p->patch_id });
    return v;
}

enum ucode_state load(const bytes &b, u8 family = 0x10)
{
    guarded g(b);
    return load_microcode_amd(family, g.data(), g.len());
}

struct MicrocodeAmd : ::testing::Test {
    void TearDown() override { cleanup(); }
};

constexpr u32 FAM10 = 0x100f22, FAM10B = 0x100f42, FAM15 = 0x600f12;

TEST_F(MicrocodeAmd, CacheKeepsTheHighestPatchPerEquivalenceId)
{
    container c { .table = { { FAM10, 0x1022 }, { FAM10B, 0x1041 }, { FAM15, 0x6012 } },
                  .patches = { { 0x1022, 0x010000c4 }, { 0x1041, 0x010000d9 },
                               { 0x1022, 0x010000c8 }, { 0x1022, 0x010000c5 },
                               { 0x6012, 0x0600063e } } };
    ASSERT_EQ(load(build(c)), UCODE_OK);
    using v = std::vector<std::pair<u16, u32>>;
    EXPECT_EQ(cached(), (v { { 0x1022, 0x010000c8 }, { 0x1041, 0x010000d9 } }))
        << "the newer in place of the older; other families left out";

    ucode_cpu_info[0].cpu_sig.sig = FAM10B;
    ASSERT_NE(find_patch(0), nullptr);
    EXPECT_EQ(find_patch(0)->patch_id, 0x010000d9u);
    ucode_cpu_info[0].cpu_sig.sig = 0x100f99;
    EXPECT_EQ(find_patch(0), nullptr);
    // The boot CPU's patch is copied for CPUs that come later.
    ucode_cpu_info[0].cpu_sig.sig = FAM10;
    ASSERT_EQ(load(build(c)), UCODE_OK);
    EXPECT_EQ(get32(bytes(amd_ucode_patch, amd_ucode_patch + 8), 4), 0x010000c8u);
    // A reload written by a task on another CPU still refreshes it.
    container newer { .table = { { FAM10, 0x1022 } }, .patches = { { 0x1022, 0x010000d0 } } };
    const int self = host_this_cpu;
    host_this_cpu = 1;
    const enum ucode_state st = load(build(newer));
    host_this_cpu = self;
    ASSERT_EQ(st, UCODE_OK);
    EXPECT_EQ(get32(bytes(amd_ucode_patch, amd_ucode_patch + 8), 4), 0x010000d0u);
}

TEST_F(MicrocodeAmd, SectionsThatAreSkipped)
{
    container c { .table = { { FAM10, 0x1022 } },
                  .patches = { { 0x1022, 0x01, 2049 },           // above the family's limit
                               { 0x1022, 0x02, 64, 0x1234 },     // chipset-specific
                               { 0x9999, 0x03 },                 // unknown equivalence id
                               { 0x1022, 0x04, 0 },              // empty
                               { 0x1022, 0x05, 2048 } } };
    ASSERT_EQ(load(build(c)), UCODE_OK);
    using v = std::vector<std::pair<u16, u32>>;
    EXPECT_EQ(cached(), (v { { 0x1022, 0x05 } }));
    // Family 0x14 takes at most 1824 bytes.
    cleanup();
    container d { .table = { { 0x500f10, 0x5010 } }, .patches = { { 0x5010, 0x07, 1825 } } };
    ASSERT_EQ(load(build(d), 0x14), UCODE_OK);
    EXPECT_TRUE(cached().empty());
}

TEST_F(MicrocodeAmd, MalformedContainersAreRefusedAndDropTheCache)
{
    container good { .table = { { FAM10, 0x1022 } }, .patches = { { 0x1022, 0x0a } } };
    struct {
        const char *what;
        bytes file;
    } cases[] = {
        { "first section not a patch", build({ .table = { { FAM10, 0x1022 } },
                                               .patches = { { 0x1022, 0x0b } },
                                               .first_section_type = 2 }) },
        { "empty table", [] { bytes b = build({}); put32(b, 8, 0); return b; }() },
        { "table of another type", [] { bytes b = build({ .table = { { FAM10, 1 } } }); put32(b, 4, 3); return b; }() },
        { "table past the end", [] { bytes b = build({ .table = { { FAM10, 1 } } }); put32(b, 8, 0x1000); return b; }() },
        { "only a header", bytes { 0x44, 0x4d, 0x41, 0x00, 0, 0 } },
    };
    for (auto &c : cases) {
        ASSERT_EQ(load(build(good)), UCODE_OK);
        ASSERT_EQ(cached().size(), 1u);
        EXPECT_EQ(load(c.file), UCODE_ERROR) << c.what;
        EXPECT_TRUE(cached().empty()) << c.what;
        EXPECT_EQ(equiv_cpu_table, nullptr) << c.what;
    }
}

TEST_F(MicrocodeAmd, SizesRunningPastTheDataEndTheWalkWithoutReadingBeyond)
{
    container c { .table = { { FAM10, 0x1022 }, { FAM10B, 0x1041 } },
                  .patches = { { 0x1022, 0x0a }, { 0x1041, 0x0b } } };
    bytes full = build(c);
    // The second section claims more than is left, or is cut inside its
    // header or patch header; and a table without its zero entry.
    for (size_t cut : { 1, 4, 7, 8, 20, 63 }) {
        bytes b(full.begin(), full.end() - cut);
        EXPECT_EQ(load(b), UCODE_OK) << cut;
        using v = std::vector<std::pair<u16, u32>>;
        EXPECT_EQ(cached(), (v { { 0x1022, 0x0a } })) << cut;
        cleanup();
    }
    bytes big = full;
    put32(big, 12 + 16 * 3 + 8 + 64 + 4, 0xfffffff0);
    EXPECT_EQ(load(big), UCODE_OK);
    container unterminated = c;
    unterminated.terminate_table = false;
    ucode_cpu_info[0].cpu_sig.sig = 0x100f99;
    EXPECT_EQ(load(build(unterminated)), UCODE_OK);
    EXPECT_EQ(find_patch(0), nullptr);
}

// ---- AMD early: the container that serves the processor ----

namespace early {

// Containers appended into one file.
bytes file(std::initializer_list<container> cs)
{
    bytes f;
    for (const container &c : cs) {
        bytes b = build(c);
        f.insert(f.end(), b.begin(), b.end());
    }
    return f;
}

struct found {
    ptrdiff_t at;       // offset of the container, -1 for none
    size_t size;
    u16 eq_id;
};

found find(const bytes &f, u32 sig)
{
    guarded g(f);
    struct ucode_container c = find_ucode_container(g.data(), g.len(), sig);
    return { c.data ? c.data - g.data() : -1, c.size, c.eq_id };
}

// The patches the early loader tries, in order, each taking (as if the
// processor accepted it).
std::vector<u32> tried(const bytes &f, u32 sig, u32 level)
{
    guarded g(f);
    struct ucode_container c = find_ucode_container(g.data(), g.len(), sig);
    std::vector<u32> ids;
    if (!c.data)
        return ids;
    size_t off = c.table_end;
    u32 size = 0;
    while (const struct microcode_amd *mc = next_early_patch(&c, &off, level, &size)) {
        ids.push_back(mc->hdr.patch_id);
        level = mc->hdr.patch_id;
    }
    return ids;
}

} // namespace early

TEST(MicrocodeAmdEarly, TheContainerThatListsTheProcessorAndItsLength)
{
    const container fam15 { .table = { { FAM15, 0x6012 } }, .patches = { { 0x6012, 0x0600063e } } };
    const container fam10 { .table = { { FAM10B, 0x1041 }, { FAM10, 0x1022 } },
                            .patches = { { 0x1022, 0x010000c4 }, { 0x1041, 0x010000d9 } } };
    const size_t len15 = build(fam15).size(), len10 = build(fam10).size();
    struct {
        const char *what;
        bytes file;
        u32 sig;
        early::found want;
    } cases[] = {
        { "the second of two", early::file({ fam15, fam10 }), FAM10, { (ptrdiff_t)len15, len10, 0x1022 } },
        { "the first of two", early::file({ fam10, fam15 }), FAM10B, { 0, len10, 0x1041 } },
        { "none lists it", early::file({ fam15, fam10 }), 0x100f99, { -1, 0, 0 } },
        { "not a container", bytes(64, 0x5a), FAM10, { -1, 0, 0 } },
        { "an empty table first", [&] { bytes b = early::file({ fam15, fam10 }); put32(b, 8, 0); return b; }(),
          FAM10, { -1, 0, 0 } },
        { "a table past the end", [&] { bytes b = build(fam10); put32(b, 8, 0x10000); return b; }(),
          FAM10, { -1, 0, 0 } },
        // The length stops at the first section that is no plausible patch.
        { "a patch above 4096 bytes", build({ .table = { { FAM10, 0x1022 } },
                                              .patches = { { 0x1022, 1 }, { 0x1022, 2, 4097 } } }),
          FAM10, { 0, 12 + 32 + 8 + 64, 0x1022 } },
        { "a section of another type", [&] { bytes b = build(fam10); put32(b, 12 + 48 + 8 + 64, 7); return b; }(),
          FAM10, { 0, 12 + 48 + 8 + 64, 0x1022 } },
        { "a size past the end", [&] { bytes b = build(fam10); put32(b, 12 + 48 + 8 + 64 + 4, 65); return b; }(),
          FAM10, { 0, 12 + 48 + 8 + 64, 0x1022 } },
        { "a section cut inside its header", [&] { bytes b = build(fam10); b.resize(b.size() - 64 - 4); return b; }(),
          FAM10, { 0, 12 + 48 + 8 + 64, 0x1022 } },
        // A skipped container's section running past the end ends the walk.
        { "a skipped section past the end", [&] { bytes b = early::file({ fam15, fam10 }); put32(b, 12 + 32 + 4, 0x7fffffff); return b; }(),
          FAM10, { -1, 0, 0 } },
    };
    for (auto &c : cases) {
        early::found got = early::find(c.file, c.sig);
        EXPECT_EQ(got.at, c.want.at) << c.what;
        EXPECT_EQ(got.size, c.want.size) << c.what;
        EXPECT_EQ(got.eq_id, c.want.eq_id) << c.what;
    }
}

TEST(MicrocodeAmdEarly, PatchesTriedAreTheProcessorsAboveTheLevelInFileOrder)
{
    const container fam10 { .table = { { FAM10, 0x1022 }, { FAM10B, 0x1041 } },
                            .patches = { { 0x1022, 0x010000c4 }, { 0x1041, 0x010000d9 },
                                         { 0x1022, 0x010000c2 }, { 0x1022, 0x010000c8 },
                                         { 0x1022, 0x010000c6 }, { 0x1022, 0x010000cf, 16 } } };
    const bytes f = early::file({ fam10 });
    using v = std::vector<u32>;
    EXPECT_EQ(early::tried(f, FAM10, 0), (v { 0x010000c4, 0x010000c8 }))
        << "each one above the level the last applied left; a patch too short for its header skipped";
    EXPECT_EQ(early::tried(f, FAM10, 0x010000c5), (v { 0x010000c8 }));
    EXPECT_EQ(early::tried(f, FAM10, 0x010000c8), v {});
    EXPECT_EQ(early::tried(f, FAM10B, 0), (v { 0x010000d9 }));
}

} // namespace
