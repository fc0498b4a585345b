#pragma once
// QEMU's DSDTs (drivers/acpi/testdata) and crafted tables loaded into the
// interpreter for the length of a test.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <stdio.h>
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/string.h>

// What the interpreter deferred through acpi_os_execute, in order
// (drivers/acpi/acpica/aml_test.cpp keeps the list).
extern std::vector<std::pair<acpi_osd_exec_callback, void *>> acpi_host_queued;

inline std::vector<u8> acpi_testdata(const char *name)
{
    std::string path = std::string(ACPI_TESTDATA_DIR) + "/" + name;
    std::vector<u8> data;
    FILE *f = ::fopen(path.c_str(), "rb");
    if (!f)
        return data;
    u8 buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + n);
    ::fclose(f);
    return data;
}

// A table holding `aml` after a header of the given revision (2: 64-bit
// integers).
inline std::vector<u8> acpi_ssdt(const std::vector<u8> &aml, u8 revision = 2)
{
    std::vector<u8> t(36, 0);
    memcpy(t.data(), "SSDT", 4);
    const u32 len = (u32)(36 + aml.size());
    memcpy(t.data() + 4, &len, 4);
    t[8] = revision;
    t.insert(t.end(), aml.begin(), aml.end());
    return t;
}

struct acpi_loaded_namespace {
    std::vector<std::vector<u8>> tables;
    explicit acpi_loaded_namespace(std::vector<std::vector<u8>> t) : tables(std::move(t))
    {
        EXPECT_EQ(acpi_initialize_subsystem(), (acpi_status)AE_OK);
        for (auto &table : tables) {
            EXPECT_FALSE(table.empty());
            EXPECT_EQ(acpi_load_table((struct acpi_table_header *)table.data()), (acpi_status)AE_OK);
        }
    }
    ~acpi_loaded_namespace() { acpi_terminate(); }
};

inline acpi_handle acpi_test_handle(const char *path)
{
    acpi_handle h = nullptr;
    EXPECT_EQ(acpi_get_handle(nullptr, path, &h), (acpi_status)AE_OK) << path;
    return h;
}
