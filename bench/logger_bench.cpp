// Cost of the logger: a call at a disabled level, and an enabled INFO entry written to the log
// file (standard output sent to /dev/null), with the heap allocations each entry makes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "base/error.hpp"
#include "logging/logging.hpp"

namespace {

// Allocations made by the calling thread.
thread_local std::uint64_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  ++allocations;
  const auto alignment = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace logging = gw::logging;

// Sets the logger up once, at INFO, in a temp dir, with standard output going to /dev/null.
void setUpOnce() {
  static const bool done = [] {
    static std::string dir =
        (std::filesystem::temp_directory_path() / "gw-logger-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    const int null_fd = ::open("/dev/null", O_WRONLY);
    logging::detail::SetStandardStreams(null_fd, STDERR_FILENO);
    // 64 MB files and one backup keep the disk use bounded over long runs.
    logging::SetLoggerCfg(dir + "/", "harlune-vnc.log", "info", 64, 1, 1, false, true);
    return true;
  }();
  (void)done;
}

void BM_DisabledLevel(benchmark::State& state) {
  setUpOnce();
  const gw::Error err("connection refused");
  std::int64_t i = 0;
  for (auto _ : state) {
    logging::Debugf("uri:%s; peer %d failed: %v", "/ws", i++, err);
  }
}
BENCHMARK(BM_DisabledLevel);

void BM_EnabledInfoToFile(benchmark::State& state) {
  setUpOnce();
  const gw::Error err("connection refused");
  const std::string instance = "3f8a1c2e-7b4d-4e9a-a1b2-c3d4e5f60718";
  // The first entry of a thread sizes its buffers.
  logging::Infof("warm-up %s", instance);
  const std::uint64_t before = allocations;
  std::int64_t i = 0;
  for (auto _ : state) {
    logging::Infof("vnc backend for %s: peer %d failed: %v", instance, i++, err);
  }
  state.counters["allocs_per_entry"] = benchmark::Counter(
      static_cast<double>(allocations - before) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledInfoToFile)->Threads(1)->Threads(2);

void BM_EnabledValuesToFile(benchmark::State& state) {
  setUpOnce();
  const gw::Error err("connection refused");
  logging::Info("warm-up ", err);
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    logging::Warn("cannot connect to vnc backend: ", err);
  }
  state.counters["allocs_per_entry"] = benchmark::Counter(
      static_cast<double>(allocations - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EnabledValuesToFile);

}  // namespace

BENCHMARK_MAIN();
