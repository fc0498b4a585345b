#pragma once
#include <tovra/types.h>

extern "C" {
// a * b / gcd(a, b) in unsigned long arithmetic: the product must fit in 32
// bits. With one argument 0 the other is returned.
unsigned long lcm(unsigned long a, unsigned long b) __attribute__((const));
}
