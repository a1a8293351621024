/*
 * Saves a screenshot next to the running recording under the next free "{id}.shot-{N}.png" number.
 * The screen is captured once inside Recorder::add_screenshot_with, which passes in the pending
 * shot paths. The highest number found among those paths and the folder's files gives the starting
 * N. A taken name moves on to N+1, and the same PNG bytes are used for every try.
 */
#include "recording/session_screenshot.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "recording/screenshot.hpp"

namespace dorv::app {
namespace fs = std::filesystem;
namespace {

// Past this many taken names in a row something else is filling the folder: give up.
constexpr int kMaxNameAttempts = 1000;

// N of "{id}.shot-{N}.png", or none for any other name.
std::optional<std::uint64_t> shot_number(std::string_view name, std::string_view session_id) {
  const std::string prefix = std::string(session_id) + ".shot-";
  constexpr std::string_view suffix = ".png";
  // Requiring a longer name ensures at least one character between prefix and suffix. Example: for
  // session "abc", "abc.shot-.png" is rejected here.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Any non-digit, such as in "abc.shot-1x.png" or "abc.shot--1.png", leaves from_chars short of
  // the end or failing, so the name is ignored.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::uint64_t highest_used(const fs::path& folder, const std::string& session_id, const std::vector<fs::path>& pending) {
  std::uint64_t highest = 0;
  for (const auto& path : pending) {
    if (auto n = shot_number(path.filename().string(), session_id)) highest = std::max(highest, *n);
  }
  std::error_code error;
  // A folder that cannot be read, or an error partway through, ends the scan. The highest number
  // found so far is kept.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (auto n = shot_number(it->path().filename().string(), session_id)) highest = std::max(highest, *n);
  }
  return highest;
}

}  // namespace

Result<fs::path> capture_session_screenshot(Recorder& recorder) {
  auto session = recorder.current_session();
  if (!session) return Err("no recording in progress");
  const fs::path folder = session->wav_path.parent_path();
  if (folder.empty()) return Err("recording path has no parent");
  const std::string session_id = session->session_id;

  return recorder.add_screenshot_with([&](const std::vector<fs::path>& pending) -> Result<fs::path> {
    auto png = capture_screenshot_png();
    if (!png) return Err(std::move(png).error());
    std::uint64_t number = highest_used(folder, session_id, pending) + 1;
    // The capture above runs once, so every retry writes the same image. Example: with shots 1 and
    // 3 present, the first try is 4.
    for (int attempt = 0;; ++attempt, ++number) {
      const fs::path path = folder / fmt::format("{}.shot-{}.png", session_id, number);
      bool exists = false;
      auto saved = save_png_as_new_file(path, *png, &exists);
      // A name that already exists moves on to the next number, up to kMaxNameAttempts tries. Any
      // other failure, or a name still taken on the last try, is returned as the error.
      if (!saved && exists && attempt + 1 < kMaxNameAttempts) continue;
      if (!saved) return Err(std::move(saved).error());
      std::error_code error;
      // After a successful save, the path is checked once more without following links. A missing
      // entry, or an error from the check, fails the capture.
      if (!fs::exists(fs::symlink_status(path, error)) || error) return Err("screenshot capture failed");
      return path;
    }
  });
}

}  // namespace dorv::app
