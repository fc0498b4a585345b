// The kit's names of its status codes, for messages.
#include <acpi/acpi.h>

extern "C" {

const char *acpi_format_exception(acpi_status status)
{
    switch (status) {
    case AE_OK: return "AE_OK";
    case AE_ERROR: return "AE_ERROR";
    case AE_NO_ACPI_TABLES: return "AE_NO_ACPI_TABLES";
    case AE_NO_MEMORY: return "AE_NO_MEMORY";
    case AE_NOT_FOUND: return "AE_NOT_FOUND";
    case AE_SUPPORT: return "AE_SUPPORT";
    case AE_BAD_PARAMETER: return "AE_BAD_PARAMETER";
    case AE_BAD_ADDRESS: return "AE_BAD_ADDRESS";
    case AE_BAD_SIGNATURE: return "AE_BAD_SIGNATURE";
    case AE_BAD_HEADER: return "AE_BAD_HEADER";
    case AE_BAD_CHECKSUM: return "AE_BAD_CHECKSUM";
    case AE_INVALID_TABLE_LENGTH: return "AE_INVALID_TABLE_LENGTH";
    }
    return "UNKNOWN_STATUS_CODE";
}

}  // extern "C"
