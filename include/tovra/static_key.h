#pragma once
// Static keys are declared with the jump labels that implement them.
#include <tovra/jump_label.h>
