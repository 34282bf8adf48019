// The reference machine center launcher shared with the machine_center label, built into this
// label's test executable as well.
#include "../machine_center/reference_machine_center.cc"
