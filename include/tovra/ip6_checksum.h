#pragma once
// The IPv6 pseudo-header sum of the transports: csum_ipv6_magic of the
// architecture's checksum routines.
#include <tovra/types.h>
#include <tovra/checksum.h>
#include <uapi/tovra/in6.h>
