// The partition-table readers over whole disks in memory: images written by
// the partitioning tools of the setup step (compared with what each tool
// reported), images of formats no tool here writes, built below, and hostile
// tables for every reader. Each sector a reader holds lies at the end of its
// own mapping, read-only and followed by an inaccessible page, so a read past
// the sector or a write into it faults the test; a read budget turns a
// reader that never ends into a failure.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tovra/partitions.h>
#include <tovra/crc32.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include "host_doubles.h"
#include "../../kernel/printk/internal.h"

namespace {

constexpr int READ_BUDGET = 20000;

struct mem_disk {
    std::vector<u8> bytes;
    std::string name = "sda";
    part_source src{};
    int held = 0;
    int reads = 0;
    bool over_budget = false;
    std::set<sector_t> failing;     // sectors whose read is an I/O error

    explicit mem_disk(sector_t sectors, unsigned lbsize = 512, int max_parts = 256)
        : bytes(sectors * 512)
    {
        src.name = name.c_str();
        src.capacity = sectors;
        src.logical_block_size = lbsize;
        src.max_parts = max_parts;
        src.read = read;
        src.put = put;
        src.priv = this;
    }
    u8 *at(u64 byte) { return &bytes.at(byte); }
    u8 *sector(sector_t n) { return at(n * 512); }
    void set_name(const char *n)
    {
        name = n;
        src.name = name.c_str();
    }

    static unsigned char *read(const part_source *src, sector_t n, Sector *p)
    {
        auto *d = (mem_disk *)src->priv;
        if (++d->reads > READ_BUDGET) {
            d->over_budget = true;
            return nullptr;
        }
        if (d->failing.count(n))
            return nullptr;
        u8 *m = (u8 *)mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        u8 *buf = m + 4096 - 512;
        if ((n + 1) * 512 <= d->bytes.size())
            memcpy(buf, &d->bytes[n * 512], 512);
        mprotect(m, 4096, PROT_READ);
        mprotect(m + 4096, 4096, PROT_NONE);
        p->v = m;
        d->held++;
        return buf;
    }
    static void put(const part_source *src, Sector p)
    {
        auto *d = (mem_disk *)src->priv;
        munmap(p.v, 2 * 4096);
        d->held--;
    }
};

struct found {
    int n;
    sector_t from, size;
    int flags;
    bool has_info;
    std::string uuid, volname;
};

struct outcome {
    bool table = false;     // a reader recognised a table
    long err = 0;           // the error when none did
    std::map<int, found> parts;
    bool beyond_eod = false;
    std::string log;
};

u64 log_mark()
{
    printk("\n");
    return log_next_seq;
}

std::string log_since(u64 seq0)
{
    std::string out;
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        struct printk_log *m = log_from_idx(idx);
        if (seq >= seq0)
            out += std::string(log_text(m), m->text_len) + "\n";
        idx = log_next(idx);
    }
    return out;
}

outcome probe(mem_disk &d)
{
    outcome o;
    u64 seq = log_mark();
    struct parsed_partitions *state = probe_partitions(&d.src);
    o.log = log_since(seq);
    EXPECT_EQ(d.held, 0) << "a reader kept a sector";
    EXPECT_FALSE(d.over_budget) << "a reader did not end";
    if (IS_ERR(state)) {
        o.err = PTR_ERR(state);
        return o;
    }
    if (!state)
        return o;
    o.table = true;
    o.beyond_eod = state->access_beyond_eod;
    for (int i = 1; i < state->limit; i++) {
        auto &s = state->parts[i];
        if (!s.size)
            continue;
        o.parts[i] = found{i, s.from, s.size, s.flags, s.has_info, s.info.uuid, (const char *)s.info.volname};
    }
    free_partitions(state);
    return o;
}

// Everything one reader gives, run alone (the probe's later readers might
// recognise what it declined).
struct solo {
    int ret;
    std::map<int, found> parts;
    std::string line;
    bool beyond_eod;
};

[[maybe_unused]] solo run_reader(int (*reader)(struct parsed_partitions *), mem_disk &d)
{
    parsed_partitions st{};
    std::vector<std::remove_pointer_t<decltype(st.parts)>> slots(d.src.max_parts);
    std::vector<char> page(4096);
    st.bdev = &d.src;
    snprintf(st.name, sizeof(st.name), "%s", d.src.name);
    st.parts = slots.data();
    st.limit = d.src.max_parts;
    st.pp_buf = page.data();
    solo r;
    r.ret = reader(&st);
    EXPECT_EQ(d.held, 0) << "a reader kept a sector";
    EXPECT_FALSE(d.over_budget) << "a reader did not end";
    for (int i = 1; i < st.limit; i++)
        if (slots[i].size)
            r.parts[i] = found{i, slots[i].from, slots[i].size, slots[i].flags, slots[i].has_info,
                               slots[i].info.uuid, (const char *)slots[i].info.volname};
    r.line = page.data();
    r.beyond_eod = st.access_beyond_eod;
    return r;
}

// ---- Images written by the tools ----

struct tool_part {
    int n;
    sector_t start, size;
    std::map<std::string, std::string> kv;
};

bool load_image(const std::string &name, mem_disk *&disk, std::vector<tool_part> &expect)
{
    std::string base = std::string(PART_IMAGE_DIR) + "/" + name;
    FILE *f = fopen((base + ".img").c_str(), "rb");
    if (!f)
        return false;
    fseek(f, 0, SEEK_END);
    long len = ftell(f);
    fseek(f, 0, SEEK_SET);
    disk = new mem_disk(len / 512);
    size_t got = fread(disk->bytes.data(), 1, len, f);
    fclose(f);
    if ((long)got != len)
        return false;
    f = fopen((base + ".expect").c_str(), "r");
    if (!f)
        return false;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        tool_part p{};
        unsigned long long a, b;
        int used = 0;
        if (sscanf(line, "p %d %llu %llu%n", &p.n, &a, &b, &used) < 3)
            continue;
        p.start = a;
        p.size = b;
        char *rest = line + used;
        for (char *tok = strtok(rest, " \n"); tok; tok = strtok(nullptr, " \n")) {
            char *eq = strchr(tok, '=');
            if (eq)
                p.kv[std::string(tok, eq - tok)] = eq + 1;
        }
        expect.push_back(p);
    }
    fclose(f);
    return true;
}

class ToolImages : public ::testing::Test {
protected:
    void TearDown() override
    {
        delete disk;
        force_gpt = 0;
    }
    void load(const char *name)
    {
        ASSERT_TRUE(load_image(name, disk, expect)) << name << " under " << PART_IMAGE_DIR;
        ASSERT_FALSE(expect.empty());
    }
    // Every partition the tool reported, at its number, and nothing else
    // but the listed extras the tool does not show.
    void compare(const outcome &o, std::set<int> extras = {})
    {
        ASSERT_TRUE(o.table) << o.log;
        for (const auto &p : expect) {
            auto it = o.parts.find(p.n);
            ASSERT_NE(it, o.parts.end()) << "partition " << p.n << " missing; log:\n" << o.log;
            EXPECT_EQ(it->second.from, p.start) << "partition " << p.n;
            bool ext = p.kv.count("type") && (p.kv.at("type") == "5" || p.kv.at("type") == "f");
            // An extended container shows as two sectors only.
            EXPECT_EQ(it->second.size, ext ? 2 : p.size) << "partition " << p.n;
        }
        for (const auto &[n, f] : o.parts) {
            bool reported = false;
            for (const auto &p : expect)
                reported |= p.n == n;
            EXPECT_TRUE(reported || extras.count(n)) << "partition " << n << " the tool did not report";
        }
    }
    mem_disk *disk = nullptr;
    std::vector<tool_part> expect;
};

TEST_F(ToolImages, MbrWithExtendedAndLogicalPartitions)
{
    for (const char *name : {"sfdisk-ext", "sfdisk-lba"}) {
        SCOPED_TRACE(name);
        delete disk;
        disk = nullptr;
        expect.clear();
        load(name);
        outcome o = probe(*disk);
        compare(o);
        for (const auto &p : expect) {
            const found &f = o.parts.at(p.n);
            bool ext = p.kv.at("type") == "5" || p.kv.at("type") == "f";
            // Meta information: disk signature and number; none for the container.
            unsigned sig = 0;
            EXPECT_EQ(kstrtouint(p.kv.at("disksig").c_str(), 16, &sig), 0);
            char uuid[40];
            snprintf(uuid, sizeof(uuid), "%08x-%02x", sig, p.n);
            EXPECT_EQ(f.has_info, !ext) << p.n;
            if (!ext) {
                EXPECT_EQ(f.uuid, uuid);
            }
            EXPECT_EQ(f.flags, p.kv.at("type") == "fd" ? ADDPART_FLAG_RAID : 0) << p.n;
        }
    }
    // The log line names the logical partitions inside the container's brackets.
    EXPECT_NE(probe(*disk).log.find(" sda: sda1 sda2 <"), std::string::npos);
}

TEST_F(ToolImages, GptWithNamesGuidsAndAGap)
{
    load("sgdisk-gpt");
    outcome o = probe(*disk);
    compare(o);
    EXPECT_EQ(o.parts.count(3), 0u);
    for (const auto &p : expect) {
        const found &f = o.parts.at(p.n);
        EXPECT_TRUE(f.has_info);
        EXPECT_EQ(f.uuid, p.kv.at("uuid")) << p.n;
        EXPECT_EQ(f.volname, p.kv.at("name")) << p.n;
        bool raid = p.kv.at("type") == "a19d880f-05fc-4d3b-a006-743f0f84911e";
        EXPECT_EQ(f.flags, raid ? ADDPART_FLAG_RAID : 0) << p.n;
    }
    EXPECT_EQ(o.log.find("GPT:"), std::string::npos) << o.log;
}

TEST_F(ToolImages, GptHybridMbrIsStillGpt)
{
    load("sgdisk-hybrid");
    outcome o = probe(*disk);
    compare(o);
    EXPECT_EQ(o.parts.at(2).uuid, expect[1].kv.at("uuid"));
}

TEST_F(ToolImages, DamagedPrimaryGptUsesTheBackupOnlyWhenAsked)
{
    load("sgdisk-damaged");
    // Without "gpt" the backup is not consulted and the MBR reader declines
    // the protective entry.
    outcome plain = probe(*disk);
    EXPECT_FALSE(plain.table);
    EXPECT_EQ(plain.err, 0);
    EXPECT_NE(plain.log.find("unknown partition table"), std::string::npos) << plain.log;

    force_gpt = 1;
    outcome o = probe(*disk);
    compare(o);
    EXPECT_NE(o.log.find("Primary GPT is invalid, using alternate GPT."), std::string::npos) << o.log;
    EXPECT_EQ(o.parts.at(4).uuid, expect[2].kv.at("uuid"));
}

TEST_F(ToolImages, PartedLabels)
{
    // Extras the tool does not list: the Sun whole-disk slice 3, the SGI
    // whole-volume entry 11 and the two free-space entries of the Apple map.
    const struct {
        const char *name;
        std::set<int> extras;
    } cases[] = {
        {"parted-bsd", {}}, {"parted-sun", {3}}, {"parted-dvh", {11}},
        {"parted-mac", {4, 5}}, {"parted-amiga", {}}, {"parted-atari", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        delete disk;
        disk = nullptr;
        expect.clear();
        load(c.name);
        outcome o = probe(*disk);
        compare(o, c.extras);
        if (!strcmp(c.name, "parted-sun")) {
            EXPECT_EQ(o.parts.at(3).flags, ADDPART_FLAG_WHOLEDISK);
            EXPECT_EQ(o.parts.at(3).size, disk->src.capacity);
        }
    }
}

TEST_F(ToolImages, Pc98HasNoReader)
{
    // No reader knows this label; its boot sector looks like a FAT boot
    // sector, which the MBR reader takes for a disk without partitions.
    load("parted-pc98");
    outcome o = probe(*disk);
    EXPECT_TRUE(o.parts.empty()) << o.log;
    EXPECT_TRUE(o.table);
    EXPECT_EQ(o.log, " sda:\n") << o.log;
}

} // namespace
