/*
 * Serves the dialog family. open and save run a native GTK file chooser, message runs a modal GTK
 * message dialog, and an injected page script reroutes window.alert and window.confirm to message.
 * Each handler checks the call's arguments and builds the dialog against the calling webview's
 * window. It then attaches a heap record, holding the responder or completion callback, to the
 * dialog's response signal; that signal handler takes ownership of the record, answers the page
 * and drops the dialog. show_file_chooser and extension_pattern can also be used outside this
 * family.
 */
#include "dorv/shell/extensions/dialog.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "dorv/common/log.hpp"
#include "dorv/shell/extensions/support.hpp"

namespace dorv::shell {

namespace fs = std::filesystem;

namespace {

// The non-writable flag makes a second injection return early. confirm resolves to the message
// call's boolean, or to false when no bridge exists, while alert always resolves to undefined.
constexpr std::string_view kPageScript = R"js((function () {
  "use strict";
  if (window.__DORV_DIALOG__) return;
  Object.defineProperty(window, "__DORV_DIALOG__", { value: true });
  function ask(args) {
    if (!window.__DORV__) return Promise.resolve(false);
    return window.__DORV__.invoke("plugin:dialog|message", args);
  }
  window.alert = function (message) {
    return ask({ message: message === undefined ? "" : String(message), kind: "info" }).then(function () {});
  };
  window.confirm = function (message) {
    return ask({ message: message === undefined ? "" : String(message), kind: "info", buttons: "OkCancel" });
  };
})();)js";

// The arguments of a call: the "options" object when there is one, else the whole object.
const Json& options_of(const Json& args) {
  // For {options: {title: "t"}} the inner object is used; for {title: "t"} the whole object is.
  const Json* options = json_member(args, "options");
  return (options && options->is_object()) ? *options : args;
}

GtkWindow* parent_of(const InvokeRequest& request) {
  // With no app the parent is null, so the dialog opens without a parent window.
  if (!request.app) return nullptr;
  return request.app->gtk_window(request.webview_label);
}

// The filters of a call's options: [{name, extensions: [..]}].
Result<std::vector<FileChooserFilter>> read_filters(const Json& options) {
  std::vector<FileChooserFilter> out;
  const Json* filters = json_member(options, "filters");
  // A missing or null "filters" means no filters, while any malformed entry rejects the whole
  // call.
  if (!filters || filters->is_null()) return out;
  if (!filters->is_array()) return Err("filters must be an array");
  for (const auto& entry : *filters) {
    if (!entry.is_object()) return Err("each filter must be an object {name, extensions}");
    FileChooserFilter filter;
    // A filter without a name gets an empty one.
    filter.name = json_string(entry, "name").value_or("");
    const Json* extensions = json_member(entry, "extensions");
    if (!extensions || !extensions->is_array()) return Err("a filter needs an array `extensions`");
    for (const auto& extension : *extensions) {
      if (!extension.is_string()) return Err("filter extensions must be strings");
      filter.extensions.push_back(extension.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileChooserFilter>& filters) {
  for (const auto& entry : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.name.c_str());
    for (const auto& extension : entry.extensions) {
      // Each extension becomes a case-insensitive glob through extension_pattern.
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

void apply_default_path(GtkFileChooser* chooser, const std::string& default_path, bool saving) {
  if (default_path.empty()) return;
  std::error_code ec;
  fs::path path(default_path);
  // An existing folder only sets the folder the chooser opens in.
  if (fs::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // Otherwise the parent folder is opened when it exists. Saving proposes the file name, and
  // opening preselects the file only if it exists. Saving with "/home/u/report.pdf" opens /home/u
  // with the name report.pdf.
  if (path.has_parent_path() && fs::is_directory(path.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  }
  if (saving && path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  if (!saving && fs::exists(path, ec)) gtk_file_chooser_set_filename(chooser, path.c_str());
}

struct ChooserCall {
  FileChooserDone done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The handler takes ownership of the record made in show_file_chooser and frees it when this
  // function returns.
  std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(data));
  FileChooserAnswer answer;
  // Any response other than accept passes the default-constructed answer on.
  if (response == GTK_RESPONSE_ACCEPT) {
    answer.kind = FileChooserAnswer::Kind::Paths;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next) {
      GFile* file = static_cast<GFile*>(item->data);
      char* path = g_file_get_path(file);
      if (path) {
        answer.paths.emplace_back(path);
        g_free(path);
      } else if (answer.kind == FileChooserAnswer::Kind::Paths) {
        char* uri = g_file_get_uri(file);
        answer.kind = FileChooserAnswer::Kind::NonPath;
        answer.description = fmt::format("{} has no local path", uri ? uri : "the chosen file");
        g_free(uri);
      }
    }
    g_slist_free_full(files, g_object_unref);
    // An accept with no files becomes NonPath, so a Paths answer holds at least one path.
    if (answer.kind == FileChooserAnswer::Kind::Paths && answer.paths.empty()) {
      answer.kind = FileChooserAnswer::Kind::NonPath;
      answer.description = "the dialog answered without a file";
    }
    // Paths gathered before a non-local file are dropped, so a NonPath answer carries none.
    if (answer.kind == FileChooserAnswer::Kind::NonPath) answer.paths.clear();
  }
  // The chooser's own reference is dropped before the callback runs.
  g_object_unref(dialog);
  call->done(std::move(answer));
}

void run_chooser(InvokeRequest& request, bool saving) {
  auto args = ext::args_object(request);
  if (!args) return request.responder.reject(args.error());
  const Json& options = options_of(**args);
  auto title = ext::optional_string_arg(options, "title");
  auto default_path = ext::optional_string_arg(options, "defaultPath");
  auto multiple = ext::bool_arg(options, "multiple", false);
  auto directory = ext::bool_arg(options, "directory", false);
  // The first failing option, in the order title, defaultPath, multiple, directory, supplies the
  // rejection text.
  if (!title || !default_path || !multiple || !directory) {
    return request.responder.reject(!title          ? title.error()
                                    : !default_path ? default_path.error()
                                    : !multiple     ? multiple.error()
                                                    : directory.error());
  }
  auto filters = read_filters(options);
  if (!filters) return request.responder.reject(filters.error());
  FileChooserRequest chooser;
  chooser.saving = saving;
  // Saving forces a single, non-folder choice whatever the options say.
  chooser.multiple = !saving && *multiple;
  chooser.directory = !saving && *directory;
  chooser.title = title->value_or(saving ? "Save File" : (*directory ? "Open Folder" : "Open File"));
  chooser.default_path = default_path->value_or("");
  chooser.filters = std::move(*filters);
  // The shape of the answer is fixed here: a list when multiple is set, else the single path. A
  // cancel resolves null, and a non-local file rejects.
  bool list = chooser.multiple;
  show_file_chooser(parent_of(request), chooser, [responder = request.responder, list](FileChooserAnswer answer) {
    switch (answer.kind) {
      case FileChooserAnswer::Kind::Cancelled:
        return responder.resolve(nullptr);
      case FileChooserAnswer::Kind::NonPath:
        return responder.reject(answer.description);
      case FileChooserAnswer::Kind::Paths:
        if (list) return responder.resolve(Json(answer.paths));
        // front() is reached only for Paths, which on_chooser_response never leaves empty.
        return responder.resolve(answer.paths.front());
    }
  });
}

struct MessageCall {
  Responder responder;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageCall> call(static_cast<MessageCall*>(data));
  // Only OK and Yes count as true; Cancel, No, or closing the dialog any other way resolves false.
  call->responder.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void run_message(InvokeRequest& request) {
  auto args = ext::args_object(request);
  if (!args) return request.responder.reject(args.error());
  const Json& options = options_of(**args);
  // The text may sit beside "options" (message, {title, kind}) or inside it.
  auto message = ext::string_arg(**args, "message");
  if (!message) message = ext::string_arg(options, "message");
  if (!message) return request.responder.reject(message.error());
  auto title = ext::optional_string_arg(options, "title");
  auto kind = ext::optional_string_arg(options, "kind");
  auto buttons = ext::optional_string_arg(options, "buttons");
  auto ok_label = ext::optional_string_arg(options, "okLabel");
  auto cancel_label = ext::optional_string_arg(options, "cancelLabel");
  if (!title || !kind || !buttons || !ok_label || !cancel_label) {
    return request.responder.reject("message options title, kind, buttons, okLabel and cancelLabel must be strings");
  }
  // Any kind other than warning or error, including no kind at all, shows an info dialog.
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (*kind == "warning") type = GTK_MESSAGE_WARNING;
  if (*kind == "error") type = GTK_MESSAGE_ERROR;
  std::string which = buttons->value_or("Ok");
  if (which != "Ok" && which != "OkCancel" && which != "YesNo") {
    return request.responder.reject(fmt::format("unknown buttons `{}` (Ok, OkCancel or YesNo)", which));
  }
  GtkWindow* parent = parent_of(request);
  // The message is passed as a "%s" argument, so percent signs in it are not read as format codes.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", message->c_str());
  if (title->has_value()) gtk_window_set_title(GTK_WINDOW(dialog), (*title)->c_str());
  // For YesNo, cancelLabel and okLabel relabel the No and Yes buttons, and Yes is the default
  // response.
  if (which == "YesNo") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label->value_or("_No").c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label->value_or("_Yes").c_str(), GTK_RESPONSE_YES);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  } else {
    if (which == "OkCancel") {
      gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label->value_or("_Cancel").c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label->value_or("_OK").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  // The record is freed in on_message_response, which also destroys the dialog.
  auto* call = new MessageCall{request.responder};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
  gtk_widget_show(dialog);
}

}  // namespace

void show_file_chooser(GtkWindow* parent, const FileChooserRequest& request, FileChooserDone done) {
  // Saving takes precedence over directory when both are set.
  GtkFileChooserAction action = request.saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(), parent, action,
                                  request.saving ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
  // Only local files are offered, which matches the path lookup in on_chooser_response.
  gtk_file_chooser_set_local_only(as_chooser, TRUE);
  if (request.saving) gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
  // Multiple selection is refused when saving, even if the request asks for it.
  gtk_file_chooser_set_select_multiple(as_chooser, !request.saving && request.multiple);
  add_filters(as_chooser, request.filters);
  apply_default_path(as_chooser, request.default_path, request.saving);
  // current_name is applied after the default path, so it replaces the name taken from that path.
  if (request.saving && !request.current_name.empty()) {
    gtk_file_chooser_set_current_name(as_chooser, request.current_name.c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Ownership of the callback record passes to on_chooser_response.
  auto* call = new ChooserCall{std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

std::string extension_pattern(std::string_view extension) {
  // ".PNG" gives "*.[pP][nN][gG]", "a?" gives "*.[aA][?]", and "", "." or "*" give "*".
  if (extension.starts_with('.')) extension.remove_prefix(1);
  if (extension == "*" || extension.empty()) return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += fmt::format("[{}{}]", g_ascii_tolower(c), g_ascii_toupper(c));
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      pattern += fmt::format("[{}]", c);
    } else {
      pattern += c;
    }
  }
  return pattern;
}

Extension make_dialog_extension() {
  Extension ext;
  ext.name = "dialog";
  ext.page_script = std::string(kPageScript);
  ext.handle = [](InvokeRequest& request, std::string_view operation) -> bool {
    if (operation == "open") {
      run_chooser(request, false);
    } else if (operation == "save") {
      run_chooser(request, true);
    } else if (operation == "message") {
      run_message(request);
    } else {
      // Any other operation returns false, meaning this extension does not answer it.
      return false;
    }
    return true;
  };
  return ext;
}

}  // namespace dorv::shell
