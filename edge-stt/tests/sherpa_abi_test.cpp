// Conformance of our sherpa-onnx declarations (sherpa_onnx_c_api.hpp) with the shipped
// 1.13.8 library. Every configuration field we declare is set to a marker of its own, the
// library's debug print of the configuration it read is captured, and each marker must come
// back under its own name: a misplaced or mistyped field shows up as "field X: set A, library
// read B". Each family runs in a child process, since a wrong layout can crash or exit inside
// the create call. Sizes and offsets are pinned at compile time by the header itself.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/stt/diarize/pyannote.hpp"
#include "dorv/stt/recognizer_config.hpp"
#include "dorv/stt/sherpa_onnx_c_api.hpp"
#include "dorv/stt/vad.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;

// ---- the library's print: Name(key=value, key="text", key=Nested(...), ) ----

using Printed = std::map<std::string, std::string>;  // dotted path -> value ("\"" + text for strings)

// Parses one configuration print such as Cfg(a=1, b=Inner(c="x"), ) into a flat map, giving {a: 1,
// b.c: "x}. A nested call adds its key and a dot to the prefix, and a single leading quote marks a
// string value. The outer name is read and discarded. Any truncated or malformed input makes parse
// return false, and the caller then drops the map.
class PrintParser {
 public:
  explicit PrintParser(std::string_view text) : s_(text) {}

  // Starts at the outermost call with an empty prefix, so top-level keys carry no dot.
  bool parse(Printed& out) { return call("", out); }

 private:
  // Only spaces and newlines count as blanks here.
  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n')) ++i_;
  }
  // Takes letters, digits and underscores; on any other character it returns an empty view without
  // moving the cursor.
  std::string_view word() {
    std::size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    return s_.substr(start, i_ - start);
  }
  // Expects a name and then '(' at the cursor, and consumes input through the matching ')'. On
  // success the cursor sits just past that parenthesis, which the caller's loop relies on.
  bool call(const std::string& prefix, Printed& out) {
    skip_blanks();
    word();
    if (i_ >= s_.size() || s_[i_] != '(') return false;
    ++i_;
    while (true) {
      skip_blanks();
      // The print ends every pair with a comma, including the last one before ')', so runs of
      // commas are skipped before looking for the next key or the close.
      while (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        skip_blanks();
      }
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ')') {
        ++i_;
        return true;
      }
      std::string key(word());
      skip_blanks();
      if (key.empty() || i_ >= s_.size() || s_[i_] != '=') return false;
      ++i_;
      skip_blanks();
      // A quoted value ends at the next quote, with no escape handling. One leading quote is kept,
      // so an empty string, stored as a lone quote, differs from a numeric value and from a
      // missing key.
      if (i_ < s_.size() && s_[i_] == '"') {
        std::size_t end = s_.find('"', i_ + 1);
        if (end == std::string_view::npos) return false;
        out[prefix + key] = "\"" + std::string(s_.substr(i_ + 1, end - i_ - 1));
        i_ = end + 1;
        continue;
      }
      std::size_t start = i_;
      std::string_view name = word();
      // A name followed directly by '(' is a nested call. The cursor is rewound to its start so
      // the recursive call reads the name itself, with key plus a dot as the new prefix.
      if (!name.empty() && i_ < s_.size() && s_[i_] == '(') {
        i_ = start;
        if (!call(prefix + key + ".", out)) return false;
        continue;
      }
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ')') ++i_;
      std::string value(s_.substr(start, i_ - start));
      while (!value.empty() && value.back() == ' ') value.pop_back();
      out[prefix + key] = value;
    }
  }

  // A view of the caller's text, which must outlive the parser.
  std::string_view s_;
  // Cursor into s_, advanced by every helper.
  std::size_t i_ = 0;
};

// Runs `create` in a child with its standard error captured; returns what it wrote, or a
// failure when the child did not exit with 0.
::testing::AssertionResult capture_in_child(const std::function<void()>& create, std::string& stderr_text) {
  // The child's standard error goes to a file in a temporary directory, which the parent reads
  // once the child has ended.
  testing::TempDir dir;
  const fs::path log = dir.path() / "stderr";
  pid_t pid = ::fork();
  // In the child, standard error is pointed at the log and create runs. stdio's buffer is then
  // flushed by hand, because _exit skips that step, along with atexit handlers and static
  // destructors in the forked copy.
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    create();
    std::fflush(stderr);
    ::_exit(0);
  }
  // A crash shows up as not WIFEXITED, and a non-zero exit as a bad status; either way the
  // captured text goes into the failure message.
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  stderr_text = text.str();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure() << "child ended with status " << status << ":\n" << stderr_text;
  return ::testing::AssertionSuccess();
}

// Every configuration print made by `function`, parsed, in order.
std::vector<Printed> prints_of(const std::string& stderr_text, const std::string& function) {
  // A print line carries ':function:' ahead of the configuration text, and the part after the
  // first space following that tag is parsed. Lines that fail to parse are dropped, so a garbled
  // print surfaces in the caller's count check.
  std::vector<Printed> prints;
  std::istringstream lines(stderr_text);
  std::string line;
  const std::string tag = ":" + function + ":";
  while (std::getline(lines, line)) {
    auto at = line.find(tag);
    if (at == std::string::npos) continue;
    auto space = line.find(' ', at);
    if (space == std::string::npos) continue;
    Printed printed;
    if (PrintParser(std::string_view(line).substr(space + 1)).parse(printed)) prints.push_back(std::move(printed));
  }
  return prints;
}

// ---- markers ----

enum class Kind { Text, Int, Float, Bool, DebugOn };

// Describes one configuration field: its dotted member path, the library's printed key when that
// differs, how to fill it, and its byte offset within the top-level struct.
struct FieldSpec {
  const char* path;     // C path
  const char* printed;  // the library's name for it, when it differs
  Kind kind;
  // Taken with offsetof through the nested member designator.
  std::size_t offset;
};

// #path turns the member designator into a dotted string, so one text serves as the print key, the
// failure label and a Text field's marker.
#define FIELD(T, path, kind) FieldSpec{#path, nullptr, Kind::kind, offsetof(T, path)}
#define RENAMED(T, path, printed, kind) FieldSpec{#path, printed, Kind::kind, offsetof(T, path)}

// What the parsed print must hold for one field, in the same form PrintParser stores it.
struct Marker {
  std::string expected;  // as it must come back
};

// Fills every field of `config` with its marker; booleans alternate, starting at `flip`.
std::vector<Marker> fill(void* config, const std::vector<FieldSpec>& fields, int flip) {
  // Fields are written through raw byte offsets, so a declared offset that disagrees with the
  // library puts the marker where the library reads some other field. A Text field points at its
  // own path literal, which has static storage and stays valid through the create call. Int and
  // float values come from the 1-based position n, so the third field gets 103 or 1.75.
  std::vector<Marker> markers;
  auto* base = static_cast<char*>(config);
  int n = 0, bools = 0;
  for (const auto& f : fields) {
    ++n;
    switch (f.kind) {
      case Kind::Text:
        *reinterpret_cast<const char**>(base + f.offset) = f.path;
        markers.push_back({std::string("\"") + f.path});
        break;
      case Kind::Int:
        *reinterpret_cast<std::int32_t*>(base + f.offset) = 100 + n;
        markers.push_back({std::to_string(100 + n)});
        break;
      case Kind::Float: {
        const float value = 1.0f + 0.25f * n;  // exact in binary and in six digits
        *reinterpret_cast<float*>(base + f.offset) = value;
        std::ostringstream text;
        text << value;
        markers.push_back({text.str()});
        break;
      }
      case Kind::Bool: {
        // Booleans alternate along the list: with flip 1 the sequence is 1, 0, 1, and with flip 0
        // it is 0, 1, 0. Together the two runs show every boolean both ways.
        const int value = (bools++ + flip) % 2;
        *reinterpret_cast<std::int32_t*>(base + f.offset) = value;
        markers.push_back({value ? "True" : "False"});
        break;
      }
      // Debug switches are on in both runs, so the library prints the configuration it read.
      case Kind::DebugOn:
        *reinterpret_cast<std::int32_t*>(base + f.offset) = 1;
        markers.push_back({"True"});
        break;
    }
  }
  return markers;
}

void expect_read_back(const Printed& printed, const std::vector<FieldSpec>& fields,
                      const std::vector<Marker>& markers) {
  // Each field is looked up under its printed name, falling back to its C path. A missing key is
  // reported and skipped, so every other field is still checked.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string name = fields[i].printed ? fields[i].printed : fields[i].path;
    auto it = printed.find(name);
    if (it == printed.end()) {
      ADD_FAILURE() << "field " << fields[i].path << ": not in the library's print";
      continue;
    }
    const std::string& got = it->second;
    bool same = got == markers[i].expected;
    // Floats whose text differs are compared as numbers, so formatting alone does not fail a
    // field.
    if (!same && fields[i].kind == Kind::Float) same = std::stod(got) == std::stod(markers[i].expected);
    EXPECT_TRUE(same) << "field " << fields[i].path << ": set " << markers[i].expected
                      << ", library read " << got;
  }
}

template <class Config, class Create>
void check_family(const std::vector<FieldSpec>& fields, const std::string& function, Create create) {
  // Value-initialized, so any field not in the list stays zero or null; a and b then get opposite
  // boolean phases.
  Config a{}, b{};
  auto markers_a = fill(&a, fields, 1);
  auto markers_b = fill(&b, fields, 0);
  std::string text;
  ASSERT_TRUE(capture_in_child(
      [&] {
        // Both configs go to one child, so exactly two prints are expected, in creation order. The
        // first is checked against a's markers and the second against b's.
        for (const Config* config : {&a, &b}) sherpa_create_or_null([&] { return create(config); });
      },
      text));
  auto prints = prints_of(text, function);
  ASSERT_EQ(prints.size(), 2u) << text;
  expect_read_back(prints[0], fields, markers_a);
  expect_read_back(prints[1], fields, markers_b);
}

// Pins the library's reported version and build strings to those the declarations target; the git
// date only has to be non-empty.
TEST(SherpaAbi, TheShippedLibraryIsTheOneDeclaredFor) {
  EXPECT_STREQ(SherpaOnnxGetVersionStr(), "1.13.8");
  EXPECT_STREQ(SherpaOnnxGetGitSha1(), "11afbd00");
  EXPECT_STREQ(SherpaOnnxGetOnnxruntimeVersionStr(), "1.28.2");
  EXPECT_NE(std::string(SherpaOnnxGetGitDate()), "");
}

TEST(SherpaAbi, OnlineRecognizerConfigFieldsReadBackUnderTheirNames) {
  using T = SherpaOnnxOnlineRecognizerConfig;
  // The list order fixes each int and float marker, because fill and the check walk the same list.
  // RENAMED covers keys the print spells differently, such as sample_rate printed as
  // sampling_rate, or provider nested under provider_config.
  const std::vector<FieldSpec> fields = {
      RENAMED(T, feat_config.sample_rate, "feat_config.sampling_rate", Int),
      FIELD(T, feat_config.feature_dim, Int),
      FIELD(T, model_config.transducer.encoder, Text),
      FIELD(T, model_config.transducer.decoder, Text),
      FIELD(T, model_config.transducer.joiner, Text),
      FIELD(T, model_config.paraformer.encoder, Text),
      FIELD(T, model_config.paraformer.decoder, Text),
      FIELD(T, model_config.zipformer2_ctc.model, Text),
      FIELD(T, model_config.tokens, Text),
      FIELD(T, model_config.num_threads, Int),
      RENAMED(T, model_config.provider, "model_config.provider_config.provider", Text),
      FIELD(T, model_config.debug, DebugOn),
      FIELD(T, model_config.model_type, Text),
      FIELD(T, model_config.modeling_unit, Text),
      FIELD(T, model_config.bpe_vocab, Text),
      FIELD(T, model_config.nemo_ctc.model, Text),
      FIELD(T, model_config.t_one_ctc.model, Text),
      FIELD(T, decoding_method, Text),
      FIELD(T, max_active_paths, Int),
      FIELD(T, enable_endpoint, Bool),
      RENAMED(T, rule1_min_trailing_silence, "endpoint_config.rule1.min_trailing_silence", Float),
      RENAMED(T, rule2_min_trailing_silence, "endpoint_config.rule2.min_trailing_silence", Float),
      RENAMED(T, rule3_min_utterance_length, "endpoint_config.rule3.min_utterance_length", Float),
      FIELD(T, hotwords_file, Text),
      FIELD(T, hotwords_score, Float),
      FIELD(T, ctc_fst_decoder_config.graph, Text),
      FIELD(T, ctc_fst_decoder_config.max_active, Int),
      FIELD(T, rule_fsts, Text),
      FIELD(T, rule_fars, Text),
      FIELD(T, blank_penalty, Float),
      FIELD(T, hr.lexicon, Text),
      FIELD(T, hr.rule_fsts, Text),
  };
  // The function name is the tag searched for in each stderr line.
  check_family<T>(fields, "GetOnlineRecognizerConfig",
                  [](const T* c) { return SherpaOnnxCreateOnlineRecognizer(c); });
}

TEST(SherpaAbi, OfflineRecognizerConfigFieldsReadBackUnderTheirNames) {
  using T = SherpaOnnxOfflineRecognizerConfig;
  // Offline transducer paths print with a _filename suffix, unlike the online family.
  const std::vector<FieldSpec> fields = {
      RENAMED(T, feat_config.sample_rate, "feat_config.sampling_rate", Int),
      FIELD(T, feat_config.feature_dim, Int),
      RENAMED(T, model_config.transducer.encoder, "model_config.transducer.encoder_filename", Text),
      RENAMED(T, model_config.transducer.decoder, "model_config.transducer.decoder_filename", Text),
      RENAMED(T, model_config.transducer.joiner, "model_config.transducer.joiner_filename", Text),
      FIELD(T, model_config.paraformer.model, Text),
      FIELD(T, model_config.nemo_ctc.model, Text),
      FIELD(T, model_config.whisper.encoder, Text),
      FIELD(T, model_config.whisper.decoder, Text),
      FIELD(T, model_config.whisper.language, Text),
      FIELD(T, model_config.whisper.task, Text),
      FIELD(T, model_config.whisper.tail_paddings, Int),
      FIELD(T, model_config.whisper.enable_token_timestamps, Bool),
      FIELD(T, model_config.whisper.enable_segment_timestamps, Bool),
      FIELD(T, model_config.tdnn.model, Text),
      FIELD(T, model_config.tokens, Text),
      FIELD(T, model_config.num_threads, Int),
      FIELD(T, model_config.debug, DebugOn),
      FIELD(T, model_config.provider, Text),
      FIELD(T, model_config.model_type, Text),
      FIELD(T, model_config.modeling_unit, Text),
      FIELD(T, model_config.bpe_vocab, Text),
      FIELD(T, model_config.telespeech_ctc, Text),
      FIELD(T, model_config.sense_voice.model, Text),
      FIELD(T, model_config.sense_voice.language, Text),
      FIELD(T, model_config.sense_voice.use_itn, Bool),
      FIELD(T, model_config.moonshine.preprocessor, Text),
      FIELD(T, model_config.moonshine.encoder, Text),
      FIELD(T, model_config.moonshine.uncached_decoder, Text),
      FIELD(T, model_config.moonshine.cached_decoder, Text),
      FIELD(T, model_config.moonshine.merged_decoder, Text),
      FIELD(T, model_config.fire_red_asr.encoder, Text),
      FIELD(T, model_config.fire_red_asr.decoder, Text),
      FIELD(T, model_config.dolphin.model, Text),
      FIELD(T, model_config.zipformer_ctc.model, Text),
      FIELD(T, model_config.canary.encoder, Text),
      FIELD(T, model_config.canary.decoder, Text),
      FIELD(T, model_config.canary.src_lang, Text),
      FIELD(T, model_config.canary.tgt_lang, Text),
      FIELD(T, model_config.canary.use_pnc, Bool),
      FIELD(T, model_config.wenet_ctc.model, Text),
      FIELD(T, model_config.omnilingual.model, Text),
      FIELD(T, model_config.medasr.model, Text),
      FIELD(T, model_config.funasr_nano.encoder_adaptor, Text),
      FIELD(T, model_config.funasr_nano.llm, Text),
      FIELD(T, model_config.funasr_nano.embedding, Text),
      FIELD(T, model_config.funasr_nano.tokenizer, Text),
      FIELD(T, model_config.funasr_nano.system_prompt, Text),
      FIELD(T, model_config.funasr_nano.user_prompt, Text),
      FIELD(T, model_config.funasr_nano.max_new_tokens, Int),
      FIELD(T, model_config.funasr_nano.temperature, Float),
      FIELD(T, model_config.funasr_nano.top_p, Float),
      FIELD(T, model_config.funasr_nano.seed, Int),
      FIELD(T, model_config.funasr_nano.language, Text),
      FIELD(T, model_config.funasr_nano.itn, Bool),
      FIELD(T, model_config.funasr_nano.hotwords, Text),
      FIELD(T, model_config.fire_red_asr_ctc.model, Text),
      FIELD(T, model_config.qwen3_asr.conv_frontend, Text),
      FIELD(T, model_config.qwen3_asr.encoder, Text),
      FIELD(T, model_config.qwen3_asr.decoder, Text),
      FIELD(T, model_config.qwen3_asr.tokenizer, Text),
      FIELD(T, model_config.qwen3_asr.max_total_len, Int),
      FIELD(T, model_config.qwen3_asr.max_new_tokens, Int),
      FIELD(T, model_config.qwen3_asr.temperature, Float),
      FIELD(T, model_config.qwen3_asr.top_p, Float),
      FIELD(T, model_config.qwen3_asr.seed, Int),
      FIELD(T, model_config.qwen3_asr.hotwords, Text),
      FIELD(T, model_config.cohere_transcribe.encoder, Text),
      FIELD(T, model_config.cohere_transcribe.decoder, Text),
      FIELD(T, model_config.cohere_transcribe.language, Text),
      FIELD(T, model_config.cohere_transcribe.use_punct, Bool),
      FIELD(T, model_config.cohere_transcribe.use_itn, Bool),
      FIELD(T, lm_config.model, Text),
      FIELD(T, lm_config.scale, Float),
      FIELD(T, decoding_method, Text),
      FIELD(T, max_active_paths, Int),
      FIELD(T, hotwords_file, Text),
      FIELD(T, hotwords_score, Float),
      FIELD(T, rule_fsts, Text),
      FIELD(T, rule_fars, Text),
      FIELD(T, blank_penalty, Float),
      FIELD(T, hr.lexicon, Text),
      FIELD(T, hr.rule_fsts, Text),
  };
  check_family<T>(fields, "GetOfflineRecognizerConfig",
                  [](const T* c) { return SherpaOnnxCreateOfflineRecognizer(c); });
}

TEST(SherpaAbi, VoiceActivityConfigFieldsReadBackUnderTheirNames) {
  using T = SherpaOnnxVadModelConfig;
  const std::vector<FieldSpec> fields = {
      FIELD(T, silero_vad.model, Text),
      FIELD(T, silero_vad.threshold, Float),
      FIELD(T, silero_vad.min_silence_duration, Float),
      FIELD(T, silero_vad.min_speech_duration, Float),
      FIELD(T, silero_vad.window_size, Int),
      FIELD(T, silero_vad.max_speech_duration, Float),
      FIELD(T, sample_rate, Int),
      FIELD(T, num_threads, Int),
      FIELD(T, provider, Text),
      FIELD(T, debug, DebugOn),
      FIELD(T, ten_vad.model, Text),
      FIELD(T, ten_vad.threshold, Float),
      FIELD(T, ten_vad.min_silence_duration, Float),
      FIELD(T, ten_vad.min_speech_duration, Float),
      FIELD(T, ten_vad.window_size, Int),
      FIELD(T, ten_vad.max_speech_duration, Float),
  };
  // 60.0f is the detector's buffer-seconds argument; only the configuration print is inspected.
  check_family<T>(fields, "GetVadModelConfig",
                  [](const T* c) { return SherpaOnnxCreateVoiceActivityDetector(c, 60.0f); });
}

TEST(SherpaAbi, DiarizationConfigFieldsReadBackUnderTheirNames) {
  using T = SherpaOnnxOfflineSpeakerDiarizationConfig;
  // The two debug switches and compute_confidence alternate, so one debug is on in each run.
  const std::vector<FieldSpec> fields = {
      FIELD(T, segmentation.pyannote.model, Text),
      FIELD(T, segmentation.pyannote.window_shift_ratio, Float),
      FIELD(T, segmentation.num_threads, Int),
      FIELD(T, segmentation.debug, Bool),
      FIELD(T, segmentation.provider, Text),
      FIELD(T, embedding.model, Text),
      FIELD(T, embedding.num_threads, Int),
      FIELD(T, embedding.debug, Bool),
      FIELD(T, embedding.provider, Text),
      FIELD(T, clustering.num_clusters, Int),
      FIELD(T, clustering.threshold, Float),
      FIELD(T, clustering.compute_confidence, Bool),
      FIELD(T, min_duration_on, Float),
      FIELD(T, min_duration_off, Float),
  };
  // With three booleans, run a sets segmentation.debug 1, embedding.debug 0 and compute_confidence
  // 1, and run b the reverse.
  check_family<T>(fields, "GetOfflineSpeakerDiarizationConfig",
                  [](const T* c) { return SherpaOnnxCreateOfflineSpeakerDiarization(c); });
}

#undef FIELD
#undef RENAMED

// ---- the values build_recognizer gives the library ----

Printed print_of_setup(EngineKind kind, const RecognizerOptions& options) {
  // Writes empty encoder, decoder and tokens files, plus a joiner for the two transducer kinds, so
  // they exist while recognizer_setup runs. Returns an empty map after a failed expectation, so
  // later lookups fail rather than crash.
  testing::TempDir dir;
  RecognizerModelFiles files{dir.path() / "encoder.onnx", dir.path() / "decoder.onnx",
                             dir.path() / "tokens.txt", std::nullopt, kind};
  if (kind == EngineKind::ParakeetTransducer || kind == EngineKind::NemotronStreaming)
    files.joiner = dir.path() / "joiner.onnx";
  for (const auto& path : {files.encoder, files.decoder, files.tokens}) std::ofstream(path) << "";
  if (files.joiner) std::ofstream(*files.joiner) << "";
  auto setup = recognizer_setup(files, options);
  EXPECT_TRUE(setup) << setup.error();
  if (!setup) return {};
  // Gone again before the library looks, so it prints, finds them missing and returns NULL.
  fs::remove_all(dir.path());
  std::string text;
  // Streaming kinds use the online config and its print tag; all others use the offline one.
  const bool streaming = is_streaming(kind);
  EXPECT_TRUE(capture_in_child(
      [&] {
        if (streaming) {
          auto config = setup->online_config();
          // Debug is forced on in this copy so the library prints what it read.
          config.model_config.debug = 1;
          sherpa_create_or_null([&] { return SherpaOnnxCreateOnlineRecognizer(&config); });
        } else {
          auto config = setup->offline_config();
          config.model_config.debug = 1;
          sherpa_create_or_null([&] { return SherpaOnnxCreateOfflineRecognizer(&config); });
        }
      },
      text));
  auto prints = prints_of(text, streaming ? "GetOnlineRecognizerConfig" : "GetOfflineRecognizerConfig");
  // Only one create call runs, so exactly one print is expected.
  EXPECT_EQ(prints.size(), 1u) << text;
  if (prints.empty()) return {};
  Printed printed = prints[0];
  // Added after parsing, so callers can build the expected full file paths.
  printed["dir"] = dir.path().string();
  return printed;
}

void expect_values(const Printed& printed, const std::map<std::string, std::string>& expected) {
  for (const auto& [key, value] : expected) {
    auto it = printed.find(key);
    ASSERT_NE(it, printed.end()) << key;
    // Strings and booleans must match exactly. Anything else goes through stod and is compared by
    // value, so 1 and 1.0 agree. On a missing key, ASSERT_NE returns from this helper only.
    if (value.starts_with('"') || value == "True" || value == "False") {
      EXPECT_EQ(it->second, value) << key;
    } else {
      EXPECT_EQ(std::stod(it->second), std::stod(value)) << key;
    }
  }
}

TEST(SherpaAbi, EachKindIsConfiguredAsTheRecognizerBuildsIt) {
  {
    // A thread count of 0 here, and of -1 in the Nemotron block, are both expected to print as 1.
    // Unused model families print as empty strings, which show up as a lone quote.
    auto p = print_of_setup(EngineKind::ParakeetTransducer, {.threads = 0});
    const std::string dir = p["dir"];
    expect_values(p, {{"feat_config.sampling_rate", "16000"},
                      {"feat_config.feature_dim", "80"},
                      {"model_config.transducer.encoder_filename", "\"" + dir + "/encoder.onnx"},
                      {"model_config.transducer.decoder_filename", "\"" + dir + "/decoder.onnx"},
                      {"model_config.transducer.joiner_filename", "\"" + dir + "/joiner.onnx"},
                      {"model_config.tokens", "\"" + dir + "/tokens.txt"},
                      {"model_config.num_threads", "1"},
                      {"model_config.provider", "\"cpu"},
                      {"model_config.model_type", "\"nemo_transducer"},
                      {"model_config.canary.encoder", "\""},
                      {"model_config.cohere_transcribe.encoder", "\""},
                      {"lm_config.model", "\""},
                      {"lm_config.scale", "1"},
                      {"decoding_method", "\"greedy_search"},
                      {"max_active_paths", "4"},
                      {"blank_penalty", "0"}});
  }
  {
    // No language is passed here, yet both canary languages are expected to print as fr, and the
    // transducer and model_type fields stay empty.
    auto p = print_of_setup(EngineKind::Canary, {.threads = 3, .provider = ComputeProvider::Cuda});
    const std::string dir = p["dir"];
    expect_values(p, {{"model_config.canary.encoder", "\"" + dir + "/encoder.onnx"},
                      {"model_config.canary.decoder", "\"" + dir + "/decoder.onnx"},
                      {"model_config.canary.src_lang", "\"fr"},
                      {"model_config.canary.tgt_lang", "\"fr"},
                      {"model_config.canary.use_pnc", "True"},
                      {"model_config.transducer.encoder_filename", "\""},
                      {"model_config.model_type", "\""},
                      {"model_config.num_threads", "3"},
                      {"model_config.provider", "\"cuda"}});
  }
  {
    // The requested language goes into the cohere fields, the CoreML provider prints as coreml,
    // and the canary fields stay empty.
    auto p = print_of_setup(EngineKind::Cohere, {.language = "de", .provider = ComputeProvider::CoreMl});
    const std::string dir = p["dir"];
    expect_values(p, {{"model_config.cohere_transcribe.encoder", "\"" + dir + "/encoder.onnx"},
                      {"model_config.cohere_transcribe.decoder", "\"" + dir + "/decoder.onnx"},
                      {"model_config.cohere_transcribe.language", "\"de"},
                      {"model_config.cohere_transcribe.use_punct", "True"},
                      {"model_config.cohere_transcribe.use_itn", "True"},
                      {"model_config.canary.src_lang", "\""},
                      {"model_config.provider", "\"coreml"}});
  }
  {
    // Streaming Nemotron goes through the online print. Its transducer keys have no _filename
    // suffix, its provider sits under provider_config, and endpointing is off.
    auto p = print_of_setup(EngineKind::NemotronStreaming, {.language = "es", .threads = -1});
    const std::string dir = p["dir"];
    expect_values(p, {{"feat_config.sampling_rate", "16000"},
                      {"feat_config.feature_dim", "80"},
                      {"model_config.transducer.encoder", "\"" + dir + "/encoder.onnx"},
                      {"model_config.transducer.joiner", "\"" + dir + "/joiner.onnx"},
                      {"model_config.tokens", "\"" + dir + "/tokens.txt"},
                      {"model_config.num_threads", "1"},
                      {"model_config.provider_config.provider", "\"cpu"},
                      {"model_config.model_type", "\""},
                      {"decoding_method", "\"greedy_search"},
                      {"enable_endpoint", "False"},
                      {"blank_penalty", "0"},
                      {"ctc_fst_decoder_config.max_active", "4"}});
  }
}

// The detector's thresholds and durations and the diarizer's settings, as the program builds
// them, read back from the library's own print.
TEST(SherpaAbi, TheDetectorAndTheDiarizerAreConfiguredAsBuilt) {
  std::string text;
  ASSERT_TRUE(capture_in_child(
      [] {
        // Creation fails after the print because the paths lie under /nowhere; debug is switched
        // on so that the print happens.
        auto config = silero_vad_config("/nowhere/silero_vad.onnx");
        config.debug = 1;
        sherpa_create_or_null([&] { return SherpaOnnxCreateVoiceActivityDetector(&config, kVadBufferSeconds); });
      },
      text));
  auto vad = prints_of(text, "GetVadModelConfig");
  ASSERT_EQ(vad.size(), 1u) << text;
  // These are the values silero_vad_config is expected to supply; the ten_vad model stays empty.
  expect_values(vad[0], {{"silero_vad.model", "\"/nowhere/silero_vad.onnx"},
                         {"silero_vad.threshold", "0.5"},
                         {"silero_vad.min_silence_duration", "0.1"},
                         {"silero_vad.min_speech_duration", "0.25"},
                         {"silero_vad.window_size", "512"},
                         {"silero_vad.max_speech_duration", "30"},
                         {"sample_rate", "16000"},
                         {"num_threads", "1"},
                         {"ten_vad.model", "\""}});

  // capture_in_child overwrites text with the second child's output, so reusing it is fine.
  ASSERT_TRUE(capture_in_child(
      [] {
        // The thread count 3 is expected on both the segmentation and the embedding model. Only
        // segmentation.debug is set, so embedding.debug must read False, and clustering prints -1
        // clusters with threshold 0.5.
        auto config = pyannote_config("/nowhere/segmentation.onnx", "/nowhere/embedding.onnx", 3);
        config.segmentation.debug = 1;
        sherpa_create_or_null([&] { return SherpaOnnxCreateOfflineSpeakerDiarization(&config); });
      },
      text));
  auto diarization = prints_of(text, "GetOfflineSpeakerDiarizationConfig");
  ASSERT_EQ(diarization.size(), 1u) << text;
  expect_values(diarization[0], {{"segmentation.pyannote.model", "\"/nowhere/segmentation.onnx"},
                                 {"segmentation.pyannote.window_shift_ratio", "0.1"},
                                 {"segmentation.num_threads", "3"},
                                 {"segmentation.provider", "\"cpu"},
                                 {"embedding.model", "\"/nowhere/embedding.onnx"},
                                 {"embedding.num_threads", "3"},
                                 {"embedding.debug", "False"},
                                 {"embedding.provider", "\"cpu"},
                                 {"clustering.num_clusters", "-1"},
                                 {"clustering.threshold", "0.5"},
                                 {"clustering.compute_confidence", "False"},
                                 {"min_duration_on", "0.3"},
                                 {"min_duration_off", "0.5"}});
}

}  // namespace
}  // namespace dorv::stt
