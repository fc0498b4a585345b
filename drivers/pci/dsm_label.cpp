// The device-label _DSM's answer as text. The label is read only within
// its own length: an 8-bit string as it is, a buffer as UTF-16LE (what
// firmware's Unicode() makes); both stop at a NUL.
#include "dsm_label.h"
#include <tovra/kernel.h>
#include <tovra/nls.h>
#include <tovra/string.h>

extern "C" {

// A show callback returns less than a page; the newline follows.
static constexpr size_t LABEL_MAX = 4096 - 2;

ssize_t dsm_label_format(const union acpi_object *obj, char *buf, enum acpi_attr_enum attr)
{
    if (!obj || obj->type != ACPI_TYPE_PACKAGE || obj->package.count != 2 ||
        !obj->package.elements)
        return -1;
    const union acpi_object *index = &obj->package.elements[0];
    const union acpi_object *label = &obj->package.elements[1];
    if (index->type != ACPI_TYPE_INTEGER ||
        (label->type != ACPI_TYPE_STRING && label->type != ACPI_TYPE_BUFFER))
        return -1;
    if (attr == ACPI_ATTR_INDEX_SHOW)
        return snprintf(buf, LABEL_MAX + 1, "%llu\n", (unsigned long long)index->integer.value);
    size_t len;
    if (label->type == ACPI_TYPE_STRING) {
        len = label->string.pointer ? strnlen(label->string.pointer, label->string.length) : 0;
        len = min(len, LABEL_MAX);
        if (len)
            memcpy(buf, label->string.pointer, len);
    } else {
        const int units = label->buffer.pointer ? (int)(label->buffer.length / 2) : 0;
        int n = utf16s_to_utf8s((const wchar16_t *)label->buffer.pointer, units,
                                UTF16_LITTLE_ENDIAN, (u8 *)buf, (int)LABEL_MAX);
        len = n > 0 ? (size_t)n : 0;
    }
    buf[len++] = '\n';
    return (ssize_t)len;
}

}  // extern "C"
