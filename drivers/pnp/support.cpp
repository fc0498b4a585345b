// Plug-and-play IDs: the compressed EISA form, the per-device list and the
// matching of driver IDs against it.
#include "base.h"
#include <tovra/ctype.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

// Handles the seven-character IDs by which devices and drivers are paired. pnp_eisa_id_to_string
// unpacks the 32-bit form, pnp_append_id stores text IDs on a list, and match_device walks a
// driver's table, asking compare_pnp_id whether an entry fits some ID of the device. pnp_is_active
// judges a device by its resource list instead.
void *pnp_alloc(long size)
{
    void *result = kzalloc(size, GFP_KERNEL);
    if (!result) {
        pr_err("pnp: Out of Memory\n");
        return nullptr;
    }
    return result;
}

void pnp_free_ids(struct pnp_id *id)
{
    while (id) {
        struct pnp_id *next = id->next;
        kfree(id);
        id = next;
    }
}

void pnp_eisa_id_to_string(u32 id, char *str)
{
    // Stored most significant byte first.
    id = ((id & 0xff) << 24) | ((id & 0xff00) << 8) | ((id >> 8) & 0xff00) | (id >> 24);
    // 0x0105d041 is 0x41d00501 after the swap: the letter fields are 16, 14 and 16, giving PNP,
    // and the low half prints as 0501. str needs room for 8 bytes.
    str[0] = (char)('@' + ((id >> 26) & 0x3f));
    str[1] = (char)('@' + ((id >> 21) & 0x1f));
    str[2] = (char)('@' + ((id >> 16) & 0x1f));
    static const char hex[] = "0123456789abcdef";
    str[3] = hex[(id >> 12) & 0xf];
    str[4] = hex[(id >> 8) & 0xf];
    str[5] = hex[(id >> 4) & 0xf];
    str[6] = hex[id & 0xf];
    str[7] = '\0';
}

struct pnp_id *pnp_append_id(struct pnp_id **head, const char *id)
{
    auto *dev_id = (struct pnp_id *)kzalloc(sizeof(struct pnp_id), GFP_KERNEL);
    if (!dev_id)
        return nullptr;
    // Takes at most seven characters; the zeroed allocation supplies the terminator.
    for (int i = 0; i < 7 && id[i]; i++)
        dev_id->id[i] = i < 3 ? id[i] : (char)tolower(id[i]);
    struct pnp_id **ptr = head;
    while (*ptr)
        ptr = &(*ptr)->next;
    *ptr = dev_id;
    return dev_id;
}

struct pnp_id *pnp_add_id(struct pnp_dev *dev, const char *id)
{
    return pnp_append_id(&dev->id, id);
}

static bool compare_func(const char *a, const char *b)
{
    if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2])
        return false;
    for (int i = 3; i < 7; i++) {
        // A capital X on either side stands for any digit.
        if (a[i] != 'X' && b[i] != 'X' && toupper(a[i]) != toupper(b[i]))
            return false;
    }
    return true;
}

int compare_pnp_id(struct pnp_id *pos, const char *id)
{
    if (!pos || !id)
        return 0;
    // Seven characters exactly (counted here: most IDs are looked at often).
    size_t len = 0;
    // Stops at 8, so an overlong string is rejected without being read to its end.
    while (len < 8 && id[len])
        len++;
    if (len != 7)
        return 0;
    if (id[0] == 'A' && memcmp(id, "ANYDEVS", 7) == 0)
        return 1;
    for (; pos; pos = pos->next) {
        if (compare_func(pos->id, id))
            return 1;
    }
    return 0;
}

const struct pnp_device_id *match_device(struct pnp_driver *drv, struct pnp_dev *dev)
{
    const struct pnp_device_id *drv_id = drv->id_table;
    if (!drv_id)
        return nullptr;
    // An empty ID ends the table. Table order decides, so an early wildcard entry wins over a
    // later exact one.
    for (; drv_id->id[0]; drv_id++) {
        if (compare_pnp_id(dev->id, drv_id->id))
            return drv_id;
    }
    return nullptr;
}

int pnp_is_active(struct pnp_dev *dev)
{
    struct resource *res;
    res = pnp_get_resource(dev, IORESOURCE_IO, 0);
    // A 0-0 range counts as unset, and only the first entry of each range type is looked at. For
    // IRQ and DMA mere presence is enough, as 0 is a valid number.
    if (!res || (res->start == 0 && res->end <= 0)) {
        res = pnp_get_resource(dev, IORESOURCE_MEM, 0);
        if (!res || (res->start == 0 && res->end <= 0)) {
            if (!pnp_get_resource(dev, IORESOURCE_IRQ, 0) &&
                !pnp_get_resource(dev, IORESOURCE_DMA, 0))
                return 0;
        }
    }
    return 1;
}

} // extern "C"
