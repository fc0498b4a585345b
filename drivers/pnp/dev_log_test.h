#pragma once
// What the plug-and-play code under host test logged on its devices, one
// message after the other.
#include <string>

extern std::string pnp_dev_log;
