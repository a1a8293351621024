// A stand-in for the shell's application handle in unit tests: no windows, records channel
// messages and events, and a data folder of the test's choosing. Plus `RecordedCall`, which
// builds an `InvokeRequest` whose responder records every answer with the answering thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/shell/app.hpp"
#include "dorv/shell/ipc.hpp"

namespace dorv::testing {

class FakeApp : public shell::AppHandle {
 public:
  struct ChannelMessage {
    std::string label;
    std::uint64_t id;
    Json message;
  };

  const shell::AppContext& context() const override { return context_; }
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void send_channel(std::string_view label, std::uint64_t id, const Json& message) override;
  GtkWindow* gtk_window(std::string_view) const override { return nullptr; }
  WebKitWebView* webview(std::string_view) const override { return nullptr; }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  Status create_window(const shell::WindowConfig&) override { return {}; }
  void close_window(std::string_view) override {}
  void exit(int) override {}
  Result<std::filesystem::path> app_local_data_dir() const override { return data_dir; }

  std::vector<ChannelMessage> channel_messages() const;

  shell::AppContext context_;
  std::filesystem::path data_dir = "/nonexistent";

 private:
  mutable std::mutex mutex_;
  std::vector<ChannelMessage> channel_messages_;
};

struct Answer {
  bool ok = false;
  std::string body;  // JSON text: the result, or the error as a JSON string
  std::thread::id thread;
};

// One call and every answer it received.
class RecordedCall {
 public:
  RecordedCall(std::shared_ptr<shell::AppHandle> app, std::string command, shell::Payload payload,
               std::string label = "main");

  shell::InvokeRequest& request() { return request_; }
  // Waits up to `timeout` for the first answer.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t answer_count() const;
  // The error text of the first answer ("" for a success or no answer).
  std::string error();

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<Answer> answers;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  shell::InvokeRequest request_;
};

}  // namespace dorv::testing
