// The test ESP type's algorithms in the benchmark image (apart from the
// transform code, as in the test image).
#include "xfrm_testcrypto_ktest.cpp"
