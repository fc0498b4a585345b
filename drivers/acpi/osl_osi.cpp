// The _OSI strings the firmware's AML is answered for: "acpi_osi=" and the
// machine quirks.
#include "osl_internal.h"
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/string.h>

#define ACPI_DISABLE_ALL_VENDOR_STRINGS (ACPI_DISABLE_INTERFACES | ACPI_VENDOR_STRINGS)
#define ACPI_DISABLE_ALL_STRINGS (ACPI_DISABLE_INTERFACES | ACPI_VENDOR_STRINGS | ACPI_FEATURE_STRINGS)

extern "C" {

struct osi_setup_entry osi_setup_entries[OSI_STRING_ENTRIES_MAX] = {
    { "Module Device", true },
    { "Processor Device", true },
    { "3.0 _SCP Extensions", true },
    { "Processor Aggregator Device", true },
};

struct osi_tovra osi_tovra;

void acpi_osi_setup(const char *str)
{
    if (!acpi_gbl_create_osi_method)
        return;
    if (!str || !*str) {
        pr_info("ACPI: _OSI method disabled\n");
        acpi_gbl_create_osi_method = 0;
        return;
    }
    bool enable = true;
    if (*str == '!') {
        str++;
        if (!*str) {
            osi_tovra.default_disabling = 1;
            return;
        }
        if (*str == '*') {
            acpi_update_interfaces(ACPI_DISABLE_ALL_STRINGS);
            for (auto &e : osi_setup_entries)
                e.enable = false;
            return;
        }
        enable = false;
    }
    for (auto &e : osi_setup_entries) {
        if (!strcmp(e.string, str)) {
            e.enable = enable;
            return;
        }
        if (!e.string[0]) {
            // Cut to the entry, terminator included.
            strlcpy(e.string, str, sizeof(e.string));
            e.enable = enable;
            return;
        }
    }
}

static void set_osi_tovra(unsigned int enable)
{
    osi_tovra.enable = enable;
    acpi_osi_setup(enable ? "Tovra" : "!Tovra");
}

static void acpi_cmdline_osi_tovra(unsigned int enable)
{
    osi_tovra.cmdline = 1;
    osi_tovra.dmi = 0;
    set_osi_tovra(enable);
}

// -1 only reports the machine.
static void acpi_dmi_osi_tovra(int enable, const struct dmi_system_id *d)
{
    pr_notice("ACPI: DMI detected: %s\n", d->ident);
    if (enable == -1)
        return;
    osi_tovra.dmi = 1;
    set_osi_tovra((unsigned int)enable);
}

int osi_setup(char *str)
{
    if (str && !strcmp(str, "Tovra"))
        acpi_cmdline_osi_tovra(1);
    else if (str && !strcmp(str, "!Tovra"))
        acpi_cmdline_osi_tovra(0);
    else
        acpi_osi_setup(str);
    return 1;
}
__setup("acpi_osi=", osi_setup);

u32 acpi_osi_handler(const char *interface, u32 supported)
{
    static bool reported;
    if (!strcmp(interface, "Tovra") && !reported) {
        reported = true;
        pr_notice("[Firmware Bug]: ACPI: BIOS _OSI(Tovra) query %s%s\n",
                  osi_tovra.enable ? "honored" : "ignored",
                  osi_tovra.cmdline ? " via cmdline" : osi_tovra.dmi ? " via DMI" : "");
    }
    return supported;
}

void acpi_osi_setup_late(void)
{
    if (osi_tovra.default_disabling &&
        ACPI_SUCCESS(acpi_update_interfaces(ACPI_DISABLE_ALL_VENDOR_STRINGS)))
        pr_info("ACPI: Disabled all _OSI OS vendors\n");
    for (const auto &e : osi_setup_entries) {
        if (!e.string[0])
            break;
        if (e.enable) {
            if (ACPI_SUCCESS(acpi_install_interface(e.string)))
                pr_info("ACPI: Added _OSI(%s)\n", e.string);
        } else if (ACPI_SUCCESS(acpi_remove_interface(e.string))) {
            pr_info("ACPI: Deleted _OSI(%s)\n", e.string);
        }
    }
}

static int dmi_disable_osi_vista(const struct dmi_system_id *d)
{
    pr_notice("ACPI: DMI detected: %s\n", d->ident);
    acpi_osi_setup("!Windows 2006");
    acpi_osi_setup("!Windows 2006 SP1");
    acpi_osi_setup("!Windows 2006 SP2");
    return 0;
}

static int dmi_disable_osi_win7(const struct dmi_system_id *d)
{
    pr_notice("ACPI: DMI detected: %s\n", d->ident);
    acpi_osi_setup("!Windows 2009");
    return 0;
}

static int dmi_disable_osi_win8(const struct dmi_system_id *d)
{
    pr_notice("ACPI: DMI detected: %s\n", d->ident);
    acpi_osi_setup("!Windows 2012");
    return 0;
}

static int dmi_enable_osi_tovra(const struct dmi_system_id *d)
{
    acpi_dmi_osi_tovra(1, d);
    return 0;
}

#define OSI_QUIRK(fn, ident, f1, v1, f2, v2) \
    { fn, ident, { DMI_MATCH(f1, v1), DMI_MATCH(f2, v2) } }

const struct dmi_system_id acpi_osi_dmi_table[] = {
    OSI_QUIRK(dmi_disable_osi_vista, "Fujitsu Siemens", DMI_SYS_VENDOR, "FUJITSU SIEMENS",
              DMI_PRODUCT_NAME, "ESPRIMO Mobile V5505"),
    OSI_QUIRK(dmi_disable_osi_vista, "MSI GX723", DMI_SYS_VENDOR, "Micro-Star International",
              DMI_PRODUCT_NAME, "GX723"),
    OSI_QUIRK(dmi_disable_osi_vista, "Sony VGN-NS10J_S", DMI_SYS_VENDOR, "Sony Corporation",
              DMI_PRODUCT_NAME, "VGN-NS10J_S"),
    OSI_QUIRK(dmi_disable_osi_vista, "Sony VGN-SR290J", DMI_SYS_VENDOR, "Sony Corporation",
              DMI_PRODUCT_NAME, "VGN-SR290J"),
    OSI_QUIRK(dmi_disable_osi_vista, "VGN-NS50B_L", DMI_SYS_VENDOR, "Sony Corporation",
              DMI_PRODUCT_NAME, "VGN-NS50B_L"),
    OSI_QUIRK(dmi_disable_osi_vista, "Toshiba Satellite L355", DMI_SYS_VENDOR, "TOSHIBA",
              DMI_PRODUCT_VERSION, "Satellite L355"),
    OSI_QUIRK(dmi_disable_osi_win7, "ASUS K50IJ", DMI_SYS_VENDOR, "ASUSTeK Computer Inc.",
              DMI_PRODUCT_NAME, "K50IJ"),
    OSI_QUIRK(dmi_disable_osi_vista, "Toshiba P305D", DMI_SYS_VENDOR, "TOSHIBA",
              DMI_PRODUCT_NAME, "Satellite P305D"),
    OSI_QUIRK(dmi_disable_osi_vista, "Toshiba NB100", DMI_SYS_VENDOR, "TOSHIBA",
              DMI_PRODUCT_NAME, "NB100"),
    OSI_QUIRK(dmi_disable_osi_win8, "ASUS Zenbook Prime UX31A", DMI_SYS_VENDOR,
              "ASUSTeK COMPUTER INC.", DMI_PRODUCT_NAME, "UX31A"),
    OSI_QUIRK(dmi_disable_osi_win8, "ThinkPad Edge E530", DMI_SYS_VENDOR, "LENOVO",
              DMI_PRODUCT_VERSION, "3259A2G"),
    OSI_QUIRK(dmi_disable_osi_win8, "ThinkPad Edge E530", DMI_SYS_VENDOR, "LENOVO",
              DMI_PRODUCT_VERSION, "3259CTO"),
    OSI_QUIRK(dmi_disable_osi_win8, "ThinkPad Edge E530", DMI_SYS_VENDOR, "LENOVO",
              DMI_PRODUCT_VERSION, "3259HJG"),
    OSI_QUIRK(dmi_disable_osi_win8, "Acer Aspire V5-573G", DMI_SYS_VENDOR, "Acer Aspire",
              DMI_PRODUCT_VERSION, "V5-573G/Dazzle_HW"),
    OSI_QUIRK(dmi_disable_osi_win8, "Acer Aspire V5-572G", DMI_SYS_VENDOR, "Acer Aspire",
              DMI_PRODUCT_VERSION, "V5-572G/Dazzle_CX"),
    OSI_QUIRK(dmi_disable_osi_win8, "ThinkPad T431s", DMI_SYS_VENDOR, "LENOVO",
              DMI_PRODUCT_VERSION, "20AACTO1WW"),
    OSI_QUIRK(dmi_disable_osi_win8, "ThinkPad T430", DMI_SYS_VENDOR, "LENOVO",
              DMI_PRODUCT_VERSION, "2349D15"),
    OSI_QUIRK(dmi_disable_osi_win8, "Dell Inspiron 7737", DMI_SYS_VENDOR, "Dell Inc.",
              DMI_PRODUCT_NAME, "Inspiron 7737"),
    OSI_QUIRK(dmi_enable_osi_tovra, "Lenovo ThinkPad R61", DMI_SYS_VENDOR, "LENOVO",
              DMI_PRODUCT_VERSION, "ThinkPad R61"),
    OSI_QUIRK(dmi_enable_osi_tovra, "Lenovo ThinkPad T61", DMI_SYS_VENDOR, "LENOVO",
              DMI_PRODUCT_VERSION, "ThinkPad T61"),
    OSI_QUIRK(dmi_enable_osi_tovra, "Lenovo ThinkPad X61", DMI_SYS_VENDOR, "LENOVO",
              DMI_PRODUCT_VERSION, "ThinkPad X61"),
    OSI_QUIRK(dmi_enable_osi_tovra, "Lenovo ThinkPad T400", DMI_SYS_VENDOR, "LENOVO",
              DMI_PRODUCT_VERSION, "ThinkPad T400"),
    OSI_QUIRK(dmi_enable_osi_tovra, "Lenovo ThinkPad T500", DMI_SYS_VENDOR, "LENOVO",
              DMI_PRODUCT_VERSION, "ThinkPad T500"),
    OSI_QUIRK(dmi_enable_osi_tovra, "Asus EEE PC 1015PX", DMI_SYS_VENDOR, "ASUSTeK Computer INC.",
              DMI_PRODUCT_NAME, "1015PX"),
    {},
};
static_assert(ARRAY_SIZE(acpi_osi_dmi_table) == 24 + 1);

}  // extern "C"
