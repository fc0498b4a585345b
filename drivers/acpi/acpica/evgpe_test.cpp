// The _Lxx/_Exx methods of the GPEs over a simulated GPE register block:
// which methods are matched, the order of masking, clearing, the method
// and re-enabling for level and edge GPEs, methods the interpreter has to
// stop, and the Debug object's output switch.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <stdio.h>

#include <acpi/acpi.h>
#include <acpi/achware.h>
#include <acpi/acpixf.h>
#include "acpi_namespace.h"
#include "../ktest_aml.h"
#include "host_log.h"
#include "hw_internal.h"

namespace {

// The FADT's GPE0 block of two register pairs (16 GPEs) at GPE_PORT:
// status bytes first, written one to clear; then the enable bytes.
constexpr u16 GPE_PORT = 0xafe0;
constexpr u16 LOG_PORT = 0x100;
u8 gpe_status[2], gpe_enable[2];
// Register writes and the methods' own writes, in the order they happened.
std::vector<std::string> events;
int reported;

std::string hex(const char *what, u32 v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%s=%02x", what, v);
    return buf;
}

// A method writes its GPE number to the log port; the status register as
// it then stands goes with it.
acpi_status log_port(u32 function, acpi_physical_address port, u32 bits, u64 *value, void *, void *)
{
    if (function == ACPI_WRITE && port == LOG_PORT)
        events.push_back(hex("method", (u32)*value) + " " + hex("status", gpe_status[0]));
    else if (function == ACPI_READ)
        *value = 0;
    return AE_OK;
}

}  // namespace

extern "C" {

acpi_status acpi_read(u64 *value, struct acpi_generic_address *reg)
{
    u32 i = (u32)reg->address - GPE_PORT;
    if (i >= 4)
        return AE_BAD_ADDRESS;
    *value = i < 2 ? gpe_status[i] : gpe_enable[i - 2];
    return AE_OK;
}

acpi_status acpi_write(u64 value, struct acpi_generic_address *reg)
{
    u32 i = (u32)reg->address - GPE_PORT;
    if (i >= 4)
        return AE_BAD_ADDRESS;
    if (i < 2) {
        gpe_status[i] &= (u8)~value;
        events.push_back(hex(i ? "clear1" : "clear0", (u32)value));
    } else {
        gpe_enable[i - 2] = (u8)value;
        events.push_back(hex(i == 2 ? "enable0" : "enable1", (u32)value));
    }
    return AE_OK;
}

void acpi_ev_report_event(u32, u32)
{
    reported++;
}

}  // extern "C"

namespace {

enum : u8 { ZERO = 0x00, ONE = 0x01, EXT = 0x5B, LOCAL0 = 0x60, STORE = 0x70, DIVIDE = 0x78,
            WHILE = 0xA2 };

std::vector<u8> finished(std::vector<u8> &t, ktest_aml_writer &w, const char *id)
{
    EXPECT_TRUE(w.fits());
    ktest_aml_finish(w, id);
    t.resize(w.n);
    return t;
}

// Scope(\_GPE) { OperationRegion(GLOG, SystemIO, 0x100, 1) Field {LOG, 8}
//   Method(_L05) { LOG = 5 }   Method(_E05) { LOG = 0x55 } (a second
//   method of GPE 5: the first keeps it)   Method(_E06) { LOG = 6 }
//   Method(_L07) { While (One) {} }   Method(_E08) { Local0 = 1 / 0 }
//   Method(_L1F) {} (no such GPE)   Method(_Q05) {} (not a GPE method) }
std::vector<u8> gpe_fixture()
{
    std::vector<u8> t(1024);
    ktest_aml_writer w = ktest_aml_begin(t.data(), (u32)t.size());
    u32 gpe = w.scope("\\_GPE");
    w.byte_region("GLOG", ACPI_ADR_SPACE_SYSTEM_IO, LOG_PORT, "LOG");
    auto log_method = [&](const char *name, u8 v) {
        u32 m = w.method(name, 0);
        w.put(STORE);
        w.integer(v);
        w.name("LOG");
        w.close(m);
    };
    log_method("_L05", 5);
    log_method("_E05", 0x55);
    log_method("_E06", 6);
    u32 m = w.method("_L07", 0);
    w.put(WHILE);
    u32 loop = w.open();
    w.put(ONE);
    w.close(loop);
    w.close(m);
    m = w.method("_E08", 0);
    w.bytes(DIVIDE, ONE, ZERO, ZERO, LOCAL0);
    w.close(m);
    for (const char *name : {"_L1F", "_Q05"}) {
        m = w.method(name, 0);
        w.close(m);
    }
    w.close(gpe);
    return finished(t, w, "GPEMETH");
}

// The interpreter with a table loaded before the events were set up, as
// at start-up: matching happens when the GPE blocks are made.
struct gpe_machine {
    struct acpi_table_fadt saved = acpi_gbl_FADT;
    std::vector<std::vector<u8>> tables;

    explicit gpe_machine(std::vector<u8> table)
    {
        acpi_host_queued.clear();
        events.clear();
        reported = 0;
        gpe_status[0] = gpe_status[1] = gpe_enable[0] = gpe_enable[1] = 0;
        acpi_gbl_FADT.xgpe0_block = {ACPI_ADR_SPACE_SYSTEM_IO, 8, 0, 1, GPE_PORT};
        acpi_gbl_FADT.gpe0_block_length = 4;
        acpi_gbl_FADT.xgpe1_block = {};
        acpi_gbl_FADT.gpe1_block_length = 0;
        EXPECT_EQ(acpi_initialize_subsystem(), (acpi_status)AE_OK);
        EXPECT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_IO,
                                                     log_port, nullptr, nullptr),
                  (acpi_status)AE_OK);
        EXPECT_EQ(load(std::move(table)), (acpi_status)AE_OK);
        EXPECT_EQ(acpi_ev_gpe_initialize(), (acpi_status)AE_OK);
        EXPECT_EQ(acpi_update_all_gpes(), (acpi_status)AE_OK);
        events.clear();
    }
    ~gpe_machine()
    {
        acpi_ev_delete_gpe_blocks();
        acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_IO, log_port);
        acpi_terminate();
        acpi_host_queued.clear();
        acpi_gbl_FADT = saved;
    }

    acpi_status load(std::vector<u8> table)
    {
        tables.push_back(std::move(table));
        return acpi_load_table((struct acpi_table_header *)tables.back().data());
    }

    // The GPE's status bit raised by its source, then the SCI.
    u32 raise(u32 gpe)
    {
        gpe_status[gpe / 8] |= (u8)(1u << (gpe % 8));
        return acpi_ev_gpe_detect();
    }

    // The deferred work, as the general queue would run it.
    void run_queued()
    {
        while (!acpi_host_queued.empty()) {
            auto q = acpi_host_queued.front();
            acpi_host_queued.erase(acpi_host_queued.begin());
            q.first(q.second);
        }
    }

    acpi_event_status status(u32 gpe)
    {
        acpi_event_status st = ~0u;
        EXPECT_EQ(acpi_get_gpe_status(nullptr, gpe, &st), (acpi_status)AE_OK) << gpe;
        return st;
    }
};

const acpi_event_status ON = ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER;

TEST(GpeMethods, MatchedByNameAndEnabledAtStartUp)
{
    gpe_machine m(gpe_fixture());
    for (u32 gpe : {5u, 6u, 7u, 8u})
        EXPECT_EQ(m.status(gpe), ON) << gpe;
    // No method, no handler: off, and it cannot be enabled.
    for (u32 gpe : {0u, 1u, 4u, 9u, 15u}) {
        EXPECT_EQ(m.status(gpe), 0u) << gpe;
        EXPECT_EQ(acpi_enable_gpe(nullptr, gpe), (acpi_status)AE_NO_HANDLER) << gpe;
    }
    acpi_event_status st;
    EXPECT_EQ(acpi_get_gpe_status(nullptr, 0x1F, &st), (acpi_status)AE_BAD_PARAMETER);
    EXPECT_EQ(gpe_enable[0], 0xE0);
    EXPECT_EQ(gpe_enable[1], 0x01);
}

// Level: held off, the method run with the status still set, then cleared
// and enabled again. Edge: held off and cleared at once, the method run,
// then enabled again. The method never runs in the SCI path itself.
TEST(GpeMethods, LevelAndEdgeOrder)
{
    struct {
        u32 gpe;
        std::vector<std::string> in_sci, deferred;
    } cases[] = {
        {5, {"enable0=c0"}, {"method=05 status=20", "clear0=20", "enable0=e0"}},
        {6, {"enable0=a0", "clear0=40"}, {"method=06 status=00", "enable0=e0"}},
    };
    gpe_machine m(gpe_fixture());
    for (auto &c : cases) {
        SCOPED_TRACE(c.gpe);
        events.clear();
        int before = reported;
        EXPECT_EQ(m.raise(c.gpe), (u32)ACPI_INTERRUPT_HANDLED);
        EXPECT_EQ(events, c.in_sci);
        EXPECT_EQ(reported, before + 1);
        ASSERT_EQ(acpi_host_queued.size(), 1u);
        // Held off until its method has run: a second SCI finds nothing.
        EXPECT_EQ(acpi_ev_gpe_detect(), (u32)ACPI_INTERRUPT_NOT_HANDLED);
        events.clear();
        m.run_queued();
        EXPECT_EQ(events, c.deferred);
        EXPECT_EQ(gpe_status[0], 0);
        EXPECT_EQ(m.status(c.gpe), ON);
    }
}

// A method the interpreter stops (an endless loop, a division by zero)
// leaves its GPE disabled and its status clear: a source that keeps
// asserting raises no more SCIs, until the GPE is enabled anew.
TEST(GpeMethods, FailingMethodDisablesItsGpe)
{
    gpe_machine m(gpe_fixture());
    for (u32 gpe : {7u, 8u}) {
        SCOPED_TRACE(gpe);
        EXPECT_EQ(m.raise(gpe), (u32)ACPI_INTERRUPT_HANDLED);
        m.run_queued();
        EXPECT_EQ(m.status(gpe), ACPI_EVENT_FLAG_HAS_HANDLER);
        EXPECT_EQ(gpe_enable[gpe / 8] & (1u << gpe % 8), 0u);
        // The source asserts again: no dispatch, nothing queued.
        EXPECT_EQ(m.raise(gpe), (u32)ACPI_INTERRUPT_NOT_HANDLED);
        EXPECT_TRUE(acpi_host_queued.empty());
        gpe_status[gpe / 8] = 0;
        EXPECT_EQ(acpi_enable_gpe(nullptr, gpe), (acpi_status)AE_OK);
        EXPECT_EQ(m.status(gpe), ON);
    }
    // The other GPEs of the register were never touched.
    EXPECT_EQ(m.status(5), ON);
    EXPECT_EQ(m.status(6), ON);
}

u32 edge_handler(acpi_handle, u32 gpe, void *ctx)
{
    ++*(int *)ctx;
    return ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE;
}

// A handler takes the GPE from its method; removing it gives the method
// back, level as its name says.
TEST(GpeMethods, HandlerReplacesMethodUntilRemoved)
{
    gpe_machine m(gpe_fixture());
    int calls = 0;
    ASSERT_EQ(acpi_install_gpe_handler(nullptr, 5, ACPI_GPE_EDGE_TRIGGERED, edge_handler, &calls),
              (acpi_status)AE_OK);
    events.clear();
    EXPECT_EQ(m.raise(5), (u32)ACPI_INTERRUPT_HANDLED);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(acpi_host_queued.empty());
    EXPECT_EQ(events, (std::vector<std::string>{"enable0=c0", "clear0=20", "enable0=e0"}));
    ASSERT_EQ(acpi_remove_gpe_handler(nullptr, 5, edge_handler), (acpi_status)AE_OK);
    events.clear();
    m.raise(5);
    m.run_queued();
    EXPECT_EQ(events, (std::vector<std::string>{"enable0=c0", "method=05 status=20", "clear0=20",
                                                "enable0=e0"}));
    EXPECT_EQ(calls, 1);
}

// A table loaded once the events run brings its GPE methods in at once.
TEST(GpeMethods, TableLoadedLaterIsMatched)
{
    gpe_machine m(gpe_fixture());
    std::vector<u8> t(256);
    ktest_aml_writer w = ktest_aml_begin(t.data(), (u32)t.size());
    u32 method = w.method("\\_GPE._E09", 0);
    w.put(STORE);
    w.integer(9);
    w.name("\\_GPE.LOG");
    w.close(method);
    finished(t, w, "GPELATE");
    EXPECT_EQ(m.status(9), 0u);
    ASSERT_EQ(m.load(t), (acpi_status)AE_OK);
    EXPECT_EQ(m.status(9), ON);
    events.clear();
    m.raise(9);
    m.run_queued();
    EXPECT_EQ(events, (std::vector<std::string>{"enable1=01", "clear1=02", "method=09 status=00",
                                                "enable1=03"}));
}

// QEMU's "pc" and "q35": GPE 1 (PCI hot-plug) and GPE 2 (processor
// hot-plug) have edge methods.
TEST(GpeMethods, QemuTablesHaveHotplugMethods)
{
    for (const char *name : {"pc-dsdt.aml", "q35-dsdt.aml"}) {
        SCOPED_TRACE(name);
        gpe_machine m(acpi_testdata(name));
        EXPECT_EQ(m.status(1), ON);
        EXPECT_EQ(m.status(2), ON);
        EXPECT_EQ(m.status(3), 0u);
    }
}

// What AML stores into Debug is printed only while the switch is on.
TEST(AmlDebugObject, PrintedOnlyWhenSwitchedOn)
{
    std::vector<u8> t(256);
    ktest_aml_writer w = ktest_aml_begin(t.data(), (u32)t.size());
    u32 method = w.method("DBG0", 0);
    w.put(STORE);
    w.str("tovra-debug");
    w.bytes(EXT, 0x31);
    w.close(method);
    finished(t, w, "DEBUGOBJ");
    acpi_loaded_namespace ns({t});
    for (u8 on : {0, 1}) {
        acpi_gbl_enable_aml_debug_object = on;
        u64 seq = log_next_seq;
        EXPECT_EQ(acpi_evaluate_object(nullptr, "\\DBG0", nullptr, nullptr), (acpi_status)AE_OK);
        bool printed = host_log_since(seq).find("\"tovra-debug\"") != std::string::npos;
        EXPECT_EQ(printed, (bool)on);
    }
    acpi_gbl_enable_aml_debug_object = 0;
}

}  // namespace
