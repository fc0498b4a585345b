#pragma once
// Disks in memory for the partition readers' host tests. Each sector a
// reader holds lies at the end of its own mapping, read-only and followed by
// an inaccessible page, so a read past the sector or a write into it faults
// the test; a read budget turns a reader that never ends into a failure.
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
#include <tovra/printk.h>
#include <tovra/string.h>
#include "host_doubles.h"
#include "../../kernel/printk/internal.h"

namespace part_test {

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

inline u64 log_mark()
{
    printk("\n");
    return log_next_seq;
}

inline std::string log_since(u64 seq0)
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

inline outcome probe(mem_disk &d)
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

inline solo run_reader(int (*reader)(struct parsed_partitions *), mem_disk &d)
{
    parsed_partitions st{};
    // One slot more than the limit: a reader must leave it untouched.
    std::vector<std::remove_pointer_t<decltype(st.parts)>> slots(d.src.max_parts + 1);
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
    const auto &canary = slots[d.src.max_parts];
    EXPECT_TRUE(!canary.from && !canary.size && !canary.flags && !canary.has_info)
        << "a reader wrote the slot at the limit";
    r.line = page.data();
    r.beyond_eod = st.access_beyond_eod;
    return r;
}

// Fields in a stated byte order.
inline void le16(u8 *p, u16 v) { p[0] = (u8)v; p[1] = (u8)(v >> 8); }
inline void le32(u8 *p, u32 v) { for (int i = 0; i < 4; i++) p[i] = (u8)(v >> 8 * i); }
inline void le64(u8 *p, u64 v) { for (int i = 0; i < 8; i++) p[i] = (u8)(v >> 8 * i); }
inline void be16(u8 *p, u16 v) { p[0] = (u8)(v >> 8); p[1] = (u8)v; }
inline void be32(u8 *p, u32 v) { for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (24 - 8 * i)); }
inline void be64(u8 *p, u64 v) { for (int i = 0; i < 8; i++) p[i] = (u8)(v >> (56 - 8 * i)); }

// One MBR-style entry (16 bytes at 0x1be of the sector) and the signature.
inline void mbr_entry(u8 *sector, int i, u8 boot, u8 type, u32 start, u32 size)
{
    u8 *e = sector + 0x1be + 16 * i;
    e[0] = boot;
    e[4] = type;
    le32(e + 8, start);
    le32(e + 12, size);
    sector[510] = 0x55;
    sector[511] = 0xaa;
}

inline bool has(const std::string &log, const std::string &s) { return log.find(s) != std::string::npos; }

} // namespace part_test
