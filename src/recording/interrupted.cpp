/*
 * Keeps one JSON marker per running session in the data folder's markers folder, and at program
 * start turns each leftover marker back into a queued recording. write_session_marker and
 * remove_session_marker bracket a session, and session_marker_ids lists the markers present.
 * recover_interrupted_recordings reads each marker and lets recover repair and merge the capture
 * files through the injected merge, finalize and notify steps; it deletes the marker only when
 * recover answers true. spawn_interrupted_recordings_recovery lists the ids on the calling thread,
 * then runs that loop on a detached thread that keeps the app alive.
 */
#include "recording/interrupted.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "dorv/common/json.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/wav.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/utf8.hpp"
#include "dorv/shell/extensions/notification.hpp"
#include "native_text.hpp"
#include "upload_queue/upload_queue.hpp"

namespace dorv::app {
namespace fs = std::filesystem;

namespace {

// A marker's file name is its session id plus this suffix: read_marker refuses a file whose name
// differs from its own session_id, and session_marker_ids strips the suffix back off.
constexpr const char* kMarkerSuffix = ".json";

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::recording");
  return log;
}

// An absent value is written as JSON null, which text_or_none reads back as none because null is
// not a string.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<std::string> text_or_none(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A marker as written by `write_session_marker`; nothing for a file that is not one (it is
// left alone).
std::optional<SessionMarker> read_marker(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad or truncated JSON parses to a discarded value, which is not an
  // object, so a corrupt marker answers none instead of throwing.
  Json json = Json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  SessionMarker marker;
  auto id = text_or_none(json, "session_id");
  auto wav = text_or_none(json, "wav_path");
  auto mic = text_or_none(json, "mic_path");
  auto sys = text_or_none(json, "sys_path");
  // All four texts are required, and the name must agree: a file "abc.json" holding session_id
  // "abd" is refused.
  if (!id || !wav || !mic || !sys || path.filename() != *id + kMarkerSuffix) return std::nullopt;
  marker.session_id = *id;
  marker.wav_path = *wav;
  marker.mic_path = *mic;
  marker.sys_path = *sys;
  // A missing, negative or fractional start time leaves 0 and does not refuse the marker.
  if (auto it = json.find("started_at_ms"); it != json.end() && it->is_number_unsigned()) {
    marker.started_at_ms = it->get<std::uint64_t>();
  }
  marker.detected_platform = text_or_none(json, "detected_platform");
  marker.detected_title = text_or_none(json, "detected_title");
  marker.title = text_or_none(json, "title");
  return marker;
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present; on error the
  // status is unknown and exists answers false.
  return fs::exists(fs::symlink_status(path, ec));
}

// A header-only mono file in place of a capture that never got created, so the merge has two
// inputs; it is a new file, nothing is replaced.
Status write_empty_capture(const fs::path& path) {
  // Exclusive creation fails if the file already exists, so a capture that appeared meanwhile is
  // never overwritten.
  auto writer = wav::Writer::create(path, {1, 16000, 16}, wav::Create::Exclusive);
  if (!writer) return Err(writer.error());
  DORV_TRY(writer->write_header());
  return writer->finalize();
}

double seconds_of(const fs::path& stereo) {
  auto reader = wav::Reader::open(stereo);
  if (!reader || reader->format().channels == 0 || reader->format().sample_rate == 0) return 0;
  // Frames are samples divided by channels, in integer division, then divided by the rate: 960000
  // samples in 2 channels at 16000 Hz give 30.0 s. A file that cannot be opened, or a zero field,
  // answers 0 instead of dividing by zero.
  return static_cast<double>(reader->sample_count() / reader->format().channels) / reader->format().sample_rate;
}

bool queued(const std::string& id) {
  // Scans the queue's current entries by id, so a recording queued before the program ended is not
  // queued twice.
  auto entries = upload_queue_entries();
  return std::any_of(entries.begin(), entries.end(), [&](const UploadEntry& e) { return e.id == id; });
}

// One interrupted session to a queued recording; false when it must wait for another start.
bool recover(shell::AppHandle& app, const RecoveryDeps& deps, const SessionMarker& marker) {
  // Which files exist picks the case: any capture left means merge again, only the final file
  // means queue it if needed, none means drop the marker.
  const bool have_mic = file_exists(marker.mic_path), have_sys = file_exists(marker.sys_path);
  const bool have_final = file_exists(marker.wav_path);
  std::uint64_t bytes = 0;
  if (have_mic || have_sys) {
    // The program ended before the stop merged (or while it merged: the output is redone).
    if (!have_mic) {
      // Returning false keeps the marker, so the next start tries again.
      if (auto made = write_empty_capture(marker.mic_path); !made) {
        logger()->error("interrupted recording {}: {}: {}", marker.session_id, marker.mic_path.string(), made.error());
        return false;
      }
    }
    if (!have_sys) {
      if (auto made = write_empty_capture(marker.sys_path); !made) {
        logger()->error("interrupted recording {}: {}: {}", marker.session_id, marker.sys_path.string(), made.error());
        return false;
      }
    }
    // The headers lag the data (a capture refreshes them once a second, and a second can write
    // far more than a second's samples): the data on disk are what the session captured.
    for (const auto& path : {marker.mic_path, marker.sys_path}) {
      auto fitted = wav::fit_sizes_to_data(path);
      if (!fitted) {
        logger()->error("interrupted recording {}: {}: {}; its files stay", marker.session_id, path.string(),
                        fitted.error());
        return false;
      }
      if (fitted->after != fitted->before) {
        logger()->info("interrupted recording {}: {} holds {} data bytes, its header gave {}", marker.session_id,
                       path.filename().string(), fitted->after, fitted->before);
      }
    }
    auto merged = deps.merge(marker.mic_path, marker.sys_path, marker.wav_path);
    if (!merged) {
      logger()->error("interrupted recording {}: merge failed, its files stay: {}", marker.session_id, merged.error());
      return false;
    }
    bytes = *merged;
    std::error_code ec;
    // Removal errors are ignored and do not fail the recovery; the caller deletes the marker once
    // this answers true.
    fs::remove(marker.mic_path, ec);
    fs::remove(marker.sys_path, ec);
  } else if (have_final) {
    // The program ended after the merge: only the queue may be missing it.
    if (queued(marker.session_id)) return true;
    std::error_code ec;
    bytes = fs::file_size(marker.wav_path, ec);
    // A size that cannot be read is queued as 0 bytes, not a failure.
    if (ec) bytes = 0;
  } else {
    logger()->warn("interrupted recording {}: none of its files exist", marker.session_id);
    // True makes the caller delete a marker that has nothing left to recover.
    return true;
  }
  // The duration comes from the final file's own header, not from the marker.
  const double duration = seconds_of(marker.wav_path);
  // The path text is converted lossily from the native path, so a path that is not valid UTF-8
  // still yields text.
  FinishedRecording finished{marker.session_id, edge::utf8_lossy(marker.wav_path.native()), marker.started_at_ms,
                             bytes, duration, marker.detected_platform, marker.detected_title, marker.title};
  deps.finalize(app, finished);
  logger()->info("recovered interrupted recording {} ({:.1f} s) into {}", marker.session_id, duration,
                 marker.wav_path.string());
  if (deps.notify) {
    // Minutes and zero-padded seconds, truncated: 125.7 s shows as "2:05".
    deps.notify(brand_short_name(app.config()),
                fmt::format("An interrupted recording ({}:{:02}) was saved and queued for upload.",
                            static_cast<long>(duration) / 60, static_cast<long>(duration) % 60));
  }
  return true;
}

}  // namespace

fs::path session_markers_folder(const fs::path& data_dir) { return data_dir / "recordings-in-progress"; }

Status write_session_marker(const fs::path& data_dir, const SessionMarker& marker) {
  const fs::path folder = session_markers_folder(data_dir);
  std::error_code ec;
  // Succeeds without error when the folder already exists.
  fs::create_directories(folder, ec);
  if (ec) return Err(fmt::format("create {}: {}", folder.string(), ec.message()));
  Json json = Json::object();
  json["session_id"] = marker.session_id;
  json["wav_path"] = marker.wav_path.string();
  json["mic_path"] = marker.mic_path.string();
  json["sys_path"] = marker.sys_path.string();
  json["started_at_ms"] = marker.started_at_ms;
  json["detected_platform"] = optional_text(marker.detected_platform);
  json["detected_title"] = optional_text(marker.detected_title);
  json["title"] = optional_text(marker.title);
  // The id-derived name is the one read_marker checks; the atomic write keeps a half-written
  // marker from being read.
  return edge::write_file_atomically(folder / (marker.session_id + kMarkerSuffix), json.dump());
}

void remove_session_marker(const fs::path& data_dir, const std::string& session_id) {
  std::error_code ec;
  // A marker that is already gone is not an error; the error code is discarded.
  fs::remove(session_markers_folder(data_dir) / (session_id + kMarkerSuffix), ec);
}

std::vector<std::string> session_marker_ids(const fs::path& data_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  // A missing folder sets ec and yields no ids; files without the suffix are skipped.
  for (const auto& entry : fs::directory_iterator(session_markers_folder(data_dir), ec)) {
    const auto name = entry.path().filename().string();
    if (name.ends_with(kMarkerSuffix)) ids.push_back(name.substr(0, name.size() - std::strlen(kMarkerSuffix)));
  }
  // Sorted, so recovery walks the markers in a stable order by id.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> recover_interrupted_recordings(shell::AppHandle& app, RecoveryDeps deps,
                                                        std::optional<std::vector<std::string>> only) {
  std::vector<std::string> recovered;
  auto data_dir = app.app_local_data_dir();
  // Without a local data folder nothing is recovered.
  if (!data_dir) return recovered;
  if (!deps.notify) {
    // The desktop notification fills in only when the caller gave no notifier of its own.
    deps.notify = [](std::string title, std::string body) {
      shell::show_desktop_notification(std::move(title), std::move(body));
    };
  }
  // Ids given in only are read even if their markers vanished meanwhile: read_marker answers none,
  // and the id is logged and skipped.
  for (const auto& id : only ? *only : session_marker_ids(*data_dir)) {
    const fs::path path = session_markers_folder(*data_dir) / (id + kMarkerSuffix);
    auto marker = read_marker(path);
    if (!marker) {
      logger()->warn("interrupted recording marker {} is unreadable; left in place", path.string());
      continue;
    }
    // A false answer keeps the marker, so the next start retries that session.
    if (!recover(app, deps, *marker)) continue;
    remove_session_marker(*data_dir, id);
    recovered.push_back(id);
  }
  return recovered;
}

void spawn_interrupted_recordings_recovery(shell::AppHandle& app) {
  auto data_dir = app.app_local_data_dir();
  if (!data_dir) return;
  // Listed now, before the front end can start a session: a marker of a session started later
  // is that session's own.
  auto leftover = session_marker_ids(*data_dir);
  if (leftover.empty()) return;
  try {
    // shared_from_this keeps the app alive for the detached thread; the listed ids are moved into
    // it.
    std::thread([app = app.shared_from_this(), leftover = std::move(leftover)] {
      recover_interrupted_recordings(*app, {}, leftover);
    }).detach();
  } catch (const std::system_error& e) {
    logger()->error("interrupted recordings: cannot start the recovery: {}", e.what());
  }
}

}  // namespace dorv::app
