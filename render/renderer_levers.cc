/*
 * Keeps one process-wide copy of the switches behind a mutex and passes it in and out whole, so no
 * reader sees half an update.
 */
#include "render/renderer_levers.h"

#include <mutex>

namespace le {

namespace {

std::mutex& leverMutex() {
  static std::mutex m;
  return m;
}
RendererLevers& levers() {
  static RendererLevers l;
  return l;
}

}  // namespace

void setRendererLevers(const RendererLevers& l) {
  std::lock_guard<std::mutex> lock(leverMutex());
  levers() = l;
}

RendererLevers rendererLevers() {
  std::lock_guard<std::mutex> lock(leverMutex());
  return levers();
}

}  // namespace le
