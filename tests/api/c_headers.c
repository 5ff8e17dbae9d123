#include "le/le.h"
#include "le/le_a2x.h"
#include "le/le_fca.h"
#include "le/le_motion.h"
int main(void) { return le_host_kp_rows() == 21 && le_version() != 0 ? 0 : 1; }
