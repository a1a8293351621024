/*
 * Wraps the ONNX Runtime C API in three parts: process-wide state built once, model sessions
 * loaded from files, and one run call that returns float outputs. ort_state initialises on the
 * first call from any thread, probing the fixed API version and creating the environment. ort_api
 * and ort_env read that state, so they rely on onnx_runtime_version having succeeded.
 * load_onnx_session builds a session with a thread count and records its output names.
 * OnnxSession::run checks each requested output against those names, wraps the caller's input
 * memory as tensors, runs, and copies each float output into a vector. take_message turns every
 * failing OrtStatus into text and releases it.
 */
#include "dorv/stt/onnx_runtime.hpp"

#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <mutex>

namespace dorv::stt {

namespace {

// `version` starts as an error with empty text; `api` is set only when initialisation succeeded.
struct OrtState {
  Result<std::string> version = Err(std::string());
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
};

// The message is copied out before the status is released, because the text belongs to the status.
std::string take_message(const OrtApi& api, OrtStatus* status) {
  std::string message = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  return message;
}

const OrtState& ort_state() {
  static OrtState state;
  static std::once_flag once;
  // call_once runs the probe and CreateEnv once per process, even under concurrent first calls; a
  // failure is kept too, so later calls never retry.
  std::call_once(once, [] {
    auto version = probe_onnx_runtime(kOrtApiVersion);
    if (!version) {
      state.version = std::move(version);
      return;
    }
    const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
    if (OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "dorv", &state.env)) {
      state.version = Err(fmt::format("ONNX Runtime environment: {}", take_message(*api, status)));
      return;
    }
    // `api` is assigned only after the environment exists, so a non-null api means both are ready.
    state.api = api;
    state.version = std::move(version);
  });
  return state;
}

Result<std::vector<std::string>> session_output_names(const OrtApi& api, OrtSession* session) {
  std::size_t count = 0;
  // Each name is copied into a std::string and the allocator's copy freed right after, so the
  // returned vector owns everything it holds.
  if (OrtStatus* status = api.SessionGetOutputCount(session, &count)) return Err(take_message(api, status));
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* status = api.GetAllocatorWithDefaultOptions(&allocator)) return Err(take_message(api, status));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (OrtStatus* status = api.SessionGetOutputName(session, i, allocator, &name))
      return Err(take_message(api, status));
    names.emplace_back(name);
    (void)api.AllocatorFree(allocator, name);
  }
  return names;
}

}  // namespace

// GetApi gives null for a version the library does not serve; the error then carries the library's
// version text, which is empty when the library gives none.
Result<std::string> probe_onnx_runtime(std::uint32_t api_version) {
  const OrtApiBase* base = OrtGetApiBase();
  if (!base) return Err(std::string("ONNX Runtime returned no API base"));
  const char* text = base->GetVersionString();
  std::string version = text ? text : "";
  if (!base->GetApi(api_version))
    return Err(fmt::format("ONNX Runtime {} does not serve API version {}", version, api_version));
  return version;
}

Result<std::string> onnx_runtime_version() { return ort_state().version; }

const OrtApi& ort_api() { return *ort_state().api; }
OrtEnv* ort_env() { return ort_state().env; }

// The session is released once; copying is deleted, so no second object releases it again.
OnnxSession::~OnnxSession() {
  if (session_) ort_api().ReleaseSession(session_);
}

std::expected<std::vector<std::vector<float>>, OnnxRunError> OnnxSession::run(
    std::span<const OnnxInput> inputs, std::span<const std::string_view> outputs) const {
  const OrtApi& api = ort_api();
  using Error = std::unexpected<OnnxRunError>;

  // Wanted outputs are checked against the names recorded at load before any memory info or tensor
  // is created, so a missing output costs nothing.
  std::vector<const char*> output_names;
  for (std::string_view wanted : outputs) {
    auto it = std::find(output_names_.begin(), output_names_.end(), wanted);
    if (it == output_names_.end())
      return Error(OnnxRunError{OnnxRunError::Stage::MissingOutput, std::string(wanted), ""});
    output_names.push_back(it->c_str());
  }

  // Every OrtValue made or received here is released on every path.
  struct Values {
    // output_values starts with one null slot per wanted output, and Run fills those slots in the
    // order of `outputs`.
    const OrtApi& api;
    std::vector<OrtValue*> items;
    ~Values() {
      for (OrtValue* v : items) api.ReleaseValue(v);
    }
  } input_values{api, {}}, output_values{api, std::vector<OrtValue*>(outputs.size(), nullptr)};

  OrtMemoryInfo* memory = nullptr;
  // A failure here is attributed to the first input's name, or to an empty name when there are no
  // inputs.
  if (OrtStatus* status = api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))
    return Error(OnnxRunError{OnnxRunError::Stage::Input, inputs.empty() ? "" : inputs[0].name,
                              take_message(api, status)});
  struct ReleaseMemory {
    const OrtApi& api;
    OrtMemoryInfo* m;
    ~ReleaseMemory() { api.ReleaseMemoryInfo(m); }
  } release_memory{api, memory};

  std::vector<const char*> input_names;
  for (const OnnxInput& input : inputs) {
    OrtValue* value = nullptr;
    // The byte length passed is count × element size: three int64 values are 24 bytes, three
    // floats 12. The tensor uses the caller's buffer directly, hence the const_cast and the rule
    // that the caller keeps it alive.
    const std::size_t element = input.is_int64 ? sizeof(std::int64_t) : sizeof(float);
    OrtStatus* status = api.CreateTensorWithDataAsOrtValue(
        memory, const_cast<void*>(input.data), input.count * element, input.shape.data(),
        input.shape.size(),
        input.is_int64 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
        &value);
    if (status)
      return Error(OnnxRunError{OnnxRunError::Stage::Input, input.name, take_message(api, status)});
    input_values.items.push_back(value);
    input_names.push_back(input.name.c_str());
  }

  // Input names and values line up by index, as do output names and the slots in output_values.
  if (OrtStatus* status = api.Run(session_, nullptr, input_names.data(), input_values.items.data(),
                                  input_values.items.size(), output_names.data(),
                                  output_names.size(), output_values.items.data()))
    return Error(OnnxRunError{OnnxRunError::Stage::Run, "", take_message(api, status)});

  std::vector<std::vector<float>> results;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    auto fail = [&](OrtStatus* status) {
      return Error(OnnxRunError{OnnxRunError::Stage::Output, std::string(outputs[i]),
                                take_message(api, status)});
    };
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (OrtStatus* status = api.GetTensorTypeAndShape(output_values.items[i], &info)) return fail(status);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t count = 0;
    OrtStatus* status = api.GetTensorElementType(info, &type);
    if (!status) status = api.GetTensorShapeElementCount(info, &count);
    api.ReleaseTensorTypeAndShapeInfo(info);
    if (status) return fail(status);
    // Only float tensors are accepted: an int64 output is an error, not converted.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return Error(OnnxRunError{OnnxRunError::Stage::Output, std::string(outputs[i]),
                                "the output is not a 32-bit float tensor"});
    float* data = nullptr;
    if (OrtStatus* s = api.GetTensorMutableData(output_values.items[i], reinterpret_cast<void**>(&data)))
      return fail(s);
    // Copied out now because `data` points into the OrtValue, which output_values releases when
    // run returns.
    results.emplace_back(data, data + count);
  }
  return results;
}

Result<std::unique_ptr<OnnxSession>> load_onnx_session(const std::filesystem::path& folder,
                                                       std::string_view file_name,
                                                       std::int32_t intra_op_threads) {
  const std::filesystem::path path = folder / file_name;
  // Every error is prefixed with the path joined from `folder` and `file_name`.
  auto fail = [&](std::string reason) { return Err(fmt::format("load {}: {}", path.string(), reason)); };
  // Initialises ONNX Runtime on first use; ort_api below is reached only after that succeeded.
  if (auto version = onnx_runtime_version(); !version) return fail(version.error());
  const OrtApi& api = ort_api();

  OrtSessionOptions* options = nullptr;
  if (OrtStatus* status = api.CreateSessionOptions(&options)) return fail(take_message(api, status));
  struct ReleaseOptions {
    const OrtApi& api;
    OrtSessionOptions* o;
    ~ReleaseOptions() { api.ReleaseSessionOptions(o); }
  } release_options{api, options};
  // 0 would mean "one thread per core" to ONNX Runtime; the caller's count is a ceiling.
  if (OrtStatus* status = api.SetIntraOpNumThreads(options, std::max<std::int32_t>(1, intra_op_threads)))
    return fail(take_message(api, status));

  OrtSession* session = nullptr;
  if (OrtStatus* status = api.CreateSession(ort_env(), path.c_str(), options, &session))
    return fail(take_message(api, status));
  auto names = session_output_names(api, session);
  if (!names) {
    // The raw session is not yet owned by an OnnxSession here, so it is released by hand before
    // the error returns.
    api.ReleaseSession(session);
    return fail(std::move(names).error());
  }
  return std::make_unique<OnnxSession>(session, std::move(*names));
}

}  // namespace dorv::stt
