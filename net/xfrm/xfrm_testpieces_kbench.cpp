// The test ESP type and modes in the benchmark image too: the ESP row runs
// over them. The same sources as the test image's; no rows of their own.
#include "xfrm_testesp_ktest.cpp"
#include "xfrm_testmode_ktest.cpp"
