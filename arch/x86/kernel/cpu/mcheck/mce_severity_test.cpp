#include <gtest/gtest.h>
#include <cstring>

#include <host_doubles.h>
#include <tovra/string.h>

#include "mce_internal.h"

// What the grading reads besides the record.
extern "C" {
struct mca_config mca_cfg;
int panic_on_oops;
}

namespace {

constexpr u64 VAL = MCI_STATUS_VAL, OVER = MCI_STATUS_OVER, UC = MCI_STATUS_UC,
              EN = MCI_STATUS_EN, MISCV = MCI_STATUS_MISCV, ADDRV = MCI_STATUS_ADDRV,
              PCC = MCI_STATUS_PCC, S = MCI_STATUS_S, AR = MCI_STATUS_AR;
constexpr u64 RIPV = MCG_STATUS_RIPV, EIPV = MCG_STATUS_EIPV, MCIP = MCG_STATUS_MCIP;
constexpr u8 KERNEL_CS = 0x60, USER_CS = 0x73;
// A recoverable action-required error with its registers.
constexpr u64 SRAR = VAL | EN | UC | MISCV | ADDRV | S | AR;
constexpr u64 SRAO = VAL | EN | UC | MISCV | ADDRV | S;

struct grade_case {
    const char *what;
    u64 status;
    u64 mcgstatus;
    u8 cs;
    bool ser;
    int tolerant;
    int panic_on_oops;
    int sev;
    const char *msg;
};

const grade_case cases[] = {
    {"no VAL beats everything", PCC | UC | EN, 0, KERNEL_CS, true, 0, 1, MCE_NO_SEVERITY,
     "Invalid"},
    {"not enabled", VAL | UC | PCC, MCIP | RIPV, KERNEL_CS, false, 1, 0, MCE_NO_SEVERITY,
     "Not enabled"},
    {"context corrupt", VAL | EN | PCC, MCIP | RIPV | EIPV, USER_CS, false, 3, 0,
     MCE_PANIC_SEVERITY, "Processor context corrupt"},
    {"outside the handler", VAL | EN, RIPV, USER_CS, false, 1, 0, MCE_PANIC_SEVERITY,
     "MCIP not set in MCA handler"},
    {"no IP at all", VAL | EN, MCIP, USER_CS, false, 1, 0, MCE_PANIC_SEVERITY,
     "Neither restart nor error IP"},
    {"kernel without restart IP", VAL | EN, MCIP | EIPV, KERNEL_CS, false, 1, 0,
     MCE_PANIC_SEVERITY, "In kernel and no restart IP"},
    {"user without restart IP is no panic", VAL | EN, MCIP | EIPV, USER_CS, false, 1, 0,
     MCE_KEEP_SEVERITY, "Corrected error"},
    {"uncorrected in kernel, tolerant 1", VAL | EN | UC, MCIP | RIPV, KERNEL_CS, false, 1, 0,
     MCE_UC_SEVERITY, "Uncorrected"},
    {"uncorrected in kernel, tolerant 0", VAL | EN | UC, MCIP | RIPV, KERNEL_CS, false, 0, 0,
     MCE_PANIC_SEVERITY, "Uncorrected"},
    {"uncorrected in kernel, panic on oops", VAL | EN | UC, MCIP | RIPV, KERNEL_CS, false, 1, 1,
     MCE_PANIC_SEVERITY, "Uncorrected"},
    {"uncorrected in user stays", VAL | EN | UC, MCIP | RIPV, USER_CS, false, 0, 1,
     MCE_UC_SEVERITY, "Uncorrected"},
    {"corrected with recovery", VAL | EN, MCIP | RIPV, KERNEL_CS, true, 1, 0,
     MCE_KEEP_SEVERITY, "Non signalled machine check"},
    {"UCNA", VAL | EN | UC, MCIP | RIPV, KERNEL_CS, true, 1, 0, MCE_KEEP_SEVERITY,
     "Uncorrected no action required"},
    {"UCNA with AR", VAL | EN | UC | AR, MCIP | RIPV, KERNEL_CS, true, 1, 0, MCE_PANIC_SEVERITY,
     "Illegal combination (UCNA with AR=1)"},
    {"AR with lost events", SRAR | OVER, MCIP | RIPV, USER_CS, true, 1, 0, MCE_PANIC_SEVERITY,
     "Action required with lost events"},
    {"data load in user", SRAR | 0x134, MCIP | EIPV, USER_CS, true, 1, 0, MCE_AR_SEVERITY,
     "Action required: data load error in a user process"},
    {"data load, bit 12 ignored", SRAR | 0x1134, MCIP | EIPV, USER_CS, true, 1, 0,
     MCE_AR_SEVERITY, "Action required: data load error in a user process"},
    {"data load, thread continuable", SRAR | 0x134, MCIP | RIPV, USER_CS, true, 1, 0,
     MCE_KEEP_SEVERITY, "Action required but unaffected thread is continuable"},
    {"instruction fetch in user", SRAR | 0x150, MCIP | EIPV, USER_CS, true, 1, 0,
     MCE_AR_SEVERITY, "Action required: instruction fetch error in a user process"},
    {"instruction fetch in kernel", SRAR | 0x150, MCIP | RIPV | EIPV, KERNEL_CS, true, 1, 0,
     MCE_PANIC_SEVERITY, "Action required: unknown MCACOD"},
    {"scrubbing", SRAO | 0xc3, MCIP | RIPV, KERNEL_CS, true, 1, 0, MCE_AO_SEVERITY,
     "Action optional: memory scrubbing error"},
    {"cache writeback", SRAO | 0x17a, MCIP | RIPV, KERNEL_CS, true, 1, 0, MCE_AO_SEVERITY,
     "Action optional: last level cache writeback error"},
    {"unknown AO", SRAO | 0x135, MCIP | RIPV, KERNEL_CS, true, 1, 0, MCE_SOME_SEVERITY,
     "Action optional: unknown MCACOD"},
    {"AO with lost events", SRAO | OVER | 0xc0, MCIP | RIPV, KERNEL_CS, true, 1, 0,
     MCE_SOME_SEVERITY, "Action optional with lost events"},
    {"overflowed uncorrected", VAL | EN | UC | OVER, MCIP | RIPV, USER_CS, false, 1, 0,
     MCE_PANIC_SEVERITY, "Overflowed uncorrected"},
};

class Severity : public ::testing::TestWithParam<grade_case> {};

TEST_P(Severity, FirstMatchingRowGrades)
{
    const grade_case &c = GetParam();
    struct mce m;
    memset(&m, 0, sizeof(m));
    m.status = c.status;
    m.mcgstatus = c.mcgstatus;
    m.cs = c.cs;
    mca_cfg.ser = c.ser;
    panic_on_oops = c.panic_on_oops;
    char *msg = nullptr;
    EXPECT_EQ(mce_severity(&m, c.tolerant, &msg), c.sev) << c.what;
    ASSERT_NE(msg, nullptr) << c.what;
    EXPECT_STREQ(msg, c.msg) << c.what;
    panic_on_oops = 0;
}

INSTANTIATE_TEST_SUITE_P(Table, Severity, ::testing::ValuesIn(cases));

TEST(SeverityCoverage, MarksOnlyTheMatchedRowAndLastRowCatchesAll)
{
    for (auto &s : severities)
        s.covered = 0;
    mca_cfg.ser = false;
    struct mce m;
    memset(&m, 0, sizeof(m));
    m.status = VAL | EN | UC;
    m.mcgstatus = MCIP | RIPV;
    m.cs = USER_CS;
    EXPECT_EQ(mce_severity(&m, 1, nullptr), MCE_UC_SEVERITY);
    // Signalled and action required but not uncorrected: no row but the
    // catch-all holds.
    mca_cfg.ser = true;
    m.status = VAL | EN | S | AR;
    char *msg = nullptr;
    EXPECT_EQ(mce_severity(&m, 1, &msg), MCE_SOME_SEVERITY);
    EXPECT_STREQ(msg, "No match");
    for (int i = 0; i < MCE_SEVERITY_ROWS; i++) {
        bool hit = !strcmp(severities[i].msg, "Uncorrected") ||
                   !strcmp(severities[i].msg, "No match");
        EXPECT_EQ(severities[i].covered, hit ? 1 : 0) << severities[i].msg;
    }
    mca_cfg.ser = false;
}

} // namespace
