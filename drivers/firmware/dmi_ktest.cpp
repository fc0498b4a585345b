// The identity QEMU's firmware puts in its SMBIOS tables, as the kernel
// decoded it at start-up and shows it in /sys/class/dmi/id. Two machines:
// QEMU's defaults, and the fields the ktest-dmi-smbios entry sets with
// "-smbios type=0,..." and "-smbios type=1,...".
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/dmi.h>
#include <tovra/kernel.h>
#include <tovra/string.h>

extern "C" char dump_stack_arch_desc_str[128];

namespace {

constexpr const char *MNT = "/ktdmisys";

bool custom_machine()
{
    const char *v = dmi_get_system_info(DMI_SYS_VENDOR);
    return v && strcmp(v, "QEMU") != 0;
}

// The file's text without its newline; the negative errno when unreadable.
ssize_t read_id(const char *name, char *buf, size_t n)
{
    char path[64];
    snprintf(path, sizeof(path), "%s/class/dmi/id/%s", MNT, name);
    ssize_t r = ktest_fs::path_io(path, O_RDONLY, buf, n - 1);
    if (r < 0)
        return r;
    buf[r] = '\0';
    if (r && buf[r - 1] == '\n')
        buf[--r] = '\0';
    return r;
}

int count_structures(int type)
{
    struct ctx {
        int type, n;
    } c = { type, 0 };
    if (dmi_walk([](const struct dmi_header *dm, void *p) {
            auto *c = static_cast<ctx *>(p);
            c->n += c->type < 0 || dm->type == c->type;
        }, &c))
        return -1;
    return c.n;
}

} // namespace

KTEST(dmi, identity_from_the_firmware_tables)
{
    KASSERT(dmi_available && dmi_initialized);
    KEXPECT(dmi_ver >= 0x0200, "version %#x", dmi_ver);
    int y, m, d;
    KEXPECT(dmi_get_date(DMI_BIOS_DATE, &y, &m, &d));
    if (custom_machine()) {
        KEXPECT(!strcmp(dmi_get_system_info(DMI_BIOS_VENDOR), "Tovra Firmware"));
        KEXPECT(!strcmp(dmi_get_system_info(DMI_BIOS_VERSION), "9.8"));
        KEXPECT_EQ(y * 10000 + m * 100 + d, 19991231);
        KEXPECT(!strcmp(dmi_get_system_info(DMI_SYS_VENDOR), "Tovra Test Co"));
        KEXPECT(!strcmp(dmi_get_system_info(DMI_PRODUCT_NAME), "Bench 9: rig"));
        KEXPECT(!strcmp(dmi_get_system_info(DMI_PRODUCT_SERIAL), "SN42"));
        KEXPECT(!strcmp(dmi_get_system_info(DMI_PRODUCT_UUID),
                        "01234567-89AB-CDEF-0123-456789ABCDEF"),
                "uuid %s", dmi_get_system_info(DMI_PRODUCT_UUID));
        KEXPECT(dmi_name_in_vendors("Test"));
        KEXPECT(dmi_name_in_serial("N4"));
        KEXPECT(!strcmp(dmi_ids_string, "Tovra Test Co Bench 9: rig, BIOS 9.8 12/31/99"),
                "%s", dmi_ids_string);
    } else {
        KEXPECT(!strcmp(dmi_get_system_info(DMI_BIOS_VENDOR), "SeaBIOS"));
        KEXPECT(y >= 2014 && m >= 1 && d >= 1);
        KEXPECT(strstr(dmi_get_system_info(DMI_PRODUCT_NAME), "Standard PC") != nullptr);
        KEXPECT(dmi_name_in_vendors("QEMU"));
        KEXPECT_EQ(dmi_get_system_info(DMI_PRODUCT_UUID), nullptr);
    }
    // QEMU's firmware has a chassis and memory devices, no board structure.
    KEXPECT(dmi_get_system_info(DMI_CHASSIS_TYPE) != nullptr);
    KEXPECT_EQ(dmi_get_system_info(DMI_BOARD_NAME), nullptr);
    KEXPECT(dmi_memdev_nr >= 1);
    const char *bank = nullptr, *dev = nullptr;
    dmi_memdev_name(dmi_memdev[0].handle, &bank, &dev);
    KEXPECT(dev && !strncmp(dev, "DIMM", 4), "%s", dev ? dev : "(none)");
    KEXPECT(!strcmp(dump_stack_arch_desc_str, dmi_ids_string));

    // The walk after start-up maps the live table again: the same shape.
    KEXPECT_EQ(count_structures(DMI_ENTRY_MEM_DEVICE), dmi_memdev_nr);
    KEXPECT_EQ(count_structures(DMI_ENTRY_SYSTEM), 1);
    KEXPECT(count_structures(-1) <= dmi_num);
}

KTEST(dmi, quirk_tables_match_the_machine)
{
    static const struct dmi_system_id table[] = {
        { nullptr, "other", { DMI_MATCH(DMI_SYS_VENDOR, "Nobody") } },
        { nullptr, "this", { DMI_MATCH(DMI_BIOS_VENDOR, ""), DMI_MATCH(DMI_SYS_VENDOR, "") } },
        {},
    };
    KEXPECT_EQ(dmi_check_system(table), 1);
    KEXPECT_EQ(dmi_first_match(table), &table[1]);
}

KTEST(dmi, sysfs_id_files)
{
    ktest_fs::mounted_fs mnt{ MNT, "sysfs" };
    KASSERT(mnt.err == 0);
    char buf[512];
    KEXPECT(read_id("sys_vendor", buf, sizeof(buf)) > 0);
    KEXPECT(!strcmp(buf, dmi_get_system_info(DMI_SYS_VENDOR)), "%s", buf);
    KEXPECT(read_id("bios_date", buf, sizeof(buf)) > 0);
    KEXPECT(!strcmp(buf, dmi_get_system_info(DMI_BIOS_DATE)), "%s", buf);
    KEXPECT(read_id("chassis_type", buf, sizeof(buf)) > 0);
    KEXPECT_EQ(read_id("board_name", buf, sizeof(buf)), (ssize_t)-ENOENT);
    KEXPECT(read_id("modalias", buf, sizeof(buf)) > 0);
    if (custom_machine()) {
        KEXPECT(read_id("product_uuid", buf, sizeof(buf)) > 0);
        KEXPECT(!strcmp(buf, "01234567-89AB-CDEF-0123-456789ABCDEF"), "%s", buf);
        KEXPECT(read_id("modalias", buf, sizeof(buf)) > 0);
        // Spaces and colons of the product name are dropped.
        const char *head = "dmi:bvnTovraFirmware:bvr9.8:bd12/31/99:svnTovraTestCo:pnBench9rig:";
        KEXPECT(!strncmp(buf, head, strlen(head)), "%s", buf);
        KEXPECT(buf[strlen(buf) - 1] == ':');
    } else {
        KEXPECT_EQ(read_id("product_uuid", buf, sizeof(buf)), (ssize_t)-ENOENT);
        KEXPECT(!strncmp(buf, "dmi:bvnSeaBIOS:bvr", 18), "%s", buf);
    }
}
