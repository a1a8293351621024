#include "lib/run.hpp"

#include <fcntl.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "dorv/common/log.hpp"
#include "dorv/common/malloc_policy.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/common/secret_string.hpp"
#include "brand/brand_page.hpp"
#include "brand/picked_paths.hpp"
#include "dorv/config/context.hpp"
#include "dorv/shell/extensions/deep_link.hpp"
#include "dorv/shell/extensions/dialog.hpp"
#include "dorv/shell/access.hpp"
#include "dorv/shell/extensions/file_system.hpp"
#include "dorv/shell/extensions/notification.hpp"
#include "dorv/shell/extensions/opener.hpp"
#include "dorv/shell/extensions/process.hpp"
#include "dorv/shell/extensions/updater.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "lib/window_events.hpp"
#include "dorv/edge/llama/runtime.hpp"
#include "dorv/edge/logs.hpp"
#include "mcp/servers.hpp"
#include "page_zoom.hpp"

namespace dorv::app {
namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message, int status = 101) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

// The loaded provider, unloaded when the process exits normally (static objects end at
// std::exit), so a leak-checking build sees a clean exit. OpenSSL's own clean-up was
// registered first and so runs after this.
struct TlsProviderHandle {
  OSSL_PROVIDER* provider = nullptr;
  ~TlsProviderHandle() {
    if (provider) OSSL_PROVIDER_unload(provider);
  }
};

// The TLS stack's provider is installed once per process, before any network use.
void install_tls_provider() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) fatal("a TLS crypto provider is already installed for this process");
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    fatal("failed to install the TLS crypto provider");
  static TlsProviderHandle handle{OSSL_PROVIDER_load(nullptr, "default")};
  if (!handle.provider) fatal("failed to install the TLS crypto provider");
}

// The result slot between the context builder thread and app_run.
struct ContextSlot {
  std::optional<shell::AppContext> context;
  bool panicked = false;
  const shell::EmbeddedAssets* assets = nullptr;
};

void* run_context_builder_thread(void* data) {
  auto* slot = static_cast<ContextSlot*>(data);
  try {
    slot->context = config::generate_context(slot->assets);
  } catch (...) {
    slot->panicked = true;
  }
  return nullptr;
}

shell::AppContext build_context_on_big_stack() {
  ContextSlot slot;
  slot.assets = &dorv_embedded_assets();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  if (pthread_attr_setstacksize(&attr, kContextStackSize) != 0 ||
      pthread_create(&thread, &attr, run_context_builder_thread, &slot) != 0) {
    pthread_attr_destroy(&attr);
    fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "dorv-context");
  pthread_join(thread, nullptr);
  if (slot.panicked || !slot.context) fatal("the generated application context panicked during creation");
  return std::move(*slot.context);
}

void on_run_event(shell::AppHandle&, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::Exit) return;
  stop_children_for_exit();
}

}  // namespace

void stop_children_for_exit() {
  // Unloads the cached server and kills every llama-server child still in use, so none
  // outlives the program.
  edge::stop_llama_servers_for_exit();
  rt::block_on(stop_all_mcp_servers());
  // Tool records queued for the edge log are written before the process goes.
  edge::flush_edge_log();
}

void prepare_process() {
  // A closed standard descriptor would be reused by the next open(); a later write meant for
  // stderr could then land in a data file.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
  // A write to a pipe whose reader has gone fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // Large messages (agent output lines, frames, downloads) leave memory once freed, instead of
  // staying in the arena of whichever thread freed them.
  keep_large_blocks_unpooled();
  // Secrets pass through this process: no core file may hold them, and no other process of
  // the user may attach to it or read its memory through /proc.
  protect_process_memory();
  // The web view's processes and every child are dumpable programs of their own, and a crash
  // would write what they hold (the page's keychain values, an MCP server's environment) into
  // a core file. The limit is inherited, so it is set before any of them starts; a developer
  // who wants cores sets DORV_CORE_DUMPS=1 (README). Only the soft limit: the hard one stays
  // the user's.
  keep_children_from_dumping_core();
}

void keep_children_from_dumping_core() {
  const char* wanted = std::getenv("DORV_CORE_DUMPS");
  if (wanted && std::string_view(wanted) == "1") return;
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) != 0) return;
  core.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &core);
}

void disable_dmabuf_renderer_unless_set() {
  // WebKit's DMA-BUF renderer fails on many virtual and older GPUs; an explicit setting,
  // even an empty one, is the user's choice.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
}

void app_run(int argc, char** argv) {
  log::init_from_env();
  install_tls_provider();
  disable_dmabuf_renderer_unless_set();

  shell::AppContext context = build_context_on_big_stack();

  shell::Builder builder;
  builder.single_instance(on_second_start)
      .manage(std::make_shared<PickedPaths>())
      .plugin(shell::make_deep_link_extension(std::vector<std::string>(argv, argv + argc)))
      .plugin(shell::make_opener_extension())
      .plugin(shell::make_file_system_extension(shell::scoped_path_check()))
      .plugin(shell::make_dialog_extension())
      .plugin(shell::make_notification_extension())
      .plugin(shell::make_updater_extension())
      .plugin(shell::make_process_extension())
      .plugin(make_brand_page_extension(context.config))
      .on_page_load(on_page_load)
      .setup(setup_app)
      .on_window_event(on_window_event)
      .invoke_handler(invoke_handler);

  auto app = builder.build(std::move(context));
  if (!app) fatal("error while building the application: " + app.error());
  std::exit(app->run(argc, argv, on_run_event));
}

}  // namespace dorv::app
