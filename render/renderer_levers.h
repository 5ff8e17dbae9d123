// Switches for benchmarks and tests that compare the renderer with and without one of its
// optional load-time steps. Every step is on by default, and a renderer reads the switches when
// it is built. They are not a setting of the library: no host can reach them.
#pragma once

namespace le {

struct RendererLevers {
  bool headCubic = true;  // the head cubic x2 rewrite
  bool coneHoist = true;  // the source-cone hoist of batch-1 standard graphs
};

void setRendererLevers(const RendererLevers& levers);
RendererLevers rendererLevers();

}  // namespace le
