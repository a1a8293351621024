// An application handle for tests: records what commands ask of the shell (events, exit
// codes, closed windows) and serves the GTK windows a test registers.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dorv/shell/app.hpp"

namespace dorv::app::testing {

// Every recorded call (events, exit codes, closed windows) and the label list sit behind one
// mutex. The getters return copies, so a test can read them while commands still answer on other
// threads.
class FakeAppHandle : public shell::AppHandle {
 public:
  FakeAppHandle() { context_.config.identifier = "com.zyq.desktop.test"; }

  const shell::AppContext& context() const override { return context_; }
  shell::AppContext& mutable_context() { return context_; }

  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  // The label is dropped, so targeted events land in the same list as broadcasts, and events()
  // cannot tell them apart.
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    emit(event, payload);
  }
  // Channel messages are discarded, not recorded.
  void send_channel(std::string_view, std::uint64_t, const Json&) override {}

  // Labels never registered with set_window give nullptr. The handle only stores the pointers and
  // never frees the windows.
  GtkWindow* gtk_window(std::string_view label) const override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  WebKitWebView* webview(std::string_view) const override { return nullptr; }
  // Only the list given to set_labels is returned, empty by default; windows registered with
  // set_window do not appear here.
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    return labels_;
  }
  // Window creation always reports success and records nothing.
  Status create_window(const shell::WindowConfig&) override { return {}; }
  void close_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    closed_.emplace_back(label);
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
  }
  // A stored error takes precedence over any directory set, and without either the path is
  // "/nonexistent".
  Result<std::filesystem::path> app_local_data_dir() const override {
    if (data_dir_error_) return Err(*data_dir_error_);
    return data_dir_;
  }

  // Test controls.
  void set_window(const std::string& label, GtkWindow* window) { windows_[label] = window; }
  void set_labels(std::vector<std::string> labels) {
    std::lock_guard lock(mutex_);
    labels_ = std::move(labels);
  }
  void set_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }
  void set_data_dir_error(std::string error) { data_dir_error_ = std::move(error); }

  std::vector<std::string> event_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, payload] : events_) names.push_back(name);
    return names;
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }
  std::vector<std::string> closed_windows() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Only the recorded calls are reset; labels, windows, the data folder and its error stay as the
  // test set them.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    exit_codes_.clear();
    closed_.clear();
  }

 private:
  shell::AppContext context_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<int> exit_codes_;
  std::vector<std::string> closed_;
  std::vector<std::string> labels_;
  std::map<std::string, GtkWindow*> windows_;
  std::filesystem::path data_dir_ = "/nonexistent";
  std::optional<std::string> data_dir_error_;
};

}  // namespace dorv::app::testing
