#include <benchmark/benchmark.h>

#include <cstdlib>

#include "camera_root.h"

// Path mapping runs on every file and socket open; keep it cheap.
static void BM_CameraPathSandboxed(benchmark::State& state) {
  setenv("CAMERA_ROOT", "/tmp/camera-sandbox", 1);
  for (auto _ : state) benchmark::DoNotOptimize(CameraPath("/var/run/onvifevt.sck"));
}
BENCHMARK(BM_CameraPathSandboxed);

BENCHMARK_MAIN();
