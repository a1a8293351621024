#include "ws/link_host.hpp"

#include "dorv/common/base64.hpp"
#include "dorv/common/log.hpp"
#include "recording/screenshot.hpp"

namespace dorv::app {
namespace {

std::shared_ptr<spdlog::logger> session_log() {
  static auto log = log::logger("dorv_edge_stt::session");
  return log;
}

// Characters of a UTF-8 text: every byte that does not continue a character.
std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

bool valid_language_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxLanguageTagChars) return false;
  for (char c : tag) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const Json* at_path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* current = &value;
  for (auto key : keys) {
    current = json_member(*current, key);
    if (!current) return nullptr;
  }
  return current;
}

}  // namespace

DesktopLinkHost::DesktopLinkHost(shell::AppHandlePtr app, const std::filesystem::path& data_dir,
                                 Now now)
    : app_(std::move(app)),
      transcription_store_(data_dir / "transcribe"),
      now_(now ? std::move(now) : Now([] { return stt::Clock::now(); })) {}

void DesktopLinkHost::emit(std::string_view event, const Json& payload) {
  if (!app_) return;
  try {
    app_->emit(event, payload);
  } catch (...) {
    // A page event that cannot be delivered is not the link's problem.
  }
}

void DesktopLinkHost::report_status(edge::ws::LinkStatus status) {
  emit(kWsStatusEvent, Json(edge::ws::link_status_word(status)));
}

void DesktopLinkHost::forward_event(const Json& frame) { emit(kWsEventEvent, frame); }
void DesktopLinkHost::log_tool_call(const Json& record) { emit(kToolCallEvent, record); }
void DesktopLinkHost::log_inference(const Json& record) { emit(kInferenceLogEvent, record); }
void DesktopLinkHost::agent_turn_started() {}
void DesktopLinkHost::log_agent_activity(const Json&) {}
void DesktopLinkHost::inference_started() {}
void DesktopLinkHost::transcription_started() { emit(kTranscribeStartEvent, Json()); }
void DesktopLinkHost::transcription_status(std::string_view status) {
  emit(kTranscribeStatusEvent, Json(status));
}
void DesktopLinkHost::log_transcription(const Json& record) { emit(kTranscribeLogEvent, record); }

void DesktopLinkHost::live_transcription_message(const Json& frame) {
  auto id = json_string(frame, "request_id");
  if (!id) return;
  auto type = json_string(frame, "type");
  if (!type) return;
  if (*type == "input_audio_buffer.clear") {
    stt::LockedLiveSessions table(live_sessions_);
    stt::live_sessions_remove(table, *id);
  } else if (*type == "input_audio_buffer.append") {
    live_append(*id, frame);
  } else if (*type == "input_audio_buffer.commit") {
    live_commit(*id);
  } else if (*type == "transcription_session.update") {
    live_update(*id, frame);
  }
}

void DesktopLinkHost::live_append(const std::string& id, const Json& frame) {
  const Json* audio = json_member(frame, "audio");
  if (!audio || !audio->is_string()) return;
  const auto& text = audio->get_ref<const std::string&>();
  if (text.size() > kMaxAppendChars && utf8_length(text) > kMaxAppendChars) {
    session_log()->warn("transcribe: append {} exceeds the cap — dropped", id);
    return;
  }
  auto bytes = base64_decode(text);
  if (!bytes) {
    session_log()->warn("transcribe: append {} dropped — bad base64: {}", id, bytes.error());
    return;
  }
  auto now = now_();
  auto table = stt::live_sessions_lock_and_prune(live_sessions_, now);
  stt::LiveSession* session = stt::live_session_entry(table, id, now);
  if (!session) return;
  if (bytes->size() > kMaxLiveSessionBytes - session->audio.size()) {
    session_log()->warn("transcribe: session {} would exceed the byte cap — dropping this append", id);
    return;
  }
  session->audio.insert(session->audio.end(), bytes->begin(), bytes->end());
  session->last_activity = now;
}

void DesktopLinkHost::live_commit(const std::string& id) {
  std::optional<stt::LiveSession> session;
  {
    auto table = stt::live_sessions_lock_and_prune(live_sessions_, now_());
    session = stt::live_sessions_remove(table, id);
  }
  // Writing the job happens outside the table's lock.
  if (!session || session->audio.empty()) return;
  if (auto committed = stt::commit_live_session(transcription_store_, id, std::move(*session));
      !committed) {
    session_log()->warn("transcribe: commit {} failed: {}", id, committed.error());
  }
}

void DesktopLinkHost::live_update(const std::string& id, const Json& frame) {
  std::optional<std::uint64_t> sample_rate;
  if (const Json* v = at_path(frame, {"session", "input_sample_rate"})) {
    if (v->is_number_unsigned()) {
      sample_rate = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      sample_rate = static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
  }
  std::optional<bool> diarize;
  if (const Json* v = at_path(frame, {"session", "diarize"}); v && v->is_boolean()) {
    diarize = v->get<bool>();
  }
  std::optional<std::int64_t> num_speakers;
  if (const Json* v = at_path(frame, {"session", "num_speakers"}); v) {
    if (v->is_number_unsigned()) {
      auto n = v->get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(INT64_MAX)) num_speakers = static_cast<std::int64_t>(n);
    } else if (v->is_number_integer()) {
      num_speakers = v->get<std::int64_t>();
    }
  }
  std::optional<std::string> language;
  if (const Json* v = at_path(frame, {"session", "input_audio_transcription", "language"});
      v && v->is_string()) {
    const auto& tag = v->get_ref<const std::string&>();
    if (valid_language_tag(tag)) {
      language = tag;
    } else {
      session_log()->warn("transcribe: ignoring a malformed language tag ({} bytes)", tag.size());
    }
  }

  auto now = now_();
  auto table = stt::live_sessions_lock_and_prune(live_sessions_, now);
  stt::LiveSession* session = stt::live_session_entry(table, id, now);
  if (!session) return;
  session->input_sample_rate =
      sample_rate && *sample_rate >= kMinLiveSampleRate && *sample_rate <= kMaxLiveSampleRate
          ? static_cast<std::uint32_t>(*sample_rate)
          : stt::kDefaultLiveSampleRate;
  session->diarize = diarize.value_or(false);
  session->num_speakers = num_speakers;
  session->language = std::move(language);
  session->last_activity = now;
}

Result<Json> DesktopLinkHost::manage_agent_profiles(const Json&) {
  return Err(std::string(kCannotManageProfiles));
}
std::vector<Json> DesktopLinkHost::configured_agents() { return {}; }
std::vector<std::string> DesktopLinkHost::installed_agents() { return {}; }
Result<Json> DesktopLinkHost::install_agent(const Json&) {
  return Err(std::string(kCannotInstallAgents));
}
Result<Json> DesktopLinkHost::uninstall_agent(std::string_view) {
  return Err(std::string(kCannotManageAgents));
}
Result<Json> DesktopLinkHost::enable_agent(std::string_view, bool) {
  return Err(std::string(kCannotManageAgents));
}
Result<Json> DesktopLinkHost::edit_agent(std::string_view, const Json&) {
  return Err(std::string(kCannotManageAgents));
}
Result<Json> DesktopLinkHost::update_agent(std::string_view) {
  return Err(std::string(kCannotUpdateAgents));
}

Result<std::vector<std::uint8_t>> DesktopLinkHost::take_screenshot() {
  auto png = capture_screenshot_png();
  if (!png) return Err(std::move(png).error());
  if (png->empty()) return Err(std::string("screenshot capture failed"));
  return png;
}

std::shared_ptr<edge::ws::LinkHost> ws_host_new(shell::AppHandlePtr app,
                                                const std::filesystem::path& data_dir) {
  return std::make_shared<DesktopLinkHost>(std::move(app), data_dir);
}

}  // namespace dorv::app
