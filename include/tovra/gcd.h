#pragma once
#include <tovra/types.h>

extern "C" {
// gcd(a, 0) is a; gcd(0, 0) is 0.
unsigned long gcd(unsigned long a, unsigned long b) __attribute__((const));
}
