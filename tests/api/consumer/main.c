#include <stdio.h>

#include "le/le.h"

/* Without arguments: resolves a bundle path. With a bundle directory: also opens it and renders
 * one idle-loop frame, which loads ONNX Runtime and runs a model. */
int main(int argc, char** argv) {
  char out[256];
  if (le_bundle_resolve_handle("/nonexistent-bundle", out, sizeof out) != 1) return 1;
  printf("le_core %s, %d keypoint rows, %s\n", le_version(), le_host_kp_rows(), out);
  if (argc < 2) return 0;
  le_ctx* ctx = le_create(argv[1], "b1", 1, NULL);
  if (!ctx) {
    fprintf(stderr, "%s\n", le_last_error());
    return 1;
  }
  const float* crop = le_render_drive_crop(ctx, 0);
  if (!crop) fprintf(stderr, "%s\n", le_last_error());
  else printf("rendered a %d x %d crop\n", le_crop(ctx), le_crop(ctx));
  le_destroy(ctx);
  return crop ? 0 : 1;
}
