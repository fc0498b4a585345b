#pragma once
#include <tovra/types.h>

extern "C" {
// Characters printing val in decimal takes, a minus sign included.
int num_digits(int val);
}
