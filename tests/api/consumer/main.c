#include <stdio.h>

#include "le/le.h"

int main(void) {
  char out[256];
  if (le_bundle_resolve_handle("/nonexistent-bundle", out, sizeof out) != 1) return 1;
  printf("le_core %s, %d keypoint rows, %s\n", le_version(), le_host_kp_rows(), out);
  return 0;
}
