/*
 * Reads and writes job.json records by hand instead of through the JSON library's own conversion.
 * Encoding walks the Job with a small pretty writer that reproduces the library's layout and
 * number format, printing each float by its shortest decimal digits; a text that is not valid
 * UTF-8 fails the encode. Decoding parses through a SAX handler that builds the document while
 * refusing duplicated keys. Each decode_* function then reads the members it knows, skips the rest
 * and checks the required ones, throwing a DecodeError that decode_job turns into its error text.
 * File access uses POSIX calls: reads accept only regular files up to a size cap, and writes go to
 * a temporary file that rename puts in place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <span>

#include "dorv/common/json_read.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/edge/fs/sys_error.hpp"
#include "dorv/stt/job.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;
namespace jr = dorv::json_read;
using edge::sys_error_text;

// Ordered as the JobStatus enumerators, so an enum value indexes its word and a decoded index
// converts back to the enum.
constexpr std::array<std::string_view, 4> kStatusWords = {"pending", "running", "completed", "failed"};

// ---- writing ----

// A float's shortest decimal digits and exponent: value = digits × 10^exponent.
struct Decimal {
  // Sixteen bytes hold the at most nine significant digits that a float's shortest form needs.
  char digits[16];
  int length = 0;
  // The power of ten of the last digit, not of the first.
  int exponent = 0;
};

// Example: 30.4f prints as "3.04e+01", giving digits "304", length 3 and exponent 1 − (3 − 1) =
// −1, that is 304 × 10^−1.
Decimal shortest_decimal(float value) {
  // Scientific form "d.ddde±x" gives the digits without a layout choice to undo.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  (void)ec;  // 32 bytes always hold a float
  Decimal out;
  const char* p = text;
  // The sign is skipped here because append_f32 writes it itself.
  if (*p == '-') ++p;
  // Everything before 'e' is the mantissa; dropping its '.' leaves the digits in order.
  const char* e = std::find(p, static_cast<const char*>(end), 'e');
  for (const char* q = p; q < e; ++q)
    if (*q != '.') out.digits[out.length++] = *q;
  int exponent = 0;
  // from_chars does not accept a leading '+', so that sign is stepped over; a '-' is parsed as
  // part of the number.
  std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
  // The printed exponent belongs to the first digit; subtracting the count of the remaining digits
  // moves it to the last.
  out.exponent = exponent - (out.length - 1);
  return out;
}

// Appends the number the way the JSON library prints the double nearest `value`'s shortest
// decimal form, so hand-written records and library-built frames agree byte for byte:
// plain notation for decimal exponents from -4 to 15 (whole numbers keep ".0"), otherwise
// "d.ddde±XX".
void append_f32(std::string& out, float value) {
  // A non-finite value has no JSON number, so it becomes null, as in f32_json.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero is handled first so that negative zero keeps its sign: `value < 0` below is false for
  // -0.0f.
  if (value == 0.0f) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (value < 0) out += '-';
  Decimal d = shortest_decimal(value);
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.length));
  const int k = d.length;
  // n counts the digits before the decimal point: n ≤ 0 means zeros after "0.", and n > k means
  // zeros appended to the digits.
  const int n = k + d.exponent;  // position of the decimal point
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  // Whole numbers: 100.0f gives digits "1", k 1 and n 3, printed "1" + "00" + ".0" = "100.0".
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // n − 1 is the exponent of the first digit once the point follows it.
    const int e = n - 1;
    fmt::format_to(std::back_inserter(out), "e{}{:02}", e < 0 ? '-' : '+', e < 0 ? -e : e);
  }
}

struct EncodeError {
  std::string message;
};

void append_string(std::string& out, std::string_view text) {
  // The whole text is checked before anything is appended; the throw reaches encode_job, which
  // returns its message as the error.
  if (!is_valid_utf8(text)) throw EncodeError{"a text is not valid UTF-8"};
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// A pretty writer with the JSON library's layout: two spaces per level, ": " after keys,
// "[]" for an empty array.
class Writer {
 public:
  // The text built so far; encode_job moves it out when done.
  std::string out;

  // Opening sets first_ so that the first member gets no comma before it; depth counts open
  // brackets for indentation.
  void open(char bracket) {
    out += bracket;
    ++depth_;
    first_ = true;
  }
  // Depth drops before the newline, so the closing bracket sits at its parent's indentation; a
  // container that received nothing closes on its own line, as "{}".
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out += bracket;
    first_ = false;
  }
  void empty_array() {
    out += "[]";
    first_ = false;
  }
  // Starts an object member or array element.
  void key(std::string_view name) {
    // item() adds the comma and the new indented line; names are written without escaping, so only
    // fixed ASCII names are passed here.
    item();
    out += '"';
    out += name;
    out += "\": ";
  }
  void item() {
    // first_ is false once any value of this container was written, so each item but the first is
    // preceded by a comma.
    if (!first_) out += ',';
    newline();
    first_ = true;
  }
  void done_value() { first_ = false; }

  void string(std::string_view text) {
    append_string(out, text);
    first_ = false;
  }
  // An absent text is written as null, so every key of the record is always present.
  void optional_string(const std::optional<std::string>& text) {
    if (text) {
      string(*text);
    } else {
      literal("null");
    }
  }
  void number(float value) {
    append_f32(out, value);
    first_ = false;
  }
  void integer(std::uint64_t value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
    first_ = false;
  }
  void literal(std::string_view text) {
    out += text;
    first_ = false;
  }

 private:
  void newline() {
    out += '\n';
    out.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  int depth_ = 0;
  // True until a value is written in the current container; it tells item() whether a comma is
  // needed and close() whether a newline is.
  bool first_ = true;
};

// Keys come in a fixed order; "speaker" and "words" are left out when absent or empty, as
// segment_json does for frames.
void write_segment(Writer& w, const Segment& segment) {
  w.open('{');
  w.key("id"), w.integer(segment.id);
  w.key("start"), w.number(segment.start);
  w.key("end"), w.number(segment.end);
  w.key("text"), w.string(segment.text);
  if (segment.speaker) w.key("speaker"), w.string(*segment.speaker);
  if (!segment.words.empty()) {
    w.key("words");
    w.open('[');
    for (const auto& word : segment.words) {
      w.item();
      w.open('{');
      w.key("text"), w.string(word.text);
      w.key("start"), w.number(word.start);
      w.key("end"), w.number(word.end);
      w.close('}');
    }
    w.close(']');
  }
  w.close('}');
}

void write_chunk(Writer& w, const Chunk& chunk) {
  w.open('{');
  w.key("index"), w.integer(chunk.index);
  w.key("start_s"), w.number(chunk.start_s);
  w.key("end_s"), w.number(chunk.end_s);
  w.key("done"), w.literal(chunk.done ? "true" : "false");
  w.key("segments");
  if (chunk.segments.empty()) {
    w.empty_array();
  } else {
    w.open('[');
    // item() starts each element on its own line before write_segment opens the object.
    for (const auto& segment : chunk.segments) w.item(), write_segment(w, segment);
    w.close(']');
  }
  w.close('}');
}

// ---- reading ----

// Builds the document with a refusal of keys given twice in one object (the JSON library
// would keep the last silently). Record objects have a handful of members, so the linear
// look-up per key is cheap.
class StrictDom : public nlohmann::json_sax<Json> {
 public:
  // The handler writes the parsed document into the caller's Json, which must outlive the parse.
  explicit StrictDom(Json& root) : root_(root) {}

  bool null() override { return put(Json()); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  // JSON text never produces a binary value; refusing one stops the parse with no message, which
  // decode_job reports as "parse error".
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // The new object is first placed into its parent, and the pointer returned is pushed so that
    // later members land inside it.
    stack_.push_back(place(Json::object()));
    return true;
  }
  bool key(string_t& k) override {
    Json& object = *stack_.back();
    // Because key() inserts each key as it is met, a repeated key is already present:
    // {"id":1,"id":2} stops at the second "id".
    if (object.contains(k)) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    // key_ points at the member's null slot; the very next value or container event fills it
    // through place().
    key_ = &object[k];
    return true;
  }
  bool end_object() override {
    // Closing needs no work, since the object already sits in its parent.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // A syntax error keeps the library's message and stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  // A value goes to the root when nothing is open, is appended when the innermost container is an
  // array, and otherwise fills the slot the last key made. Pushing into an array cannot leave a
  // stale pointer on the stack, because only an array's last element can still be open.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *key_ = std::move(value);
    return key_;
  }

  Json& root_;
  // Pointers to the containers still open, innermost last.
  std::vector<Json*> stack_;
  Json* key_ = nullptr;
  std::string error_;
};

struct DecodeError {
  std::string message;
};

// Turns a json_read Status into a throw, so each decoder reads a member in one line and unwinds to
// decode_job on the first error.
void check(Status status) {
  if (!status) throw DecodeError{std::move(status).error()};
}

float read_f32(const Json& value) {
  // Integers are taken where a float is expected.
  if (!value.is_number()) throw DecodeError{jr::invalid_type(value, "f32")};
  // The value is read as a double and narrowed to float, so the 30.4 that append_f32 wrote reads
  // back as 30.4f.
  return static_cast<float>(value.get<double>());
}

std::optional<float> read_optional_f32(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_f32(value);
}

std::optional<std::int32_t> read_optional_i32(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // A non-negative value arrives as unsigned; 3000000000 exceeds 2147483647 and is refused as an
  // invalid value.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      throw DecodeError{jr::invalid_value(value, "i32")};
    return static_cast<std::int32_t>(value.get<std::uint64_t>());
  }
  // A negative integer must lie in [−2147483648, 2147483647]; any other type, a float such as 2.0
  // included, is refused as a wrong type.
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      throw DecodeError{jr::invalid_value(value, "i32")};
    return static_cast<std::int32_t>(n);
  }
  throw DecodeError{jr::invalid_type(value, "i32")};
}

template <class T>
T read_plain(const Json& value) {
  // T starts value-initialised and is filled by json_read; a failed read throws through check.
  T out{};
  check(jr::read(value, out));
  return out;
}

template <class T>
std::optional<T> read_optional(const Json& value) {
  std::optional<T> out;
  check(jr::read(value, out));
  return out;
}

// Returns the value so that callers can bind it in one step; a non-object names the expected
// struct in the message.
const Json& require_object(const Json& value, std::string_view name) {
  if (!value.is_object()) throw DecodeError{jr::invalid_type(value, fmt::format("struct {}", name))};
  return value;
}

const Json& require_array(const Json& value) {
  if (!value.is_array()) throw DecodeError{jr::invalid_type(value, "a sequence")};
  return value;
}

// The required members of a record, checked after its known members were read.
void require(const Json& object, std::initializer_list<std::string_view> keys) {
  // Called after the member loop, so a wrong type in a present member is reported before a missing
  // member.
  for (auto key : keys)
    if (!object.contains(key)) throw DecodeError{jr::missing_field(key)};
}

Word decode_word(const Json& value) {
  const Json& object = require_object(value, "Word");
  Word word;
  // Members with unknown keys are skipped without an error.
  for (const auto& [key, member] : object.items()) {
    if (key == "text") word.text = read_plain<std::string>(member);
    else if (key == "start") word.start = read_f32(member);
    else if (key == "end") word.end = read_f32(member);
  }
  require(object, {"text", "start", "end"});
  return word;
}

Segment decode_segment(const Json& value) {
  const Json& object = require_object(value, "Segment");
  Segment segment;
  for (const auto& [key, member] : object.items()) {
    if (key == "id") {
      segment.id = read_plain<std::uint64_t>(member);
    } else if (key == "start") {
      segment.start = read_f32(member);
    } else if (key == "end") {
      segment.end = read_f32(member);
    } else if (key == "text") {
      segment.text = read_plain<std::string>(member);
    } else if (key == "speaker") {
      // A null speaker reads as absent, the same as a missing key.
      segment.speaker = read_optional<std::string>(member);
    } else if (key == "words") {
      // Words are decoded in turn; the first bad one ends the whole decode.
      for (const auto& word : require_array(member)) segment.words.push_back(decode_word(word));
    }
  }
  require(object, {"id", "start", "end", "text"});
  return segment;
}

Chunk decode_chunk(const Json& value) {
  const Json& object = require_object(value, "Chunk");
  Chunk chunk;
  for (const auto& [key, member] : object.items()) {
    if (key == "index") {
      chunk.index = read_plain<std::uint64_t>(member);
    } else if (key == "start_s") {
      chunk.start_s = read_f32(member);
    } else if (key == "end_s") {
      chunk.end_s = read_f32(member);
    } else if (key == "done") {
      chunk.done = read_plain<bool>(member);
    } else if (key == "segments") {
      for (const auto& segment : require_array(member)) chunk.segments.push_back(decode_segment(segment));
    }
  }
  // "done" and "segments" may be missing; they then keep false and an empty list.
  require(object, {"index", "start_s", "end_s"});
  return chunk;
}

DiarizationTurn decode_turn(const Json& value) {
  if (!value.is_array()) throw DecodeError{jr::invalid_type(value, "a tuple of size 3")};
  // A turn must be exactly [start, end, speaker]; [1.5, 3, "A"] is accepted, with the integer 3
  // read as 3.0f.
  if (value.size() != 3) throw DecodeError{jr::invalid_length(value.size(), "a tuple of size 3")};
  return DiarizationTurn{read_f32(value[0]), read_f32(value[1]), read_plain<std::string>(value[2])};
}

JobParams decode_params(const Json& value) {
  const Json& object = require_object(value, "JobParams");
  JobParams params;
  for (const auto& [key, member] : object.items()) {
    if (key == "language") params.language = read_optional<std::string>(member);
    else if (key == "diarize") params.diarize = read_plain<bool>(member);
    else if (key == "num_speakers") params.num_speakers = read_optional_i32(member);
  }
  // Every parameter is optional; a missing one keeps its default.
  return params;
}

JobStatus decode_status(const Json& value) {
  // The index is the word's position in kStatusWords, which the enum order matches, so "failed"
  // gives 3 and then Failed.
  auto index = jr::read_unit_variant(value, kStatusWords);
  if (!index) throw DecodeError{std::move(index).error()};
  return static_cast<JobStatus>(*index);
}

Job decode_record(const Json& value) {
  const Json& object = require_object(value, "Job");
  Job job;
  for (const auto& [key, member] : object.items()) {
    if (key == "id") {
      job.id = read_plain<std::string>(member);
    } else if (key == "status") {
      job.status = decode_status(member);
    } else if (key == "params") {
      job.params = decode_params(member);
    } else if (key == "audio_file") {
      job.audio_file = read_plain<std::string>(member);
    } else if (key == "created_at") {
      job.created_at = read_plain<std::uint64_t>(member);
    } else if (key == "updated_at") {
      job.updated_at = read_plain<std::uint64_t>(member);
    } else if (key == "detected_language") {
      job.detected_language = read_optional<std::string>(member);
    } else if (key == "audio_duration_s") {
      job.audio_duration_s = read_optional_f32(member);
    } else if (key == "transcript_text") {
      job.transcript_text = read_optional<std::string>(member);
    } else if (key == "chunks") {
      for (const auto& chunk : require_array(member)) job.chunks.push_back(decode_chunk(chunk));
    } else if (key == "diarization") {
      for (const auto& turn : require_array(member)) job.diarization.push_back(decode_turn(turn));
    } else if (key == "error") {
      job.error = read_optional<std::string>(member);
    } else if (key == "ws_request_id") {
      job.ws_request_id = read_optional<std::string>(member);
    }
  }
  // Members not listed keep their defaults: empty chunk and turn lists, absent texts and duration.
  // The id is compared with the folder's name only in read_job.
  require(object, {"id", "status", "params", "audio_file", "created_at", "updated_at"});
  return job;
}

// A record is a regular file of bounded size: a hand-placed pipe, device or link to one must
// neither block the scan nor fill the memory.
constexpr off_t kLargestRecordBytes = off_t{256} << 20;

// Reads the file whole, refusing anything larger than kLargestRecordBytes (256 << 20 bytes).
Result<std::string> read_whole_file(const fs::path& path) {
  // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO; such a descriptor
  // is then refused below as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(sys_error_text(errno));
  struct stat info {};
  int refused = 0;
  // Each refusal becomes an errno value so that it gets the system error text: a folder gives
  // EISDIR, any other non-regular file EINVAL, an oversized one EFBIG.
  if (::fstat(fd, &info) != 0) refused = errno;
  else if (S_ISDIR(info.st_mode)) refused = EISDIR;
  else if (!S_ISREG(info.st_mode)) refused = EINVAL;
  else if (info.st_size > kLargestRecordBytes) refused = EFBIG;
  if (refused != 0) {
    ::close(fd);
    return Err(sys_error_text(refused));
  }
  std::string bytes;
  // The size only sets the reservation; the loop reads until end of file rather than st_size
  // bytes.
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried; any other error closes the descriptor and is
      // returned.
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return Err(sys_error_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<off_t>(bytes.size()) > kLargestRecordBytes) {  // it grew while read
      ::close(fd);
      return Err(sys_error_text(EFBIG));
    }
  }
  ::close(fd);
  return bytes;
}

Status write_whole_file(const fs::path& path, std::string_view bytes) {
  // Creates or truncates the file with mode 0644, before the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(sys_error_text(errno));
  // write() may take fewer bytes than asked, so the rest is written until none remain.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return Err(sys_error_text(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failing close() is reported too, since a deferred write error can surface there.
  if (::close(fd) != 0) return Err(sys_error_text(errno));
  return {};
}

}  // namespace

std::string_view job_status_word(JobStatus status) { return kStatusWords[static_cast<std::size_t>(status)]; }

std::uint64_t stt_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock reading before the epoch gives 0 instead of a wrapped value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Json f32_json(float value) {
  if (!std::isfinite(value)) return Json();
  // Scientific form: the plain form prints large whole floats exactly (37450592) instead of
  // by their shortest digits (37450590).
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  (void)ec;
  double parsed = 0.0;
  // Parsing the shortest digits as a double gives the double nearest that decimal: 30.4f, held as
  // 30.39999961853…, comes out as 30.4.
  std::from_chars(text, end, parsed);
  return Json(parsed);
}

Result<std::string> encode_job(const Job& job) {
  try {
    Writer w;
    // Reserved up front; larger records grow the string as needed.
    w.out.reserve(4096);
    w.open('{');
    w.key("id"), w.string(job.id);
    // Keys are always written in this order with absent values as null, the layout decode_job
    // reads back.
    w.key("status"), w.string(job_status_word(job.status));
    w.key("params");
    w.open('{');
    w.key("language"), w.optional_string(job.params.language);
    w.key("diarize"), w.literal(job.params.diarize ? "true" : "false");
    w.key("num_speakers");
    if (job.params.num_speakers) {
      // num_speakers is an i32, so it goes through to_string; integer() takes only unsigned
      // values.
      w.literal(std::to_string(*job.params.num_speakers));
    } else {
      w.literal("null");
    }
    w.close('}');
    w.key("audio_file"), w.string(job.audio_file);
    w.key("created_at"), w.integer(job.created_at);
    w.key("updated_at"), w.integer(job.updated_at);
    w.key("detected_language"), w.optional_string(job.detected_language);
    w.key("audio_duration_s");
    if (job.audio_duration_s) {
      w.number(*job.audio_duration_s);
    } else {
      w.literal("null");
    }
    w.key("transcript_text"), w.optional_string(job.transcript_text);
    w.key("chunks");
    if (job.chunks.empty()) {
      w.empty_array();
    } else {
      w.open('[');
      for (const auto& chunk : job.chunks) w.item(), write_chunk(w, chunk);
      w.close(']');
    }
    w.key("diarization");
    if (job.diarization.empty()) {
      w.empty_array();
    } else {
      w.open('[');
      // Each turn is a three-element array, one element per line: start, end, speaker.
      for (const auto& turn : job.diarization) {
        w.item();
        w.open('[');
        w.item(), w.number(turn.start);
        w.item(), w.number(turn.end);
        w.item(), w.string(turn.speaker);
        w.close(']');
      }
      w.close(']');
    }
    w.key("error"), w.optional_string(job.error);
    w.key("ws_request_id"), w.optional_string(job.ws_request_id);
    w.close('}');
    return std::move(w.out);
  } catch (const EncodeError& e) {
    return Err(e.message);
  }
}

Result<Job> decode_job(std::string_view text) {
  Json root;
  StrictDom dom(root);
  bool ok = false;
  try {
    // sax_parse returns false when the handler refuses (a duplicate key, a binary value) or on a
    // syntax error; the catch covers exceptions the library throws instead.
    ok = Json::sax_parse(text, &dom);
  } catch (const Json::exception& e) {
    return Err(e.what());
  }
  // Falls back to "parse error" when the handler stopped without a message.
  if (!ok) return Err(dom.error().empty() ? std::string("parse error") : dom.error());
  try {
    return decode_record(root);
  } catch (const DecodeError& e) {
    return Err(e.message);
  }
}

Status write_job(const fs::path& store, const Job& job) {
  const fs::path folder = store / job.id;
  std::error_code ec;
  // create_directories also succeeds when the folder already exists.
  fs::create_directories(folder, ec);
  if (ec) return Err(fmt::format("create {}: {}", folder.string(), ec.message()));
  auto bytes = encode_job(job);
  if (!bytes) return Err(fmt::format("encode job: {}", bytes.error()));
  // The temporary file sits in the job's own folder, so the rename stays on one file system and
  // replaces job.json in one step.
  const fs::path temp = folder / kJobTempFile;
  if (auto written = write_whole_file(temp, *bytes); !written)
    return Err(fmt::format("write {}: {}", temp.string(), written.error()));
  // rename replaces an existing job.json; when it fails, the temporary file is left in the folder.
  if (::rename(temp.c_str(), (folder / kJobFile).c_str()) != 0)
    return Err(fmt::format("publish {}: {}", kJobFile, sys_error_text(errno)));
  return {};
}

Result<Job> read_job(const fs::path& store, std::string_view id) {
  const fs::path path = store / id / kJobFile;
  auto text = read_whole_file(path);
  if (!text) return Err(fmt::format("read {}: {}", path.string(), text.error()));
  auto job = decode_job(*text);
  if (!job) return Err(fmt::format("decode {}: {}", path.string(), job.error()));
  // A record copied into another folder, or edited to another id, is refused here even though it
  // decoded.
  if (job->id != id) return Err(fmt::format("decode {}: id `{}` does not match its folder", path.string(), job->id));
  return job;
}

}  // namespace dorv::stt
