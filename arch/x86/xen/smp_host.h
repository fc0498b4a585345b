#pragma once
// Host tests only: what the doubles of the SMP core under the Xen SMP code
// did, in order (smp_pv_test.cpp), with the hypervisor's and the event
// layer's calls the tests add to it.
#include <string>
#include <vector>

extern std::vector<std::string> xen_smp_log;
