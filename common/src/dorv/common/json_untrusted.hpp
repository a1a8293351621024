// Parsing JSON that comes from outside (the service, a peer) into our ordered `Json`.
//
// `Json::parse` inserts each object member with a linear search for an equal key, so an
// object of n members costs n²/2 key comparisons: a few hundred thousand members in one
// frame stall the parsing thread for minutes. `parse_untrusted_json` builds the same value in
// n log n time whatever the shape: members go into the object without a search, and repeated
// keys are found once the object is complete, by sorting an index of its keys (no hash that a
// sender could make collide).
//
// The result is exactly what `Json::parse` gives for the same text: members in arrival order,
// and a repeated key keeps its first position with its last value; what `Json::parse` refuses
// is refused. One rule is stricter: only white space may follow the value. `Json::parse` takes
// a NUL byte for the end of the text and reads no further, so it would take a value followed
// by a NUL and anything at all; here that text is refused.
//
// The reading is done by the strict push reader (`JsonPushParser`), for memory's sake: the
// library's lexer holds each string twice while reading it, in buffers grown by doubling (a
// 4 MiB string cost 16 MiB), where here a string goes into the value at its size.
// So does every array and object: a long text's structure is looked at first, so that a large
// container is made at its final size and filled in place (never copied as it grows), and a
// small one is collected and then made at its size. What the parse holds beyond the value
// itself is then a small part of the text's size, whatever the shape.
//
// Lookups on the result (`find`, `json_member`) are still linear in the member count; a
// caller looks up a handful of keys per document, which stays linear overall.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"

namespace dorv {

// Asks the parse to note whether the object reached from the root by the member names `path`
// (objects all the way, no array between) held a repeated key before the merge. For readers
// that must refuse a repeat where the merged value alone could not tell.
struct RepeatWatch {
  std::vector<std::string> path;
  bool repeated = false;  // set by the parse
};

// Told, as a parse reads on, how many bytes of the text it has read so far (each time another
// `kReadNoticeBytes` have gone by). The parse never looks at those bytes again, so their owner
// may let go of the memory under them: a large text and the value built from it then never
// both stand in memory in full.
using ReadNotice = std::function<void(std::size_t read)>;
inline constexpr std::size_t kReadNoticeBytes = 64 * 1024;

// The value of `text`, or nothing when it is not JSON, opens more than `max_depth` arrays or
// objects inside each other, or holds more than `max_values` values (object members and array
// elements count one each, as does the root). A value costs tens of bytes in memory however
// short its text (`{}` is two bytes), so `max_values` bounds what a parse may build from a
// text of many tiny values; such a text is refused before anything is built. `read_notice`, when
// given, hears how far the parse has read (see `ReadNotice`).
std::optional<Json> parse_untrusted_json(std::string_view text, std::size_t max_depth,
                                         RepeatWatch* watch = nullptr,
                                         std::size_t max_values = std::numeric_limits<std::size_t>::max(),
                                         const ReadNotice& read_notice = {});

// Frees `value` (leaving null) without the copy the library's own release makes: that one first
// moves every element of each array and object it frees onto a list of its own, which for a
// value of a few MiB of small elements holds tens of MiB for a moment. Here the value is taken
// apart from its end, one element at a time, holding no more than one container per level of
// nesting. For large values that come from outside (an agent's line) and are let go of at once.
void release_json(Json& value);

}  // namespace dorv
