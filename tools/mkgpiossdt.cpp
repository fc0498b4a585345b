// Writes the ACPI GPIO test table (drivers/gpio/gpiolib-acpi_ktest_aml.h)
// to a file that a boot hands the emulator as a firmware table.
#include <stdio.h>
#include "../drivers/gpio/gpiolib-acpi_ktest_aml.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUT.aml\n", argv[0]);
        return 2;
    }
    static u8 table[2048];
    const u32 len = acpi_gpio_aml::firmware_table(table, sizeof(table));
    if (!len) {
        fprintf(stderr, "%s: the table does not fit\n", argv[0]);
        return 1;
    }
    FILE *f = fopen(argv[1], "wb");
    if (!f || fwrite(table, 1, len, f) != len || fclose(f)) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
