/* The motion family's header compiles as C. */
#include "le/le_motion.h"

int le_motion_c_header_ok(void) { return le_motion_last_error() != 0 ? 1 : 0; }
