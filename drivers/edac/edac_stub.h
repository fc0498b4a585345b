#pragma once
// The "edac_report=" parser, for its test.
namespace edac_detail {
// 0, or -EINVAL without a value; a value naming no policy changes nothing.
int report_setup(const char *str);
}
