// The reference machine center fixture, shared with the machine-center tests.
#include "../machine_center/reference_machine_center.cc"
