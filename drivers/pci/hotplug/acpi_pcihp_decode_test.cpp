// The firmware's hot-plug settings decoded from crafted _HPX and _HPP
// packages: well-formed records, values wider than their fields, and
// packages of the wrong shape, type or revision, which are refused whole.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include <acpi/acpixf.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/pci_hotplug.h>
#include "host_log.h"

namespace {

union acpi_object integer(u64 v)
{
    union acpi_object o{};
    o.integer.type = ACPI_TYPE_INTEGER;
    o.integer.value = v;
    return o;
}

union acpi_object string(const char *s)
{
    union acpi_object o{};
    o.string.type = ACPI_TYPE_STRING;
    o.string.length = (u32)strlen(s);
    o.string.pointer = (char *)s;
    return o;
}

// Packages keep their elements here; a test's objects live as long as it.
struct objects {
    std::vector<std::vector<union acpi_object>> store;
    union acpi_object package(std::vector<union acpi_object> elements)
    {
        store.push_back(std::move(elements));
        union acpi_object o{};
        o.package.type = ACPI_TYPE_PACKAGE;
        o.package.count = (u32)store.back().size();
        o.package.elements = store.back().data();
        return o;
    }
    // A record of integers.
    union acpi_object record(std::initializer_list<u64> values)
    {
        std::vector<union acpi_object> e;
        for (u64 v : values)
            e.push_back(integer(v));
        return package(e);
    }
    objects() { store.reserve(64); }    // elements never move
};

// The log's lines written during a decode.
struct log_watch {
    u64 seq = log_next_seq;
    std::string text() const { return host_log_since(seq); }
};

TEST(HotplugParams, HpxRecordsOfEachType)
{
    objects o;
    std::vector<u64> t2 = {2, 1};
    for (u64 i = 0; i < 16; i++)
        t2.push_back(0x11110000u + i);
    std::vector<union acpi_object> t2e;
    for (u64 v : t2)
        t2e.push_back(integer(v));
    union acpi_object hpx = o.package({
        o.record({0, 1, 0x110, 0x140, 1, 0}),       // cut to 8 bits
        o.record({1, 1, 3, 4, 0x12345}),
        o.package(t2e),
    });
    struct hotplug_params p;
    ASSERT_EQ(acpi_decode_hpx(&hpx, &p), 0);
    ASSERT_EQ(p.t0, &p.type0_data);
    EXPECT_EQ(p.t0->revision, 1u);
    EXPECT_EQ(p.t0->cache_line_size, 0x10);
    EXPECT_EQ(p.t0->latency_timer, 0x40);
    EXPECT_EQ(p.t0->enable_serr, 1);
    EXPECT_EQ(p.t0->enable_perr, 0);
    ASSERT_EQ(p.t1, &p.type1_data);
    EXPECT_EQ(p.t1->max_mem_read, 3);
    EXPECT_EQ(p.t1->avg_max_split, 4);
    EXPECT_EQ(p.t1->tot_max_split, 0x2345);
    ASSERT_EQ(p.t2, &p.type2_data);
    const struct hpp_type2 &r = *p.t2;
    const u32 want32[] = {r.unc_err_mask_and, r.unc_err_mask_or, r.unc_err_sever_and,
                          r.unc_err_sever_or, r.cor_err_mask_and, r.cor_err_mask_or,
                          r.adv_err_cap_and, r.adv_err_cap_or};
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(want32[i], 0x11110000u + i) << "field " << i;
    EXPECT_EQ(r.pci_exp_devctl_and, 0x0008);
    EXPECT_EQ(r.pci_exp_devctl_or, 0x0009);
    EXPECT_EQ(r.pci_exp_lnkctl_and, 0x000a);
    EXPECT_EQ(r.pci_exp_lnkctl_or, 0x000b);
    EXPECT_EQ(r.sec_unc_err_sever_and, 0x1111000cu);
    EXPECT_EQ(r.sec_unc_err_sever_or, 0x1111000du);
    EXPECT_EQ(r.sec_unc_err_mask_and, 0x1111000eu);
    EXPECT_EQ(r.sec_unc_err_mask_or, 0x1111000fu);
}

TEST(HotplugParams, LaterRecordOfATypeWinsAndEmptyHpxHoldsNone)
{
    objects o;
    union acpi_object hpx = o.package({o.record({0, 1, 8, 0x40, 0, 0}), o.record({0, 1, 16, 0x20, 1, 1})});
    struct hotplug_params p;
    ASSERT_EQ(acpi_decode_hpx(&hpx, &p), 0);
    ASSERT_NE(p.t0, nullptr);
    EXPECT_EQ(p.t0->cache_line_size, 16);
    EXPECT_EQ(p.t0->enable_perr, 1);
    EXPECT_EQ(p.t1, nullptr);
    EXPECT_EQ(p.t2, nullptr);
    union acpi_object empty = o.package({});
    ASSERT_EQ(acpi_decode_hpx(&empty, &p), 0);
    EXPECT_EQ(p.t0, nullptr);
}

TEST(HotplugParams, BadHpxPackagesAreRefused)
{
    objects o;
    const union acpi_object good = o.record({0, 1, 8, 0x40, 0, 0});
    std::vector<u64> t2_short = {2, 1};
    for (int i = 0; i < 15; i++)
        t2_short.push_back(0);
    std::vector<union acpi_object> t2e;
    for (u64 v : t2_short)
        t2e.push_back(integer(v));
    struct {
        const char *what;
        union acpi_object hpx;
        const char *log;        // a line the decode must log, or ""
    } cases[] = {
        {"not a package", integer(1), ""},
        {"a type-3 record after a good one", o.package({good, o.record({3, 1})}),
         "acpi_run_hpx: Type 3 record not supported"},
        {"type 0 revision 2", o.package({o.record({0, 2, 8, 0x40, 0, 0})}),
         "decode_type0_hpx_record: Type 0 Revision 2 record not supported"},
        {"type 1 revision 0", o.package({o.record({1, 0, 1, 2, 3})}),
         "decode_type1_hpx_record: Type 1 Revision 0 record not supported"},
        {"type 2 revision 3", o.package({good, o.record({2, 3})}),
         "decode_type2_hpx_record: Type 2 Revision 3 record not supported"},
        {"type 0 short", o.package({o.record({0, 1, 8, 0x40, 0})}), ""},
        {"type 0 long", o.package({o.record({0, 1, 8, 0x40, 0, 0, 0})}), ""},
        {"type 1 short", o.package({o.record({1, 1, 3, 4})}), ""},
        {"type 2 short", o.package({o.package(t2e)}), ""},
        {"type 0 with a string", o.package({o.package({integer(0), integer(1), integer(8),
                                                       string("x"), integer(0), integer(0)})}),
         ""},
        {"a record that is an integer", o.package({good, integer(0)}), ""},
        {"a record of one element", o.package({o.record({0})}), ""},
        {"an empty record", o.package({o.package({})}), ""},
        {"a string type", o.package({o.package({string("0"), integer(1)})}), ""},
        {"a string revision", o.package({o.package({integer(0), string("1"), integer(8),
                                                    integer(0x40), integer(0), integer(0)})}),
         ""},
        {"a type past 32 bits", o.package({o.record({0x100000000ull, 1})}), "record not supported"},
    };
    for (auto &c : cases) {
        log_watch w;
        struct hotplug_params p;
        EXPECT_EQ(acpi_decode_hpx(&c.hpx, &p), -EINVAL) << c.what;
        EXPECT_NE(w.text().find(c.log), std::string::npos) << c.what << ": " << w.text();
    }
    struct hotplug_params p;
    EXPECT_EQ(acpi_decode_hpx(nullptr, &p), -EINVAL);
}

TEST(HotplugParams, HppIsFourIntegers)
{
    objects o;
    union acpi_object hpp = o.record({0x108, 0x20, 1, 1});
    struct hotplug_params p;
    ASSERT_EQ(acpi_decode_hpp(&hpp, &p), 0);
    ASSERT_EQ(p.t0, &p.type0_data);
    EXPECT_EQ(p.t0->revision, 1u);
    EXPECT_EQ(p.t0->cache_line_size, 8);
    EXPECT_EQ(p.t0->latency_timer, 0x20);
    EXPECT_EQ(p.t0->enable_serr, 1);
    EXPECT_EQ(p.t0->enable_perr, 1);
    EXPECT_EQ(p.t1, nullptr);
    EXPECT_EQ(p.t2, nullptr);

    struct {
        const char *what;
        union acpi_object hpp;
    } bad[] = {
        {"three", o.record({8, 0x40, 0})},
        {"five", o.record({8, 0x40, 0, 0, 0})},
        {"a string", o.package({integer(8), integer(0x40), string("1"), integer(0)})},
        {"a nested package", o.package({integer(8), integer(0x40), integer(0), o.record({0})})},
        {"not a package", integer(8)},
    };
    for (auto &c : bad) {
        EXPECT_EQ(acpi_decode_hpp(&c.hpp, &p), -EINVAL) << c.what;
    }
    EXPECT_EQ(acpi_decode_hpp(nullptr, &p), -EINVAL);
}

}  // namespace
