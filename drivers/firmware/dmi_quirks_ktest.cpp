// The machine tables of the platform code against identities QEMU cannot
// give: each case puts a made-up identity in place of the firmware's for
// its run, applies a table and checks the switch the entry sets, then puts
// the firmware's identity and the switches back.
#include <tovra/ktest.h>
#include <tovra/dmi.h>
#include <tovra/reboot.h>
#include <tovra/pci.h>
#include <tovra/string.h>
#include <acpi/acpi.h>
#include <x86/acpi.h>
#include <x86/apic.h>
#include <x86/pci_x86.h>
#include <x86/rtc.h>

extern "C" {
extern const struct dmi_system_id bigsmp_dmi_table[];
extern const struct dmi_system_id reboot_dmi_table[];
extern const struct dmi_system_id acpi_dmi_table[];
extern const struct dmi_system_id acpi_dmi_table_late[];
extern const struct dmi_system_id pciprobe_dmi_table[];
extern const struct dmi_system_id can_skip_pciprobe_dmi_table[];
extern int io_delay_type, io_delay_override;
}

namespace {

// A made-up identity for the object's life; the firmware's comes back.
class fake_identity {
public:
    struct field {
        int slot;
        const char *value;
    };
    explicit fake_identity(const field (&fields)[4])
    {
        memcpy(saved_, dmi_ident, sizeof(saved_));
        memset(dmi_ident, 0, sizeof(dmi_ident));
        for (const auto &f : fields) {
            if (f.slot != DMI_NONE)
                dmi_ident[f.slot] = f.value;
        }
    }
    ~fake_identity() { memcpy(dmi_ident, saved_, sizeof(saved_)); }
    fake_identity(const fake_identity &) = delete;
    fake_identity &operator=(const fake_identity &) = delete;

private:
    const char *saved_[DMI_STRING_MAX];
};

// An int put back at the end of the scope.
class saved_int {
public:
    explicit saved_int(int &v) : v_(v), old_(v) {}
    ~saved_int() { v_ = old_; }
    saved_int(const saved_int &) = delete;
    saved_int &operator=(const saved_int &) = delete;

private:
    int &v_;
    int old_;
};

} // namespace

KTEST(dmi_quirks, firmware_identity_matches_no_table)
{
    KEXPECT_EQ(dmi_check_system(bigsmp_dmi_table), 0);
    KEXPECT_EQ(dmi_check_system(acpi_dmi_table), 0);
    KEXPECT_EQ(dmi_check_system(acpi_dmi_table_late), 0);
    KEXPECT_EQ(dmi_check_system(can_skip_pciprobe_dmi_table), 0);
    KEXPECT_EQ(dmi_first_match(reboot_dmi_table), nullptr);
    KEXPECT_EQ(dmi_first_match(pciprobe_dmi_table), nullptr);
}

KTEST(dmi_quirks, io_delay_boards_use_port_0xed)
{
    saved_int t(io_delay_type), o(io_delay_override);
    fake_identity id({ { DMI_BOARD_VENDOR, "Quanta" }, { DMI_BOARD_NAME, "30B9" } });
    io_delay_type = 0;
    io_delay_override = 1;
    io_delay_init();
    KEXPECT_EQ(io_delay_type, 0);
    io_delay_override = 0;
    io_delay_init();
    KEXPECT_EQ(io_delay_type, 1);
    // A type chosen otherwise stays.
    io_delay_type = 2;
    io_delay_init();
    KEXPECT_EQ(io_delay_type, 2);
}

KTEST(dmi_quirks, reboot_method_by_board)
{
    saved_int t(reboot_type);
    struct {
        fake_identity::field fields[4];
        int matches, type;
    } cases[] = {
        { { { DMI_SYS_VENDOR, "Acer" }, { DMI_PRODUCT_NAME, "AOA110" } }, 1, BOOT_KBD },
        { { { DMI_SYS_VENDOR, "Apple Inc." }, { DMI_PRODUCT_NAME, "MacBookPro5,1" } }, 1, BOOT_CF9 },
        { { { DMI_SYS_VENDOR, "Dell Inc." }, { DMI_PRODUCT_NAME, "OptiPlex 745" },
            { DMI_BOARD_NAME, "0MM599" } }, 2, BOOT_BIOS },
        { { { DMI_SYS_VENDOR, "Dell Inc." }, { DMI_PRODUCT_NAME, "OptiPlex 330" } }, 0, BOOT_ACPI },
        { { { DMI_BOARD_VENDOR, "ASUSTeK Computer INC." }, { DMI_BOARD_NAME, "P4S800" } }, 1, BOOT_BIOS },
    };
    for (const auto &c : cases) {
        fake_identity id(c.fields);
        reboot_type = BOOT_ACPI;
        KEXPECT_EQ(dmi_check_system(reboot_dmi_table), c.matches);
        KEXPECT_EQ(reboot_type, c.type);
    }
}

KTEST(dmi_quirks, acpi_tables_turn_parts_off_unless_forced)
{
    saved_int a(acpi_disabled), p(acpi_pci_disabled), n(acpi_noirq), f(acpi_force),
        s(acpi_skip_timer_override);
    {
        fake_identity id({ { DMI_BOARD_VENDOR, "ASUSTeK Computer INC." }, { DMI_BOARD_NAME, "PR-DLS" },
                           { DMI_BIOS_VERSION, "ASUS PR-DLS ACPI BIOS Revision 1010" },
                           { DMI_BIOS_DATE, "03/21/2003" } });
        acpi_disabled = acpi_pci_disabled = acpi_noirq = 0;
        acpi_force = 1;
        KEXPECT_EQ(dmi_check_system(acpi_dmi_table), 1);
        KEXPECT_EQ(acpi_pci_disabled + acpi_noirq, 0);
        acpi_force = 0;
        KEXPECT_EQ(dmi_check_system(acpi_dmi_table), 1);
        KEXPECT_EQ(acpi_pci_disabled, 1);
        KEXPECT_EQ(acpi_noirq, 1);
        KEXPECT_EQ(acpi_disabled, 0);
    }
    {
        // Another BIOS date: not that machine.
        fake_identity id({ { DMI_BOARD_VENDOR, "ASUSTeK Computer INC." }, { DMI_BOARD_NAME, "PR-DLS" },
                           { DMI_BIOS_VERSION, "ASUS PR-DLS ACPI BIOS Revision 1010" },
                           { DMI_BIOS_DATE, "03/22/2003" } });
        KEXPECT_EQ(dmi_check_system(acpi_dmi_table), 0);
    }
    {
        fake_identity id({ { DMI_BOARD_VENDOR, "IBM" }, { DMI_BOARD_NAME, "2646" } });
        acpi_noirq = 0;
        KEXPECT_EQ(dmi_check_system(acpi_dmi_table), 1);
        KEXPECT_EQ(acpi_noirq, 1);
    }
    {
        fake_identity id({ { DMI_SYS_VENDOR, "Hewlett-Packard" }, { DMI_PRODUCT_NAME, "HP Compaq nx6325" } });
        acpi_skip_timer_override = 0;
        KEXPECT_EQ(dmi_check_system(acpi_dmi_table_late), 1);
        KEXPECT_EQ(acpi_skip_timer_override, 1);
    }
}

KTEST(dmi_quirks, pci_probe_tables)
{
    saved_int b(pci_bf_sort);
    unsigned int probe = pci_probe, flags = pci_flags;
    {
        fake_identity id({ { DMI_SYS_VENDOR, "Dell" }, { DMI_PRODUCT_NAME, "PowerEdge 2950" } });
        pci_bf_sort = 1;    // "pci=nobfsort" wins
        dmi_check_system(pciprobe_dmi_table);
        KEXPECT_EQ(pci_bf_sort, 1);
        pci_bf_sort = 0;
        KEXPECT_EQ(dmi_check_system(pciprobe_dmi_table), 1);
        KEXPECT_EQ(pci_bf_sort, 3);
    }
    {
        fake_identity id({ { DMI_SYS_VENDOR, "Samsung Electronics" }, { DMI_PRODUCT_NAME, "SX20S" } });
        pci_probe &= ~PCI_ASSIGN_ALL_BUSSES;
        KEXPECT_EQ(dmi_check_system(pciprobe_dmi_table), 1);
        KEXPECT(pci_probe & PCI_ASSIGN_ALL_BUSSES);
    }
    {
        fake_identity id({ { DMI_SYS_VENDOR, "Stratus" }, { DMI_PRODUCT_NAME, "ftServer 6400" } });
        KEXPECT_EQ(dmi_check_system(pciprobe_dmi_table), 1);
        KEXPECT(pci_flags & PCI_SCAN_ALL_PCIE_DEVS);
    }
    {
        fake_identity id({ { DMI_SYS_VENDOR, "IBM" }, { DMI_PRODUCT_NAME, "x3850 M2" } });
        pci_probe &= ~PCI_CAN_SKIP_ISA_ALIGN_PROBE;
        KEXPECT_EQ(dmi_check_system(can_skip_pciprobe_dmi_table), 1);
        KEXPECT(pci_probe & PCI_CAN_SKIP_ISA_ALIGN_PROBE);
    }
    {
        // QEMU's table has no vendor record of type 0xb1: no order chosen,
        // and the table ends at that entry.
        fake_identity id({ { DMI_SYS_VENDOR, "Dell Inc" } });
        pci_bf_sort = 0;
        KEXPECT_EQ(dmi_check_system(pciprobe_dmi_table), 1);
        KEXPECT_EQ(pci_bf_sort, 0);
    }
    pci_probe = probe;
    pci_flags = flags;
}

KTEST(dmi_quirks, bigsmp_by_bios_version)
{
    saved_int d(dmi_bigsmp), def(def_to_bigsmp);
    def_to_bigsmp = 0;
    {
        fake_identity id({ { DMI_BIOS_VENDOR, "HP" }, { DMI_BIOS_VERSION, "P47-1.02" } });
        dmi_bigsmp = 0;
        KEXPECT_EQ(probe_bigsmp(), 1);
    }
    {
        fake_identity id({ { DMI_BIOS_VENDOR, "HP" }, { DMI_BIOS_VERSION, "P45-1.02" } });
        dmi_bigsmp = 0;
        KEXPECT_EQ(probe_bigsmp(), 0);
    }
}
