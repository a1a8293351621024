// A large file read from the page with "plugin:fs|read_file", through the real bridge:
// the page's time from invoke to the Uint8Array in hand, and the memory growth of the program
// (this process plus its WebKit processes, resident set sampled every 5 ms) over the file size.
// Usage: bench_fs_read <file>   (bench/run.sh makes a 200 MiB file and times `cat` beside it)
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <iterator>
#include <thread>
#include <vector>

#include "dorv/config/context.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/extensions/file_system.hpp"

namespace shell = dorv::shell;
namespace fs = std::filesystem;

namespace {

// Reads the VmRSS line of /proc/<pid>/status in KiB. stol skips the spaces after the label and
// stops at " kB". Returns 0 when the file cannot be read, for example when the process has already
// exited.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// This process and every process below it (WebKit's web and network processes).
long program_rss_kib() {
  // Breadth-first walk over the process tree. Each child found is added to parents, and the loop
  // re-checks parents.size() on every pass, so grandchildren are visited too and their RSS is
  // added.
  long total = rss_kib(getpid());
  std::vector<pid_t> parents{getpid()};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    std::ifstream children("/proc/" + std::to_string(parents[i]) + "/task/" + std::to_string(parents[i]) + "/children");
    pid_t child = 0;
    while (children >> child) {
      parents.push_back(child);
      total += rss_kib(child);
    }
  }
  return total;
}

// These are globals because the callbacks below are capture-less lambdas turned into C function
// pointers. peak is written by the sampler thread, and the JavaScript completion callback clears
// sampling.
std::atomic<long> peak{0};
std::atomic<bool> sampling{true};
std::string file;
long baseline = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  // canonical throws when the path does not exist, so a missing file ends the program here before
  // any window is made.
  file = fs::canonical(argv[1]).string();
  shell::AppContext context;
  context.config.identifier = "com.zyq.desktop.bench.fsread";
  context.config.csp = dorv::config::kContentSecurityPolicy;
  shell::WindowConfig main;
  main.title = "bench";
  context.config.windows.push_back(main);
  context.assets = &dorv_embedded_assets();
  // The page's own cost of receiving the bytes, beside the file read: the same bytes, already in
  // memory, answered through the same bridge (a custom-scheme response the page reads whole, as
  // a fetch of an app:// asset is).
  static std::vector<std::uint8_t> held;
  {
    // The whole file is loaded before the page starts. Its memory is therefore already in the
    // baseline taken at load finish and is not counted as growth.
    std::ifstream in(file, std::ios::binary);
    held.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  shell::Extension memory;
  memory.name = "benchmem";
  // Only op "bytes" is handled here, answered with the held bytes as a binary reply. Any other op
  // returns false.
  memory.handle = [](shell::InvokeRequest& request, std::string_view op) {
    if (op != "bytes") return false;
    request.responder.resolve_binary(shell::BinaryAnswer(held));
    return true;
  };
  shell::Builder builder;
  builder.plugin(std::move(memory));
  builder.plugin(shell::make_file_system_extension(
                     [](const shell::InvokeRequest&, std::string_view, const fs::path& path) { return shell::canonical_for_write(path); }))
      .setup([](shell::AppHandle& app) -> dorv::Status {
        WebKitWebView* view = app.webview("main");
        // load-changed fires for several stages, and only WEBKIT_LOAD_FINISHED goes on. The
        // baseline is taken first, then a detached thread samples the process tree every 5 ms
        // until sampling turns false.
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                           if (e != WEBKIT_LOAD_FINISHED) return;
                           baseline = program_rss_kib();
                           std::thread([] {
                             while (sampling) {
                               peak = std::max(peak.load(), program_rss_kib());
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                             }
                           }).detach();
                           // The script times the fs read, reports -1 as the length if the reply
                           // is not a Uint8Array, then times the in-memory read. It returns four
                           // numbers that the callback reads by index 0 to 3.
                           std::string body =
                               "const t0 = performance.now();"
                               "const bytes = await window.__DORV__.invoke('plugin:fs|read_file', {path: " +
                               dorv::to_compact(dorv::Json(file)) +
                               "});"
                               "const ms = performance.now() - t0;"
                               "const length = bytes instanceof Uint8Array ? bytes.length : -1;"
                               "const t1 = performance.now();"
                               "const again = await window.__DORV__.invoke('plugin:benchmem|bytes', {});"
                               "return [ms, length, performance.now() - t1, again.length];";
                           webkit_web_view_call_async_javascript_function(
                               v, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                               +[](GObject* src, GAsyncResult* res, gpointer app) {
                                 // Sampling stops first, so the peak covers only the two reads.
                                 sampling = false;
                                 GError* error = nullptr;
                                 JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                                     WEBKIT_WEB_VIEW(src), res, &error);
                                 if (!value) {
                                   std::printf("fs read_file: failed: %s\n", error ? error->message : "?");
                                 } else {
                                   double ms = jsc_value_to_double(jsc_value_object_get_property_at_index(value, 0));
                                   double length = jsc_value_to_double(jsc_value_object_get_property_at_index(value, 1));
                                   double size_mib = static_cast<double>(fs::file_size(file)) / (1024 * 1024);
                                   // Growth is peak minus baseline in KiB, divided by 1024. For a
                                   // 200 MiB file with baseline 290,400 KiB and peak 700,000 KiB,
                                   // this gives 400 MiB, printed as 2.00 x the file.
                                   double growth_mib = static_cast<double>(peak.load() - baseline) / 1024;
                                   std::printf(
                                       "fs read_file of %.0f MiB from the page: %.0f ms (%.0f bytes received), "
                                       "peak memory growth %.0f MiB = %.2f x the file\n",
                                       size_mib, ms, length, growth_mib, growth_mib / size_mib);
                                   double memory_ms = jsc_value_to_double(jsc_value_object_get_property_at_index(value, 2));
                                   double memory_length =
                                       jsc_value_to_double(jsc_value_object_get_property_at_index(value, 3));
                                   std::printf(
                                       "the same bytes from memory through the same bridge (the page's own cost): "
                                       "%.0f ms (%.0f bytes received)\n",
                                       memory_ms, memory_length);
                                 }
                                 // The app exits with 0 after either branch, so a failed read
                                 // still ends the run.
                                 static_cast<shell::AppHandle*>(app)->exit(0);
                               },
                               data);
                         }),
                         &app);
        return {};
      });
  auto app = builder.build(std::move(context));
  if (!app) return 1;
  // run gets an argv holding only a program name, so the file argument is not passed on to the
  // toolkit.
  char arg0[] = "bench_fs_read";
  char* args[] = {arg0, nullptr};
  return app->run(1, args, nullptr);
}
