// The probe over images that the partitioning tools of the setup step wrote,
// compared with what each tool reported about its image.
#include <gtest/gtest.h>
#include <stdio.h>
#include "part_test_disk.h"
#include <tovra/kstrtox.h>

namespace {
using namespace part_test;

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
