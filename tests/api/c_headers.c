/*
 * Compiles the public headers together as C, then exits with 0 only when the library's version,
 * keypoint row count and slot count match the expected values.
 */
#include "le/le.h"
#include "le/le_a2x.h"
#include "le/le_fca.h"
#include "le/le_motion.h"
#include "le/le_tessera.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  char version[32];
  /* The header's version is the library's. */
  snprintf(version, sizeof version, "%d.%d.%d", LE_VERSION_MAJOR, LE_VERSION_MINOR,
           LE_VERSION_PATCH);
  if (strcmp(version, le_version()) != 0) {
    fprintf(stderr, "header %s, library %s\n", version, le_version());
    return 1;
  }
  return le_host_kp_rows() == 21 && le_tessera_slot_count() == 4 ? 0 : 1;
}
