// ONNX Runtime through its C API, shared by the Nemotron diarizer and the CUDA probe:
// one process-wide initialisation, sessions loaded from files, and one run helper.
//
// The library is the one inside the sherpa-onnx package (1.28.2, serving C API versions up
// to 28) while the header is newer (API 29), so the API is always asked for by the fixed
// `kOrtApiVersion`, never by the header's ORT_API_VERSION. Sessions never get an execution
// provider here: they run on the CPU whatever the recognizer uses.
//
// Threads: `onnx_runtime_version` may be called from any thread (once-only cell); a session
// may be run from several threads (ONNX Runtime allows it), callers that need more order
// lock around it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"

struct OrtApi;
struct OrtEnv;
struct OrtSession;

namespace dorv::stt {

inline constexpr std::uint32_t kOrtApiVersion = 24;

// The ONNX Runtime version text ("1.28.2"), or why ONNX Runtime is unusable: "ONNX Runtime
// returned no API base", "ONNX Runtime {} does not serve API version {}". The first call
// initialises ONNX Runtime; every later call returns the same outcome.
Result<std::string> onnx_runtime_version();

// The uncached initialisation behind `onnx_runtime_version`, for any API version; it leaves
// no process-wide state behind. For tests.
Result<std::string> probe_onnx_runtime(std::uint32_t api_version);

// The API table and the process-wide environment; only valid after `onnx_runtime_version`
// succeeded.
const OrtApi& ort_api();
OrtEnv* ort_env();

// One input of a run: a named tensor over memory the caller keeps alive during the run.
struct OnnxInput {
  std::string name;
  bool is_int64 = false;
  const void* data = nullptr;
  std::size_t count = 0;        // elements
  std::vector<std::int64_t> shape;  // empty for a scalar

  static OnnxInput f32(std::string name, std::span<const float> values,
                       std::vector<std::int64_t> shape) {
    return {std::move(name), false, values.data(), values.size(), std::move(shape)};
  }
  static OnnxInput i64(std::string name, std::span<const std::int64_t> values,
                       std::vector<std::int64_t> shape) {
    return {std::move(name), true, values.data(), values.size(), std::move(shape)};
  }
};

// Where a run failed: `name` is the input or output concerned (empty for the run itself).
struct OnnxRunError {
  enum class Stage { Input, Run, MissingOutput, Output };
  Stage stage = Stage::Run;
  std::string name;
  std::string reason;  // ONNX Runtime's text (empty for a missing output)
};

class OnnxSession {
 public:
  OnnxSession(OrtSession* session, std::vector<std::string> output_names)
      : session_(session), output_names_(std::move(output_names)) {}
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  const std::vector<std::string>& output_names() const { return output_names_; }

  // Runs with `inputs` in the given order. Every wanted output is looked up by name before
  // the run (a missing one is reported without running), then read flat as 32-bit floats in
  // the order asked; shapes are not examined.
  std::expected<std::vector<std::vector<float>>, OnnxRunError> run(
      std::span<const OnnxInput> inputs, std::span<const std::string_view> outputs) const;

 private:
  OrtSession* session_;
  std::vector<std::string> output_names_;
};

// Loads folder/file_name on the CPU with `intra_op_threads` (at least 1) threads.
// Failure: "load {}: {}" with the path and ONNX Runtime's reason.
Result<std::unique_ptr<OnnxSession>> load_onnx_session(const std::filesystem::path& folder,
                                                       std::string_view file_name,
                                                       std::int32_t intra_op_threads);

}  // namespace dorv::stt
