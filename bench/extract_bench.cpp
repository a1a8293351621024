// Kit extraction: the extractor, run exactly as preparation runs it, beside `unzip -q -d` on
// the same generated archive (60 MB in 5,000 entries, half text-like, half incompressible),
// each into a fresh folder, alternating, 10 runs each. Prints the median wall time and the
// median peak RSS of each (GNU time's numbers for the child).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/ws/cookbook/archive.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace {

namespace stdfs = std::filesystem;
using dorv::ChildCommand;

struct Sample {
  double seconds = 0;
  double peak_kib = 0;
};

// Runs `command` under /usr/bin/time and reads its elapsed time and peak RSS.
Sample timed(ChildCommand command) {
  const std::string program = command.program == "python3" ? "/usr/bin/python3" : command.program;
  command.args.insert(command.args.begin(), {"-f", "%e %M", program});
  command.program = "/usr/bin/time";
  command.search_path.reset();
  command.stderr_mode = dorv::Stdio::Pipe;
  auto done = dorv::run_child(command, {.timeout = std::chrono::seconds(120)});
  Sample sample;
  if (!done || !done->status.success()) {
    std::fprintf(stderr, "run failed: %s\n", done ? done->err.c_str() : done.error().c_str());
    std::exit(1);
  }
  std::sscanf(done->err.c_str() + done->err.rfind('\n', done->err.size() - 2) + 1, "%lf %lf", &sample.seconds,
              &sample.peak_kib);
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  dorv::testing::TempDir dir("dorv-extract-bench");
  const stdfs::path archive = dir.path() / "kit.zip";
  ChildCommand make;
  make.program = "/usr/bin/python3";
  make.args = {std::string(::dorv::build_tree::source_dir()) + "/edge-core/tests/fixtures/cookbook_archives.py", "bench", archive.string()};
  if (auto made = dorv::run_child(make, {.timeout = std::chrono::seconds(300)}); !made || !made->status.success()) {
    std::fprintf(stderr, "cannot build the archive\n");
    return 1;
  }
  std::printf("archive: %.1f MB\n", static_cast<double>(stdfs::file_size(archive)) / 1e6);

  std::vector<double> ours_s, ours_kib, unzip_s, unzip_kib;
  for (int run = 0; run < 10; ++run) {
    const stdfs::path job = dir.path() / ("job" + std::to_string(run));
    stdfs::create_directories(job);
    stdfs::copy_file(archive, job / "archive.zip");
    Sample ours = timed(dorv::edge::ws::cookbook::extractor_command(
        dorv::edge::ws::cookbook::find_python3("/usr/bin:/bin"), job, "Kit-1.0"));
    ours_s.push_back(ours.seconds);
    ours_kib.push_back(ours.peak_kib);

    const stdfs::path out = dir.path() / ("unzip" + std::to_string(run));
    ChildCommand unzip;
    unzip.program = "/usr/bin/unzip";
    unzip.args = {"-q", "-d", out.string(), archive.string()};
    Sample theirs = timed(unzip);
    unzip_s.push_back(theirs.seconds);
    unzip_kib.push_back(theirs.peak_kib);
    stdfs::remove_all(job);
    stdfs::remove_all(out);
  }
  const double ours = median(ours_s), theirs = median(unzip_s);
  std::printf("extractor: median %.3f s, peak RSS %.0f KiB\n", ours, median(ours_kib));
  std::printf("unzip -q:  median %.3f s, peak RSS %.0f KiB\n", theirs, median(unzip_kib));
  std::printf("ratio: %.2fx\n", ours / theirs);
  return 0;
}
