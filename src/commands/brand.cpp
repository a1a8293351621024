/*
 * Implements the brand bridge's commands. Network work (downloads, fetches, HTTP exchanges,
 * uploads) is packaged as a std::function and run on the blocking pool through run_pool_work, so
 * the coroutine only awaits it. Limits and caps are read from brand_net_options when each command
 * runs. File choosers are shown on the GTK main thread by ask_chooser, whose shared ChooserWait
 * carries the answer back to the awaiting coroutine. Keychain commands check the key, derive the
 * service name from the application identifier, then call the keychain helpers.
 */
#include "commands/brand.hpp"

#include <fmt/format.h>

#include "brand/brand_download.hpp"
#include "brand/brand_http.hpp"
#include "brand/brand_keychain.hpp"
#include "brand/brand_net.hpp"
#include "brand/brand_policy.hpp"
#include "brand/brand_upload.hpp"
#include "commands/pool_work.hpp"
#include "dorv/common/async_sync.hpp"
#include "dorv/common/base64.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/edge/mcp/server_config.hpp"
#include "dorv/shell/access.hpp"
#include "dorv/shell/extensions/dialog.hpp"

// The brand bridge's commands.

namespace dorv::app::commands {
namespace fs = std::filesystem;

namespace {

// Paths go to the page as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Shows the save chooser modal to the calling window and waits for the answer. Nullopt when
// the caller is not the webview of a window.
struct ChooserWait {
  // Set only after no_window or answer has been filled in, so a reader looks at them only after
  // waiting on it.
  rt::AsyncEvent answered;
  // True when the calling webview has no GTK window; answer then keeps its default value.
  bool no_window = false;
  shell::FileChooserAnswer answer;
};

std::shared_ptr<ChooserWait> ask_chooser(const CommandContext& context, shell::FileChooserRequest request) {
  auto wait = std::make_shared<ChooserWait>();
  auto stand_in = context.app ? context.app->state<shell::FileChooserStandIn>() : nullptr;
  shell::run_on_main_thread([app = context.app, label = context.webview_label, request = std::move(request),
                             stand_in, wait] {
    // The window is resolved on the main thread, where the GTK objects are used.
    GtkWindow* parent = app ? app->gtk_window(label) : nullptr;
    if (!parent) {
      wait->no_window = true;
      wait->answered.set();
      return;
    }
    auto done = [wait](shell::FileChooserAnswer answer) {
      wait->answer = std::move(answer);
      wait->answered.set();
    };
    if (stand_in && stand_in->show) {
      stand_in->show(parent, request, std::move(done));
    } else {
      shell::show_file_chooser(parent, request, std::move(done));
    }
  });
  return wait;
}

}  // namespace

// The download folder comes from the XDG environment, and the file name is sanitized before any
// network work. The pool job writes into a free name in that folder and answers with the written
// path as UTF-8 text.
rt::Task<Result<Json>> brand_download_url([[maybe_unused]] const CommandContext& context, std::string url,
                                          json_read::SecretMap headers, std::string suggested_name) {
  auto dirs = shell::BaseDirs::from_environment(std::nullopt);
  if (!dirs.download) {
    co_return Err("brand_download_url: no downloads dir: the XDG download folder (XDG_DOWNLOAD_DIR) is not set");
  }
  std::string name = sanitize_download_name(suggested_name);
  auto limit = brand_net_options().download_limit;
  // Everything the job needs is captured by value or by move, because it runs on a pool thread.
  std::function<Result<Json>()> work = [folder = *dirs.download, name, url = std::move(url),
                                        headers = std::move(headers), limit]() -> Result<Json> {
    auto written = download_to_free_name(folder, name, url, headers, limit);
    if (!written) return Err(std::move(written).error());
    return Json(path_text(*written));
  };
  std::string failure = "brand_download_url: write task: {}";
  co_return co_await run_pool_work(std::move(failure), std::move(work));
}

// Reads the whole body into memory under both fetch_limit and memory_body_cap, then returns it
// Base64-encoded as a JSON string.
rt::Task<Result<Json>> brand_fetch_bytes([[maybe_unused]] const CommandContext& context, std::string url,
                                         json_read::SecretMap headers) {
  const auto& options = brand_net_options();
  std::function<Result<Json>()> work = [url = std::move(url), headers = std::move(headers),
                                        limit = options.fetch_limit, cap = options.memory_body_cap]() -> Result<Json> {
    auto body = fetch_bounded(url, headers, limit, cap);
    if (!body) return Err(std::move(body).error());
    return Json(base64_encode(std::string_view(*body)));
  };
  std::string failure = "brand_fetch_bytes: task: {}";
  co_return co_await run_pool_work(std::move(failure), std::move(work));
}

rt::Task<Result<Json>> brand_save_url(const CommandContext& context, std::string url,
                                      json_read::SecretMap headers, std::string suggested_name) {
  // The window is looked up where the chooser is shown; a refused URL never shows one.
  if (auto gated = brand_url_gate(url); !gated) {
    // Without a window the window's text comes first.
    auto wait = std::make_shared<bool>(false);
    // The gate has already failed, but the window check still runs on the main thread, where
    // gtk_window is called; the coroutine waits on looked before reading the shared flag.
    std::shared_ptr<rt::AsyncEvent> looked = std::make_shared<rt::AsyncEvent>();
    shell::run_on_main_thread([app = context.app, label = context.webview_label, wait, looked] {
      *wait = app && app->gtk_window(label) != nullptr;
      looked->set();
    });
    co_await looked->wait();
    if (!*wait) co_return Err("current webview is not a WebviewWindow");
    co_return Err(std::move(gated).error());
  }
  // A save dialog whose proposed name is the sanitized suggestion.
  shell::FileChooserRequest request;
  request.saving = true;
  request.current_name = sanitize_download_name(suggested_name);
  auto wait = ask_chooser(context, std::move(request));
  co_await wait->answered.wait();
  if (wait->no_window) co_return Err("current webview is not a WebviewWindow");
  switch (wait->answer.kind) {
    case shell::FileChooserAnswer::Kind::Cancelled:
      co_return Json(false);
    case shell::FileChooserAnswer::Kind::NonPath:
      co_return Err(fmt::format("brand_save_url: non-path pick: {}", wait->answer.description));
    case shell::FileChooserAnswer::Kind::Paths:
      break;
  }
  // Only the first returned path is written to.
  fs::path chosen = wait->answer.paths.front();
  std::function<Result<Json>()> work = [chosen, url = std::move(url), headers = std::move(headers),
                                        limit = brand_net_options().save_limit]() -> Result<Json> {
    if (auto saved = save_to_path(chosen, url, headers, limit); !saved) return Err(std::move(saved).error());
    return Json(true);
  };
  std::string failure = "brand_save_url: write task: {}";
  co_return co_await run_pool_work(std::move(failure), std::move(work));
}
namespace {

// Shared body of brand_http and brand_http_bytes: the exchange runs on the pool under the given
// time limit and memory_body_cap, and the reply function turns a successful answer into JSON as
// text or as bytes.
rt::Task<Result<Json>> http_command(BrandHttpRequest req, std::chrono::milliseconds time_limit,
                                    Json (*reply)(const BrandHttpReply&)) {
  std::function<Result<Json>()> work = [req = std::move(req), time_limit, reply,
                                        cap = brand_net_options().memory_body_cap]() -> Result<Json> {
    auto answered = brand_http_exchange(req, time_limit, cap);
    if (!answered) return Err(std::move(answered).error());
    return reply(*answered);
  };
  std::string failure = "brand_net: task: {}";
  co_return co_await run_pool_work(std::move(failure), std::move(work));
}

}  // namespace

// Not a coroutine: it returns the task of http_command with http_limit and the text reply.
rt::Task<Result<Json>> brand_http([[maybe_unused]] const CommandContext& context, BrandHttpRequest req) {
  return http_command(std::move(req), brand_net_options().http_limit, &brand_http_text_reply);
}

// The same path with http_bytes_limit and the bytes reply.
rt::Task<Result<Json>> brand_http_bytes([[maybe_unused]] const CommandContext& context, BrandHttpRequest req) {
  return http_command(std::move(req), brand_net_options().http_bytes_limit, &brand_http_bytes_reply);
}

// Filters are moved from the PickFilter records into the chooser request, and several files may be
// chosen.
rt::Task<Result<Json>> brand_pick_files(const CommandContext& context, std::shared_ptr<PickedPaths> picked_paths,
                                        std::vector<PickFilter> filters) {
  shell::FileChooserRequest request;
  request.multiple = true;
  for (auto& filter : filters) {
    request.filters.push_back(shell::FileChooserFilter{std::move(filter.name), std::move(filter.extensions)});
  }
  auto wait = ask_chooser(context, std::move(request));
  co_await wait->answered.wait();
  if (wait->no_window) co_return Err("current webview is not a WebviewWindow");
  switch (wait->answer.kind) {
    case shell::FileChooserAnswer::Kind::Cancelled:
      co_return Json::array();
    case shell::FileChooserAnswer::Kind::NonPath:
      co_return Err(fmt::format("brand_pick_files: non-path pick: {}", wait->answer.description));
    case shell::FileChooserAnswer::Kind::Paths:
      break;
  }
  // Registered in the dialog's order; one that fails ends the call, earlier ones stay.
  std::vector<PickedFile> picked;
  for (const auto& path : wait->answer.paths) {
    // Each path is registered in the shared PickedPaths, which open_picked_file and brand_upload
    // later consult.
    auto registered = pick_registry_register(*picked_paths, path);
    if (!registered) co_return Err(std::move(registered).error());
    picked.push_back(std::move(*registered));
  }
  co_return picked_files_json(picked);
}

rt::Task<Result<Json>> brand_read_picked_file([[maybe_unused]] const CommandContext& context,
                                              std::shared_ptr<PickedPaths> picked_paths, std::string path) {
  // Opened as the gate admits it: the bytes read are the admitted file's even if its path
  // is swapped for a link a moment later.
  auto opened = open_picked_file(*picked_paths, path);
  // A refused path returns the gate's text unchanged; other open failures are prefixed with the
  // command name and the canonical path.
  if (!opened && opened.error().kind == PickedOpenError::Kind::Refused) co_return Err(std::move(opened.error().text));
  if (!opened) {
    co_return Err(fmt::format("brand_read_picked_file: read {}: {}", path_text(opened.error().canonical),
                              opened.error().text));
  }
  // Bounded, on the pool: a huge or growing file must not fill memory or hold a runtime thread.
  std::function<Result<Json>()> work = [file = std::make_shared<OpenedPickedFile>(std::move(*opened))]() -> Result<Json> {
    // The opened file is carried in a shared_ptr so the copyable std::function can hold it; the
    // descriptor the gate opened is read, not the path again.
    auto bytes = read_descriptor_bounded(file->fd.get(), file->size, kPickedReadCap);
    if (!bytes) {
      return Err(fmt::format("brand_read_picked_file: read {}: {}", path_text(file->canonical), bytes.error()));
    }
    // A body longer than kPickedReadCap is refused whole rather than cut short.
    if (bytes->size() > kPickedReadCap) return Err("brand_read_picked_file: file exceeds the upload cap");
    return Json(base64_encode(std::string_view(*bytes)));
  };
  std::string failure = "brand_read_picked_file: read task: {}";
  co_return co_await run_pool_work(std::move(failure), std::move(work));
}

// Sets only the in-memory body cap and passes the upload path gate; run_brand_upload does the
// rest, and its task is returned directly.
rt::Task<Result<Json>> brand_upload([[maybe_unused]] const CommandContext& context,
                                    std::shared_ptr<PickedPaths> picked_paths, BrandUploadRequest req) {
  UploadSettings settings;
  settings.body_cap = brand_net_options().memory_body_cap;
  return run_brand_upload(std::move(picked_paths), std::move(req), settings, upload_path_gate());
}

namespace {

// The keychain service of the configured application identifier.
Result<std::string> keychain_service(const CommandContext& context) {
  // Without an application handle there is no identifier to name the service.
  if (!context.app) return Err("keychain: no application configuration");
  return edge::keychain_service_name(context.app->config().identifier);
}

}  // namespace

// Each keychain command checks the key first, then derives the service, and stops at the first
// error, so a refused key never reaches the keychain.
Result<Json> keychain_get(const CommandContext& context, std::string key) {
  if (auto allowed = check_keychain_key_allowed(key); !allowed) return Err(std::move(allowed).error());
  auto service = keychain_service(context);
  if (!service) return Err(std::move(service).error());
  return brand_keychain_get(*service, key);
}
Result<Json> keychain_set(const CommandContext& context, std::string key, SecretString value) {
  if (auto allowed = check_keychain_key_allowed(key); !allowed) return Err(std::move(allowed).error());
  auto service = keychain_service(context);
  if (!service) return Err(std::move(service).error());
  // Only a view of the secret is passed on; the SecretString stays owned here.
  return brand_keychain_set(*service, key, value.view());
}
Result<Json> keychain_delete(const CommandContext& context, std::string key) {
  if (auto allowed = check_keychain_key_allowed(key); !allowed) return Err(std::move(allowed).error());
  auto service = keychain_service(context);
  if (!service) return Err(std::move(service).error());
  return brand_keychain_delete(*service, key);
}

}  // namespace dorv::app::commands
