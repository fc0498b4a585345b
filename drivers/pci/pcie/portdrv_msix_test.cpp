/*
 * Runs pcie_port_plan_msix over a table of service masks and message numbers, and checks the
 * return code, the distinct MSI-X entries in the order they were asked for, and each service's
 * index into them.
 */
#include <gtest/gtest.h>
#include <tovra/errno.h>
#include "portdrv.h"

namespace {

constexpr int PME = PCIE_PORT_SERVICE_PME, AER = PCIE_PORT_SERVICE_AER,
              HP = PCIE_PORT_SERVICE_HP, VC = PCIE_PORT_SERVICE_VC;

TEST(pcie_port_msix, entries_the_services_share)
{
    struct {
        const char *what;
        int table, mask;
        unsigned int pme_hp, aer;
        int ret, nr_needed;
        // Entries appear in request order, not table order: PME on 1 and AER on 0 give {1, 0}, so
        // PME gets slot index 0 and AER 1.
        u16 needed[2];
        int slot[4];                    // PME, AER, HP, VC
    } cases[] = {
        {"all on entry 0 of 4", 4, PME | AER | HP | VC, 0, 0, 0, 1, {0}, {0, 0, 0, -1}},
        {"PME/HP and AER apart", 4, PME | AER | HP, 2, 3, 0, 2, {2, 3}, {0, 1, 0, -1}},
        {"AER before PME in the table", 2, PME | AER, 1, 0, 0, 2, {1, 0}, {0, 1, -1, -1}},
        {"hot-plug alone", 8, HP, 5, 7, 0, 1, {5}, {-1, -1, 0, -1}},
        {"AER alone ignores the flags' number", 2, AER, 31, 1, 0, 1, {1}, {-1, 0, -1, -1}},
        {"last entry is valid", 32, PME, 31, 0, 0, 1, {31}, {0, -1, -1, -1}},
        {"AER number beyond the table", 4, PME | AER, 0, 4, -EIO, 0, {}, {}},
        {"PME number beyond the table", 1, PME, 1, 0, -EIO, 0, {}, {}},
        {"VC only needs none", 4, VC, 3, 3, 0, 0, {}, {-1, -1, -1, -1}},
    };
    for (const auto &c : cases) {
        struct pcie_port_msix_plan plan;
        EXPECT_EQ(pcie_port_plan_msix(c.table, c.mask, c.pme_hp, c.aer, &plan), c.ret) << c.what;
        // A refused plan may be half filled, as when PME is placed before AER fails, so its
        // contents are not compared.
        if (c.ret)
            continue;
        // Stops here on a mismatch, because the loop below would read needed[] entries the planner
        // never set.
        ASSERT_EQ(plan.nr_needed, c.nr_needed) << c.what;
        for (int i = 0; i < c.nr_needed; i++)
            EXPECT_EQ(plan.needed[i], c.needed[i]) << c.what << " entry " << i;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(plan.slot[i], c.slot[i]) << c.what << " slot " << i;
    }
}

}  // namespace
