// Where the PC's keyboard controller is and what the machine needs: the
// platform's word, the firmware's plug-and-play description (with
// implausible values replaced by the defaults), and the tables of machines
// known by their DMI strings.
#define pr_fmt(fmt) "i8042: " fmt
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/jiffies.h>
#include <tovra/pm_wakeup.h>
#include <tovra/pnp.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <x86/x86_init.h>
#include "i8042_internal.h"

extern "C" {

int i8042_pnp_data_reg;
int i8042_pnp_command_reg;
int i8042_pnp_kbd_irq;
int i8042_pnp_aux_irq;
char i8042_pnp_kbd_name[32];
char i8042_pnp_aux_name[32];
unsigned int i8042_pnp_kbd_devices;
unsigned int i8042_pnp_aux_devices;
bool i8042_pnp_kbd_registered;
bool i8042_pnp_aux_registered;

// --- DMI quirk tables ----------------------------------------------------------------------

#define SYS(v, p) { .matches = { DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p) } }
#define SYSV(v, p, ver) \
    { .matches = { DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p), DMI_MATCH(DMI_PRODUCT_VERSION, ver) } }
#define BOARD(v, n) { .matches = { DMI_MATCH(DMI_BOARD_VENDOR, v), DMI_MATCH(DMI_BOARD_NAME, n) } }
#define BOARDV(v, n, ver) \
    { .matches = { DMI_MATCH(DMI_BOARD_VENDOR, v), DMI_MATCH(DMI_BOARD_NAME, n), DMI_MATCH(DMI_BOARD_VERSION, ver) } }
#define CHASSIS(t) { .matches = { DMI_MATCH(DMI_CHASSIS_TYPE, t) } }

const struct dmi_system_id i8042_dmi_nopnp_table[] = {
    BOARD("Intel Corporation", "D845PESV"),
    BOARD("MICRO-STAR INTERNATIONAL CO., LTD", "U-100"),
    {},
};

const struct dmi_system_id i8042_dmi_reset_table[] = {
    BOARD("MICRO-STAR INTERNATIONAL CO., LTD", "U-100"),
    BOARD("LG Electronics Inc.", "X110"),
    SYS("Acer", "AOA150"),
    SYS("DIXONSXP", "Advent 4211"),
    SYS("MEDION", "E1210"),
    SYS("MEDION", "E122X"),
    SYS("VIOOO", "N10"),
    SYS("Dell Inc.", "Vostro 1320"),
    SYS("Dell Inc.", "Vostro 1520"),
    SYS("Dell Inc.", "Vostro 1720"),
    SYS("LENOVO", "20046"),
    {},
};

const struct dmi_system_id i8042_dmi_noloop_table[] = {
    BOARDV("RIOWORKS", "HDAMB", "Rev E"),
    BOARDV("ASUSTeK Computer Inc.", "G1S", "1.0"),
    BOARDV("ASUSTeK Computer INC.", "P/I-P65UP5", "REV 2.X"),
    SYSV("Compaq", "ProLiant", "8500"),
    SYSV("Compaq", "ProLiant", "DL760"),
    SYSV("OQO", "ZEPTO", "00"),
    SYSV("ULI", "EV4873", "5a"),
    SYSV("Microsoft Corporation", "Virtual Machine", "VS2005R2"),
    SYSV("Notebook", "MAM 2070", "5a"),
    SYSV("blue", "FB5601", "M606"),
    SYSV("GIGABYTE", "M912", "01"),
    BOARDV("Gigabyte Technology Co.,Ltd.", "M1022E", "1.02"),
    SYS("GIGABYTE", "Spring Peak"),
    SYS("GIGABYTE", "T1005"),
    SYS("GIGABYTE", "T1005M/P"),
    SYSV("Hewlett-Packard", "HP Pavilion dv9700", "Rev 1"),
    {},
};

const struct dmi_system_id i8042_dmi_nomux_table[] = {
    SYS("FUJITSU", "P7010"),
    SYS("FUJITSU SIEMENS", "0000000000"),
    SYS("FUJITSU", "LifeBook P Series"),
    SYS("FUJITSU", "LifeBook S Series"),
    SYS("FUJITSU", "LifeBook S6230"),
    SYS("FUJITSU", "FMVLT70H"),
    SYS("FUJITSU SIEMENS", "LIFEBOOK T3010"),
    SYS("FUJITSU SIEMENS", "LIFEBOOK E4010"),
    SYS("FUJITSU SIEMENS", "AMILO Pro V2010"),
    SYS("FUJITSU SIEMENS", "AMILO PRO V2030"),
    SYS("Matsushita", "CF-29"),
    SYS("Hewlett-Packard", "Pavilion dv4000 (EA032EA#ABF)"),
    SYSV("Hewlett-Packard", "HP Pavilion Notebook PC", "HP Pavilion Notebook ZT1000"),
    SYS("Hewlett-Packard", "Pavilion dv4000 (EH476UA#ABL)"),
    SYS("TOSHIBA", "Satellite P10"),
    SYS("TOSHIBA", "EQUIUM A110"),
    SYS("TOSHIBA", "SATELLITE C850D"),
    SYS("ALIENWARE", "Sentia"),
    SYS("SHARP", "PC-MM20 Series"),
    SYS("Sony Corporation", "VGN-FS115B"),
    SYS("Sony Corporation", "VGN-FZ240E"),
    { .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Sony Corporation"), DMI_MATCH(DMI_BOARD_NAME, "VAIO") } },
    SYS("Amoi Electronics CO.,LTD.", "M636/A737 platform"),
    SYS("LENOVO", "076804U"),
    SYS("Acer", "Aspire 1360"),
    SYS("Gericom", "N34AS6"),
    SYS("IBM", "2656"),
    SYS("Dell Inc.", "XPS M1530"),
    SYS("COMPAL", "HEL80I"),
    SYS("Dell Inc.", "Vostro1510"),
    SYSV("Acer", "Aspire 5536", "0100"),
    SYS("Dell Inc.", "Vostro V13"),
    SYS("Hewlett-Packard", "HP Pavilion dv4 Notebook PC"),
    {},
};

const struct dmi_system_id i8042_dmi_notimeout_table[] = {
    SYS("Dell Inc.", "Vostro V13"),
    SYS("Hewlett-Packard", "HP Pavilion dv4 Notebook PC"),
    {},
};

const struct dmi_system_id i8042_dmi_dritek_table[] = {
    SYS("Acer", "Aspire 5100"),
    SYS("Acer", "Aspire 5610"),
    SYS("Acer", "Aspire 5630"),
    SYS("Acer", "Aspire 5650"),
    SYS("Acer", "Aspire 5680"),
    SYS("Acer", "Aspire 5720"),
    SYS("Acer", "Aspire 9110"),
    SYS("Acer", "TravelMate 660"),
    SYS("Acer", "TravelMate 2490"),
    SYS("Acer", "TravelMate 4280"),
    {},
};

// Portables, whose AUX interrupt test is skipped when the firmware's
// description was sound.
const struct dmi_system_id i8042_dmi_laptop_table[] = {
    CHASSIS("8"),
    CHASSIS("9"),
    CHASSIS("10"),
    CHASSIS("14"),
    {},
};

// --- Plug and play ---------------------------------------------------------------------------

static struct resource *i8042_pnp_res(struct pnp_dev *dev, unsigned long type, unsigned int n)
{
    struct resource *res = pnp_get_resource(dev, type, n);
    return res && !(res->flags & (IORESOURCE_DISABLED | IORESOURCE_UNSET)) ? res : nullptr;
}

static void i8042_pnp_id_to_string(struct pnp_id *id, char *dst, size_t dst_size)
{
    strlcpy(dst, "PNP:", dst_size);
    for (; id; id = id->next) {
        strlcat(dst, " ", dst_size);
        strlcat(dst, id->id, dst_size);
    }
}

// The ports and interrupt of one description, and its names.
static void i8042_pnp_take(struct pnp_dev *dev, const struct pnp_device_id *did, int *irq,
                           char *name, size_t name_size, char *fw_id)
{
    struct resource *res = i8042_pnp_res(dev, IORESOURCE_IO, 0);
    if (res && resource_size(res) == 1)
        i8042_pnp_data_reg = (int)res->start;
    res = i8042_pnp_res(dev, IORESOURCE_IO, 1);
    if (res && resource_size(res) == 1)
        i8042_pnp_command_reg = (int)res->start;
    res = i8042_pnp_res(dev, IORESOURCE_IRQ, 0);
    if (res)
        *irq = (int)res->start;
    strlcpy(name, did->id, name_size);
    if (strlen(dev->name)) {
        strlcat(name, ":", name_size);
        strlcat(name, dev->name, name_size);
    }
    i8042_pnp_id_to_string(dev->id, fw_id, 128);
}

static int i8042_pnp_kbd_probe(struct pnp_dev *dev, const struct pnp_device_id *did)
{
    i8042_pnp_take(dev, did, &i8042_pnp_kbd_irq, i8042_pnp_kbd_name, sizeof(i8042_pnp_kbd_name),
                   i8042_kbd_firmware_id);
    // Keyboards may always wake the machine.
    device_set_wakeup_enable(&dev->dev, true);
    i8042_pnp_kbd_devices++;
    return 0;
}

static int i8042_pnp_aux_probe(struct pnp_dev *dev, const struct pnp_device_id *did)
{
    i8042_pnp_take(dev, did, &i8042_pnp_aux_irq, i8042_pnp_aux_name, sizeof(i8042_pnp_aux_name),
                   i8042_aux_firmware_id);
    i8042_pnp_aux_devices++;
    return 0;
}

static const struct pnp_device_id pnp_kbd_devids[] = {
    { "PNP0300", 0 }, { "PNP0301", 0 }, { "PNP0302", 0 }, { "PNP0303", 0 }, { "PNP0304", 0 },
    { "PNP0305", 0 }, { "PNP0306", 0 }, { "PNP0309", 0 }, { "PNP030a", 0 }, { "PNP030b", 0 },
    { "PNP0320", 0 }, { "PNP0343", 0 }, { "PNP0344", 0 }, { "PNP0345", 0 }, { "CPQA0D7", 0 },
    { "", 0 },
};

static const struct pnp_device_id pnp_aux_devids[] = {
    { "AUI0200", 0 }, { "FJC6000", 0 }, { "FJC6001", 0 }, { "PNP0f03", 0 }, { "PNP0f0b", 0 },
    { "PNP0f0e", 0 }, { "PNP0f12", 0 }, { "PNP0f13", 0 }, { "PNP0f19", 0 }, { "PNP0f1c", 0 },
    { "SYN0801", 0 }, { "", 0 },
};

static struct pnp_driver i8042_pnp_kbd_driver = {
    .name = "i8042 kbd",
    .id_table = pnp_kbd_devids,
    .probe = i8042_pnp_kbd_probe,
};

static struct pnp_driver i8042_pnp_aux_driver = {
    .name = "i8042 aux",
    .id_table = pnp_aux_devids,
    .probe = i8042_pnp_aux_probe,
};

static void i8042_pnp_exit(void)
{
    if (i8042_pnp_kbd_registered) {
        i8042_pnp_kbd_registered = false;
        pnp_unregister_driver(&i8042_pnp_kbd_driver);
    }
    if (i8042_pnp_aux_registered) {
        i8042_pnp_aux_registered = false;
        pnp_unregister_driver(&i8042_pnp_aux_driver);
    }
}

static int i8042_pnp_init(void)
{
    if (dmi_check_system(i8042_dmi_nopnp_table))
        i8042_nopnp = true;
    if (i8042_nopnp) {
        pr_info("PNP detection disabled\n");
        return 0;
    }
    if (!pnp_register_driver(&i8042_pnp_kbd_driver))
        i8042_pnp_kbd_registered = true;
    if (!pnp_register_driver(&i8042_pnp_aux_driver))
        i8042_pnp_aux_registered = true;
    if (!i8042_pnp_kbd_devices && !i8042_pnp_aux_devices) {
        i8042_pnp_exit();
        pr_info("PNP: No PS/2 controller found. Probing ports directly.\n");
        return 0;
    }

    char kbd_irq_str[12] = {}, aux_irq_str[12] = {};
    if (i8042_pnp_kbd_devices)
        snprintf(kbd_irq_str, sizeof(kbd_irq_str), "%d", i8042_pnp_kbd_irq);
    if (i8042_pnp_aux_devices)
        snprintf(aux_irq_str, sizeof(aux_irq_str), "%d", i8042_pnp_aux_irq);
    const char *both = i8042_pnp_kbd_devices && i8042_pnp_aux_devices ? "," : "";
    pr_info("PNP: PS/2 Controller [%s%s%s] at %#x,%#x irq %s%s%s\n", i8042_pnp_kbd_name, both,
            i8042_pnp_aux_name, i8042_pnp_data_reg, i8042_pnp_command_reg, kbd_irq_str, both,
            aux_irq_str);

    // A port beside the default one is a firmware mistake, not another controller.
    bool pnp_data_busted = false;
    if (((i8042_pnp_data_reg & ~0xf) == (i8042_data_reg & ~0xf) &&
         i8042_pnp_data_reg != i8042_data_reg) || !i8042_pnp_data_reg) {
        pr_warn("PNP: PS/2 controller has invalid data port %#x; using default %#x\n",
                i8042_pnp_data_reg, i8042_data_reg);
        i8042_pnp_data_reg = i8042_data_reg;
        pnp_data_busted = true;
    }
    if (((i8042_pnp_command_reg & ~0xf) == (i8042_command_reg & ~0xf) &&
         i8042_pnp_command_reg != i8042_command_reg) || !i8042_pnp_command_reg) {
        pr_warn("PNP: PS/2 controller has invalid command port %#x; using default %#x\n",
                i8042_pnp_command_reg, i8042_command_reg);
        i8042_pnp_command_reg = i8042_command_reg;
        pnp_data_busted = true;
    }
    if (!i8042_nokbd && !i8042_pnp_kbd_irq) {
        pr_warn("PNP: PS/2 controller doesn't have KBD irq; using default %d\n", i8042_kbd_irq);
        i8042_pnp_kbd_irq = i8042_kbd_irq;
        pnp_data_busted = true;
    }
    if (!i8042_noaux && !i8042_pnp_aux_irq) {
        if (!pnp_data_busted && i8042_pnp_kbd_irq) {
            pr_warn("PNP: PS/2 appears to have AUX port disabled, if this is incorrect please boot with i8042.nopnp\n");
            i8042_noaux = true;
        } else {
            pr_warn("PNP: PS/2 controller doesn't have AUX irq; using default %d\n", i8042_aux_irq);
            i8042_pnp_aux_irq = i8042_aux_irq;
        }
    }
    i8042_data_reg = i8042_pnp_data_reg;
    i8042_command_reg = i8042_pnp_command_reg;
    i8042_kbd_irq = i8042_pnp_kbd_irq;
    i8042_aux_irq = i8042_pnp_aux_irq;
    i8042_bypass_aux_irq_test = !pnp_data_busted && dmi_check_system(i8042_dmi_laptop_table);
    return 0;
}

int i8042_platform_init(void)
{
    if (!x86_platform.i8042_detect())
        return -ENODEV;
    i8042_kbd_irq = 1;
    i8042_aux_irq = 12;
    int retval = i8042_pnp_init();
    if (retval)
        return retval;
    struct quirk {
        const struct dmi_system_id *table;
        bool *flag;
    };
    const quirk quirks[] = {
        { i8042_dmi_reset_table, &i8042_reset },       { i8042_dmi_noloop_table, &i8042_noloop },
        { i8042_dmi_nomux_table, &i8042_nomux },       { i8042_dmi_notimeout_table, &i8042_notimeout },
        { i8042_dmi_dritek_table, &i8042_dritek },
    };
    for (const quirk &q : quirks)
        if (dmi_check_system(q.table))
            *q.flag = true;
    // Some firmware needs the gate through the controller to resume, and a
    // null command for its system-management code.
    unsigned char a20 = 0xdf;
    i8042_command(&a20, 0x10d1);
    i8042_command(nullptr, 0x00ff);
    return 0;
}

void i8042_platform_exit(void)
{
    i8042_pnp_exit();
}

}
