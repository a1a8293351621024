/*
 * Looks up keys in the embedded perfect-hash tables and decodes their Brotli data. phf_slot hashes
 * a key with 128-bit SipHash-1-3 under the shape's key. The top 32 bits of the first half pick a
 * displacement pair, which is mixed with the two lower 32-bit words to choose a slot. Since any
 * string lands on some slot, find_in confirms the stored key before answering. Page lookups feed
 * the CSP sources, and brotli_decompress turns a file's bytes into a fresh string.
 */
#include "dorv/shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "dorv/common/siphash.hpp"

namespace dorv::shell {

std::size_t phf_slot(const PhfShape& shape, std::size_t slot_count, std::string_view key) {
  // With no slots or no displacements every key maps to slot 0; find_in never indexes an empty
  // slot table.
  if (slot_count == 0 || shape.displacements.empty()) return 0;
  const Hash128 h = siphash13_128(0, shape.hash_key, key);
  const auto g = static_cast<std::uint32_t>(h.h1 >> 32);
  const auto f1 = static_cast<std::uint32_t>(h.h1);
  const auto f2 = static_cast<std::uint32_t>(h.h2);
  // Example: f1 = 2, f2 = 4, d1 = 3, d2 = 5 gives mixed = 5 + 6 + 4 = 15, which is slot 5 of 10.
  const Displacement& d = shape.displacements[g % shape.displacements.size()];
  // Unsigned 32-bit arithmetic wraps, which is the mod 2^32 of the scheme.
  const std::uint32_t mixed = d.d2 + f1 * d.d1 + f2;
  return mixed % slot_count;
}

namespace {

// The entry of a slot table whose key is exactly `key`, or nullptr.
template <class Entry>
const Entry* find_in(const PhfShape& shape, std::span<const Entry> slots, std::string_view key) {
  if (slots.empty()) return nullptr;
  const Entry& entry = slots[phf_slot(shape, slots.size(), key)];
  // The final key comparison is what rejects unknown keys that hash onto an occupied slot.
  return entry.key == key ? &entry : nullptr;
}

// The unique_ptr with this deleter destroys the decoder on every return path of brotli_decompress.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view key) {
  return find_in(assets.file_shape, assets.files, key);
}

const PageHashes* find_page(const EmbeddedAssets& assets, std::string_view page_key) {
  return find_in(assets.page_shape, assets.pages, page_key);
}

// Each call decodes again into a new string.
std::optional<std::string> read_file(const EmbeddedAssets& assets, std::string_view key) {
  const EmbeddedFile* file = find_file(assets, key);
  if (file == nullptr) return std::nullopt;
  return brotli_decompress(file->compressed);
}

std::vector<std::string_view> page_hash_sources(const EmbeddedAssets& assets, std::string_view page_key) {
  // The global script hashes come first and the page's own sources after them; the result holds
  // views into the constant record.
  std::vector<std::string_view> sources(assets.script_hashes.begin(), assets.script_hashes.end());
  if (const PageHashes* page = find_page(assets, page_key)) {
    sources.insert(sources.end(), page->sources.begin(), page->sources.end());
  }
  return sources;
}

std::span<const std::string_view> page_style_hash_sources(const EmbeddedAssets& assets,
                                                          std::string_view page_key) {
  const PageHashes* page = find_page(assets, page_key);
  // A key with no page entry yields an empty span.
  return page ? page->style_sources : std::span<const std::string_view>{};
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  // Text compresses about fourfold; start there and double, so a large file is copied into
  // a bigger buffer only a few times.
  std::string out;
  // The initial size is four times the input with a 4096-byte floor: 2000 compressed bytes start
  // at 8000, 500 start at 4096.
  out.resize(std::max<std::size_t>(compressed.size() * 4, 4096));
  std::size_t produced = 0;
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  for (;;) {
    // The output pointer is rebuilt from `produced` on each pass because a resize can move the
    // string's buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    std::size_t avail_out = out.size() - produced;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // `produced` counts all bytes written so far across passes.
    produced = out.size() - avail_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the data is not one Brotli stream.
        if (avail_in != 0) return std::nullopt;
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Doubling keeps the bytes already written; the next pass resumes writing at `produced`.
        out.resize(out.size() * 2);
        break;
      // Input used up before the stream ended means the data is cut short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace dorv::shell
