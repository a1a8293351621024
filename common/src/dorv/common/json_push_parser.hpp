// A JSON reader fed in pieces (push mode): for documents that arrive over the network and are
// decoded while they stream, so that a large answer never sits in memory as text and as a
// value at once.
//
// The parser reports the document as events to a `JsonEvents` handler (begin and end of
// objects and arrays, member names, scalar values); a typed reader builds its records from
// them and may stop the parse with an error text of its own at any event.
//
// What it guarantees:
// - Strict JSON (RFC 8259): one value, only white space around it (trailing text refused),
//   no comments, no trailing commas, strings of well-formed UTF-8 with their escapes checked
//   (a lone surrogate is refused), numbers in the JSON grammar. Nothing is guessed.
// - Pieces may be cut anywhere, inside a string, an escape, a number or a literal: the events
//   are the same as for the whole text at once.
// - No recursion: nesting deeper than `max_depth` arrays and objects is refused, so outside
//   input cannot exhaust the stack; memory is one partial string or number at a time.
// - Every error names where it happened: "{what} at line {l} column {c}" (lines and columns
//   count from 1, columns in bytes). An error of the handler gets the same suffix.
// - After the first error the parser stays failed and answers every call with that error.
//
// Text views handed to the handler are valid only during the call.
// - What it buffers (a string with escapes, a number across pieces) is zeroed whenever that
//   memory goes back, and when the parser ends: a document may carry credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/common/secret_string.hpp"

namespace dorv {

class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  // Each returns success, or an error text that ends the parse.
  virtual Status begin_object() = 0;
  virtual Status key(std::string_view name) = 0;  // a member's name, before its value
  virtual Status end_object() = 0;
  virtual Status begin_array() = 0;
  virtual Status end_array() = 0;
  virtual Status string(std::string_view text) = 0;  // decoded, valid UTF-8
  virtual Status number(std::string_view text) = 0;  // as written; checked against the grammar
  virtual Status boolean(bool value) = 0;
  virtual Status null() = 0;
};

class JsonPushParser {
 public:
  JsonPushParser(JsonEvents& events, std::size_t max_depth);
  ~JsonPushParser();
  JsonPushParser(const JsonPushParser&) = delete;
  JsonPushParser& operator=(const JsonPushParser&) = delete;

  // Reads the next piece of the document.
  Status feed(std::string_view bytes);
  // The end of the input: the document must be complete.
  Status finish();
  // Bytes fed so far.
  std::uint64_t offset() const { return offset_; }

 private:
  enum class State : std::uint8_t {
    Value,           // a value must follow
    ValueOrEnd,      // just after "[": a value or "]"
    KeyOrEnd,        // just after "{": a member name or "}"
    Key,             // after "," in an object: a member name
    Colon,           // after a member name
    AfterValue,      // "," or the end of the enclosing container
    Done,            // the document is complete; only white space may follow
    InString,        // inside a string that did not end in one piece
    InNumber,        // inside a number that may go on in the next piece
    InLiteral,       // inside true, false or null
    Failed,
  };

  Status fail(std::string_view what);
  Status handler_result(Status status);
  Status value_done();
  // Starts the value at `p`; returns the position after what it consumed.
  Status start_value(const char*& p, const char* end);
  Status scan_string(const char*& p, const char* end);
  Status string_slow(const char*& p, const char* end);
  Status end_string();
  Status scan_number(const char*& p, const char* end);
  Status end_number();
  Status scan_literal(const char*& p, const char* end);

  JsonEvents& events_;
  std::size_t max_depth_;
  State state_ = State::Value;
  std::vector<bool> in_object_;  // the open containers, innermost last (true: an object)
  SecretString::Buffer buffer_;  // a string or number that spans pieces or holds escapes
  bool string_is_key_ = false;
  // Escape decoding inside a buffered string.
  std::uint8_t escape_ = 0;      // 0 none, 1 after "\", 2..5 reading the hex digits of "\u"
  std::uint32_t code_unit_ = 0;
  std::uint32_t high_surrogate_ = 0;  // a leading surrogate waiting for its trailing half
  const char* literal_ = nullptr;     // "true", "false" or "null" being matched
  std::uint8_t literal_matched_ = 0;
  std::string error_;
  // Position: bytes fed before the current piece, the current line and where it started.
  std::uint64_t offset_ = 0;
  std::uint64_t piece_base_ = 0;
  const char* piece_begin_ = nullptr;
  const char* cursor_ = nullptr;  // where an error is reported
  std::uint64_t line_ = 1;
  std::uint64_t line_start_ = 0;
};

// Checks `text` as one whole document (strict, as above; a leading UTF-8 byte order mark is
// passed over, as the JSON library passes over it) without building anything: none when it is
// JSON, else the reader's error ("lone surrogate in hex escape at line 1 column 40"),
// which names where and why and never quotes the text. It also refuses what the JSON
// library refuses of strict JSON: a number beyond the range of a double ("number out of the
// range of a double at line 1 column 6"; the column of the number's first byte, or of the
// byte after it when the number ends the text). So text it accepts, the library reads.
std::optional<std::string> find_json_error(std::string_view text, std::size_t max_depth);

}  // namespace dorv
