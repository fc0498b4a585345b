#pragma once
// Plug-and-play devices described by ACPI device objects: the conversion
// between their resource templates (_CRS, _PRS, _SRS) and the device's
// resources and options.
#include <acpi/acrestyp.h>
#include <tovra/pnp.h>

extern "C" {

extern struct pnp_protocol pnpacpi_protocol;

// The device's `data` is its struct acpi_device. 0, or -1 when _CRS (or
// _PRS) is missing or cannot be walked; what was read before a failure stays.
int pnpacpi_parse_allocated_resource(struct pnp_dev *dev);
int pnpacpi_parse_resource_option_data(struct pnp_dev *dev);
// Records for _SRS, one per encodable descriptor of _CRS in its order plus
// the end tag; the caller frees buffer->pointer with kfree.
int pnpacpi_build_resource_template(struct pnp_dev *dev, struct acpi_buffer *buffer);
int pnpacpi_encode_resources(struct pnp_dev *dev, struct acpi_buffer *buffer);
// Seven characters: three upper-case letters, four upper-case hex digits.
int ispnpidacpi(const char *id);

} // extern "C"
