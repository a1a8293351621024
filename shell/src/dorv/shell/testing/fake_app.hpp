// For tests: an application handle without the GTK application. It records events, channel
// messages and exit requests, hands out the windows and webviews a test registers, and keeps
// managed state like the real one.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dorv/shell/app.hpp"

namespace dorv::shell::testing {

// The event, channel and exit records are guarded by one mutex; the window, webview and data
// folder fields are read and changed without it.
class FakeApp final : public AppHandle {
 public:
  // Used for both emitted events and channel messages; for a channel message `event` holds the
  // channel id in decimal, so id 7 is stored as "7".
  struct Emitted {
    std::string label;  // empty: to every page
    std::string event;
    Json payload;
  };

  static std::shared_ptr<FakeApp> create(AppContext context = {}) {
    auto app = std::make_shared<FakeApp>();
    app->context_ = std::move(context);
    return app;
  }

  const AppContext& context() const override { return context_; }
  AppContext& mutable_context() { return context_; }

  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    // An empty label marks a broadcast, telling it apart from an emit_to record.
    emitted_.push_back({"", std::string(event), payload});
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(label), std::string(event), payload});
  }
  void send_channel(std::string_view label, std::uint64_t id, const Json& message) override {
    std::lock_guard lock(mutex_);
    channel_messages_.push_back({std::string(label), std::to_string(id), message});
  }
  GtkWindow* gtk_window(std::string_view label) const override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  WebKitWebView* webview(std::string_view label) const override {
    auto it = webviews_.find(std::string(label));
    return it == webviews_.end() ? nullptr : it->second;
  }
  // Labels come out in the map's sorted order, and only for windows still registered.
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
  }
  // Always fails and names the label, so code under test meets a creation error.
  Status create_window(const WindowConfig& window) override { return Err("FakeApp creates no windows: " + window.label); }
  // Only the window entry goes: the label's webview stays reachable through webview(), and nothing
  // is recorded.
  void close_window(std::string_view label) override { windows_.erase(std::string(label)); }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
  }
  Result<std::filesystem::path> app_local_data_dir() const override {
    // Fails until set_data_dir gives a folder, as for a test that needs none.
    if (data_dir_.empty()) return Err("no data folder in this test");
    return data_dir_;
  }

  // Without a view the label gets a window but keeps any webview set before.
  void set_window(const std::string& label, GtkWindow* window, WebKitWebView* view = nullptr) {
    windows_[label] = window;
    if (view) webviews_[label] = view;
  }
  void set_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }

  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<Emitted> channel_messages() const {
    std::lock_guard lock(mutex_);
    return channel_messages_;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }
  // Exit codes are kept; only events and channel messages are cleared.
  void clear() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
    channel_messages_.clear();
  }

 private:
  AppContext context_;
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_, channel_messages_;
  std::vector<int> exit_codes_;
  std::map<std::string, GtkWindow*> windows_;
  std::map<std::string, WebKitWebView*> webviews_;
  std::filesystem::path data_dir_;
};

}  // namespace dorv::shell::testing
