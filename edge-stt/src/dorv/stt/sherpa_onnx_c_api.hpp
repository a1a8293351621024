// Our declarations of the sherpa-onnx C API, release 1.13.8, for the parts speech-to-text
// uses: recognizers and their streams, the voice-activity detector, the linear resampler and
// offline speaker diarization.
//
// The npm package ships the library without its header, so these declarations were written
// from the measured layout of the shipped `libsherpa-onnx-c-api.so` (sizes and offsets are
// pinned by the static_asserts at the end and checked against the library itself by
// edge-stt/tests/sherpa_abi_test.cpp). A new sherpa-onnx release must pass that test before it
// is used: configuration structs change between releases without the C API saying so.
//
// What the library does with bad files matters to every caller:
// - a model path that does not exist: the create call logs and returns NULL;
// - a file that exists and is not an ONNX model: the create call THROWS a C++ exception out
//   of the C function; callers catch `std::exception` around every create and treat it as
//   NULL (see `sherpa_create_or_null`);
// - a valid ONNX graph without the metadata sherpa-onnx expects, or an empty tokens.txt: the
//   process exits or crashes inside the create call. Nothing can catch that, so only model
//   files that the model store has verified may ever reach these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" {

// Opaque handles are used only through pointers, so their layouts are not pinned below. Each
// create returns a const pointer meant for the Destroy function declared with it.
typedef struct SherpaOnnxOnlineRecognizer SherpaOnnxOnlineRecognizer;
typedef struct SherpaOnnxOnlineStream SherpaOnnxOnlineStream;
typedef struct SherpaOnnxOfflineRecognizer SherpaOnnxOfflineRecognizer;
typedef struct SherpaOnnxOfflineStream SherpaOnnxOfflineStream;
typedef struct SherpaOnnxVoiceActivityDetector SherpaOnnxVoiceActivityDetector;
typedef struct SherpaOnnxLinearResampler SherpaOnnxLinearResampler;
typedef struct SherpaOnnxOfflineSpeakerDiarization SherpaOnnxOfflineSpeakerDiarization;
typedef struct SherpaOnnxOfflineSpeakerDiarizationResult SherpaOnnxOfflineSpeakerDiarizationResult;

// ---- identity ----
const char* SherpaOnnxGetVersionStr(void);
// These identity getters return const char* and have no matching Destroy declared here.
const char* SherpaOnnxGetGitSha1(void);
const char* SherpaOnnxGetGitDate(void);
const char* SherpaOnnxGetOnnxruntimeVersionStr(void);

// ---- shared configuration pieces ----
typedef struct SherpaOnnxFeatureConfig {
  // Two 4-byte ints make 8 bytes with 4-byte alignment. That is why the model section of both
  // recognizer configs starts at offset 8.
  int32_t sample_rate;
  int32_t feature_dim;
} SherpaOnnxFeatureConfig;

// Three pointers, 24 bytes. It is the last member of both recognizer configs, so its rule_fsts
// lands on the final 8 bytes: 264 of 272 online and 600 of 608 offline.
typedef struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;  // not read by 1.13.8
  const char* lexicon;
  const char* rule_fsts;
} SherpaOnnxHomophoneReplacerConfig;

// ---- online (streaming) recognizer ----
typedef struct SherpaOnnxOnlineTransducerModelConfig {
  // Three paths, 24 bytes. The joiner is at 16 within the block, which puts it at 24 in either
  // full recognizer config.
  const char* encoder;
  const char* decoder;
  const char* joiner;
} SherpaOnnxOnlineTransducerModelConfig;

// This two-path block, 16 bytes, and the 8-byte zipformer2 block must keep their places even if
// unset; tokens lands at 56 only because of them.
typedef struct SherpaOnnxOnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
} SherpaOnnxOnlineParaformerModelConfig;

typedef struct SherpaOnnxOnlineZipformer2CtcModelConfig {
  const char* model;
} SherpaOnnxOnlineZipformer2CtcModelConfig;

// These single-path blocks, 8 bytes each, close the online model section; t_one_ctc ends it at
// absolute offset 144.
typedef struct SherpaOnnxOnlineNemoCtcModelConfig {
  const char* model;
} SherpaOnnxOnlineNemoCtcModelConfig;

typedef struct SherpaOnnxOnlineToneCtcModelConfig {
  const char* model;
} SherpaOnnxOnlineToneCtcModelConfig;

// Absolute offsets: transducer 8, paraformer 32, zipformer2_ctc 48, tokens 56, num_threads 64,
// then 4 padding bytes. After that come provider 72 and debug 80, with 4 more padding bytes before
// model_type at 88. The 136-byte block ends at 144.
typedef struct SherpaOnnxOnlineModelConfig {
  SherpaOnnxOnlineTransducerModelConfig transducer;
  SherpaOnnxOnlineParaformerModelConfig paraformer;
  SherpaOnnxOnlineZipformer2CtcModelConfig zipformer2_ctc;
  const char* tokens;
  int32_t num_threads;
  const char* provider;  // note: before `debug` here, after it in the offline section
  int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  // The int32 here is followed by 4 padding bytes, so nemo_ctc begins at 120 within the block.
  int32_t tokens_buf_size;
  SherpaOnnxOnlineNemoCtcModelConfig nemo_ctc;
  SherpaOnnxOnlineToneCtcModelConfig t_one_ctc;
} SherpaOnnxOnlineModelConfig;

// A pointer and an int32 padded to 16 bytes. Inside the online config it sits at 192, so
// max_active is at 200.
typedef struct SherpaOnnxOnlineCtcFstDecoderConfig {
  const char* graph;
  int32_t max_active;
} SherpaOnnxOnlineCtcFstDecoderConfig;

// After the model block come decoding_method at 144 and two int32 and three floats from 152 to
// 171. Then 4 padding bytes, hotwords_file 176, hotwords_score 184, the CTC FST block at 192 and
// rule_fsts 208. Last are rule_fars 216, blank_penalty 224, hotwords_buf 232, hotwords_buf_size
// 240 and the homophone block from 248 to 272.
typedef struct SherpaOnnxOnlineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOnlineModelConfig model_config;
  const char* decoding_method;
  int32_t max_active_paths;
  int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  SherpaOnnxOnlineCtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  int32_t hotwords_buf_size;
  SherpaOnnxHomophoneReplacerConfig hr;
} SherpaOnnxOnlineRecognizerConfig;

// Takes the config by pointer only, so every string it points to must stay valid through the call;
// RecognizerSetup keeps them alive.
const SherpaOnnxOnlineRecognizer* SherpaOnnxCreateOnlineRecognizer(
    const SherpaOnnxOnlineRecognizerConfig* config);
void SherpaOnnxDestroyOnlineRecognizer(const SherpaOnnxOnlineRecognizer* recognizer);
// A stream is made from a recognizer and passed back with it to IsReady, Decode and
// GetResultAsJson; the stream has its own Destroy.
const SherpaOnnxOnlineStream* SherpaOnnxCreateOnlineStream(
    const SherpaOnnxOnlineRecognizer* recognizer);
void SherpaOnnxOnlineStreamSetOption(const SherpaOnnxOnlineStream* stream, const char* key,
                                     const char* value);
// Returns the stream's value for `key` ("" when unset); the text belongs to the stream.
const char* SherpaOnnxOnlineStreamGetOption(const SherpaOnnxOnlineStream* stream,
                                            const char* key);
// Both the rate and the count are int32, so one call cannot carry more than 2^31 − 1 samples.
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream,
                                          int32_t sample_rate, const float* samples, int32_t n);
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
int32_t SherpaOnnxIsOnlineStreamReady(const SherpaOnnxOnlineRecognizer* recognizer,
                                      const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDecodeOnlineStream(const SherpaOnnxOnlineRecognizer* recognizer,
                                  const SherpaOnnxOnlineStream* stream);
// The result JSON has its own release function, separate from the stream's Destroy.
const char* SherpaOnnxGetOnlineStreamResultAsJson(const SherpaOnnxOnlineRecognizer* recognizer,
                                                  const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDestroyOnlineStreamResultJson(const char* json);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);

// ---- offline recognizer ----
typedef struct SherpaOnnxOfflineTransducerModelConfig {
  // Same three-path, 24-byte layout as the online one, with the joiner again at absolute 24.
  const char* encoder;
  const char* decoder;
  const char* joiner;
} SherpaOnnxOfflineTransducerModelConfig;

// One path, 8 bytes, where the online paraformer has two. This is part of why offline tokens sits
// at 104 and online tokens at 56.
typedef struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
} SherpaOnnxOfflineParaformerModelConfig;

typedef struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineNemoEncDecCtcModelConfig;

// Four pointers and three int32 make 44 bytes, padded to 48.
typedef struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
} SherpaOnnxOfflineWhisperModelConfig;

typedef struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
} SherpaOnnxOfflineTdnnModelConfig;

// Two pointers and one int32 make 20 bytes, padded to 24.
typedef struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
} SherpaOnnxOfflineSenseVoiceModelConfig;

// Five paths, 40 bytes.
typedef struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
} SherpaOnnxOfflineMoonshineModelConfig;

typedef struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
} SherpaOnnxOfflineFireRedAsrModelConfig;

typedef struct SherpaOnnxOfflineDolphinModelConfig {
  const char* model;
} SherpaOnnxOfflineDolphinModelConfig;

typedef struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineZipformerCtcModelConfig;

// Four pointers and use_pnc make 36 bytes, padded to 40. The block starts at absolute 256, putting
// src_lang at 272 and use_pnc at 288.
typedef struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
} SherpaOnnxOfflineCanaryModelConfig;

typedef struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineWenetCtcModelConfig;

typedef struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineOmnilingualAsrCtcModelConfig;

typedef struct SherpaOnnxOfflineMedAsrCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineMedAsrCtcModelConfig;

// Six pointers, then max_new_tokens, temperature, top_p and seed from 48 to 63, language at 64,
// itn at 72, padding, and hotwords at 80, for 88 bytes. hotwords lands at absolute 400.
typedef struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
} SherpaOnnxOfflineFunASRNanoModelConfig;

typedef struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineFireRedAsrCtcModelConfig;

// Four pointers, then five 4-byte fields from 32 to 51, padding, and hotwords at 56, for 64 bytes.
// hotwords lands at absolute 472.
typedef struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
} SherpaOnnxOfflineQwen3ASRModelConfig;

// Two paths, language at 16, and use_punct and use_itn at 24 and 28, for 32 bytes; at absolute 480
// it ends the model section at 512.
typedef struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
} SherpaOnnxOfflineCohereTranscribeModelConfig;

// Offline tokens at 104 comes from 8 plus transducer 24, paraformer 8, nemo_ctc 8, whisper 48 and
// tdnn 8.
typedef struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  const char* tokens;
  int32_t num_threads;
  // num_threads at 112 and debug at 116 share one 8-byte slot, so provider follows at 120 with no
  // padding, the reverse of the online order.
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
} SherpaOnnxOfflineModelConfig;

// A path and a float, padded to 16. It sits at 512, right after the 504-byte model section, which
// puts scale at 520.
typedef struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
} SherpaOnnxOfflineLMConfig;

// From 528 come decoding_method, max_active_paths 536, 4 padding bytes, hotwords_file 544,
// hotwords_score 552 and rule_fsts 560. Then rule_fars 568, blank_penalty 576, and the homophone
// block from 584 to 608.
typedef struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
} SherpaOnnxOfflineRecognizerConfig;

// Like the online create, this takes only the config pointer, so all paths and strings must be
// valid during the call.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(
    const SherpaOnnxOfflineRecognizer* recognizer);
// The same int32 limit applies: at most 2^31 − 1 samples per call.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                     const float* samples, int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
// Takes the stream only, not the recognizer.
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);

// ---- voice-activity detector ----
typedef struct SherpaOnnxSileroVadModelConfig {
  // Offsets: model 0, threshold 8, min_silence_duration 12, min_speech_duration 16, window_size 20
  // and max_speech_duration 24, padded to 32.
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
} SherpaOnnxSileroVadModelConfig;

// Same field order and 32-byte size as the Silero block. It sits at 56 in the detector config, so
// its max_speech_duration lands at 80.
typedef struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
} SherpaOnnxTenVadModelConfig;

// Silero block 0–31, sample_rate 32, num_threads 36, provider 40 and debug 48, then 4 padding
// bytes so ten_vad starts at 56; 88 bytes in all.
typedef struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
} SherpaOnnxVadModelConfig;

// `start` and `n` count samples at the detector's rate; `samples` belongs to the segment.
typedef struct SherpaOnnxSpeechSegment {
  // The int32 start is followed by 4 padding bytes, so samples is at 8 and n at 16 in a 24-byte
  // struct.
  int32_t start;
  float* samples;
  int32_t n;
} SherpaOnnxSpeechSegment;

// AcceptWaveform takes no rate; the only rate given to the detector is sample_rate in this config.
const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(
    const SherpaOnnxVadModelConfig* config, float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorReset(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* vad,
                                                   const float* samples, int32_t n);
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* vad);
// A new heap copy per call: release each with SherpaOnnxDestroySpeechSegment.
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(
    const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* segment);
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* vad);

// ---- linear resampler ----
typedef struct SherpaOnnxResampleOut {
  // A pointer and an int32, with n at 8, padded to 16; the whole struct is released by
  // ResampleFree, not by freeing samples.
  const float* samples;
  int32_t n;
} SherpaOnnxResampleOut;

// NULL when a rate is not positive.
const SherpaOnnxLinearResampler* SherpaOnnxCreateLinearResampler(int32_t samp_rate_in_hz,
                                                                 int32_t samp_rate_out_hz,
                                                                 float filter_cutoff_hz,
                                                                 int32_t num_zeros);
void SherpaOnnxDestroyLinearResampler(const SherpaOnnxLinearResampler* resampler);
// The flush flag is an int32 used as a boolean; each returned struct is paired with one
// ResampleFree call.
const SherpaOnnxResampleOut* SherpaOnnxLinearResamplerResample(
    const SherpaOnnxLinearResampler* resampler, const float* input, int32_t input_dim,
    int32_t flush);
void SherpaOnnxLinearResamplerResampleFree(const SherpaOnnxResampleOut* out);
int32_t SherpaOnnxLinearResamplerResampleGetInputSampleRate(
    const SherpaOnnxLinearResampler* resampler);
int32_t SherpaOnnxLinearResamplerResampleGetOutputSampleRate(
    const SherpaOnnxLinearResampler* resampler);

// ---- offline speaker diarization (layout changed in 1.13.8: see the static_asserts) ----
typedef struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
  // A path and a float, padded to 16; window_shift_ratio sits at 8, which is also its absolute
  // offset.
  const char* model;
  float window_shift_ratio;
} SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig;

// pyannote takes 0–15, then num_threads 16, debug 20 and provider 24, for 32 bytes.
typedef struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
  SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
} SherpaOnnxOfflineSpeakerSegmentationModelConfig;

// model 0, num_threads 8, debug 12 and provider 16, for 24 bytes. At 32 in the diarization config
// this puts model at 32 and provider at 48.
typedef struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
} SherpaOnnxSpeakerEmbeddingExtractorConfig;

// Three 4-byte fields with no pointer: 12 bytes, 4-byte aligned. At 56 it holds num_clusters 56,
// threshold 60 and compute_confidence 64.
typedef struct SherpaOnnxFastClusteringConfig {
  int32_t num_clusters;
  float threshold;
  int32_t compute_confidence;
} SherpaOnnxFastClusteringConfig;

// min_duration_on at 68 and min_duration_off at 72 follow the clustering block; the pointers
// inside pad the whole struct to 80.
typedef struct SherpaOnnxOfflineSpeakerDiarizationConfig {
  SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
  SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
  SherpaOnnxFastClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
} SherpaOnnxOfflineSpeakerDiarizationConfig;

// Elements of the array from SortByStartTime, 16 bytes apart.
typedef struct SherpaOnnxOfflineSpeakerDiarizationSegment {
  // Four 4-byte fields and no pointer give 4-byte alignment and the 16-byte stride, with speaker
  // at 8.
  float start;
  float end;
  int32_t speaker;
  float confidence;  // our name; not used
} SherpaOnnxOfflineSpeakerDiarizationSegment;

const SherpaOnnxOfflineSpeakerDiarization* SherpaOnnxCreateOfflineSpeakerDiarization(
    const SherpaOnnxOfflineSpeakerDiarizationConfig* config);
void SherpaOnnxDestroyOfflineSpeakerDiarization(const SherpaOnnxOfflineSpeakerDiarization* sd);
int32_t SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(
    const SherpaOnnxOfflineSpeakerDiarization* sd);
// Reads only the clustering section of `config`.
void SherpaOnnxOfflineSpeakerDiarizationSetConfig(
    const SherpaOnnxOfflineSpeakerDiarization* sd,
    const SherpaOnnxOfflineSpeakerDiarizationConfig* config);
// Samples go in with only a count; GetSampleRate is the only rate the handle reports.
const SherpaOnnxOfflineSpeakerDiarizationResult* SherpaOnnxOfflineSpeakerDiarizationProcess(
    const SherpaOnnxOfflineSpeakerDiarization* sd, const float* samples, int32_t n);
int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSpeakers(
    const SherpaOnnxOfflineSpeakerDiarizationResult* result);
int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(
    const SherpaOnnxOfflineSpeakerDiarizationResult* result);
// NULL when there are no segments; release the array with DestroySegment.
const SherpaOnnxOfflineSpeakerDiarizationSegment*
SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(
    const SherpaOnnxOfflineSpeakerDiarizationResult* result);
void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(
    const SherpaOnnxOfflineSpeakerDiarizationSegment* segments);
// The result and its sorted segment array are released separately: the array with DestroySegment,
// the result with DestroyResult.
void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(
    const SherpaOnnxOfflineSpeakerDiarizationResult* result);

}  // extern "C"

namespace dorv::stt {

// Calls a sherpa-onnx create function and turns the C++ exception that 1.13.8 throws for a
// file that is not a model into the NULL result the C API promises for other failures.
template <class Create>
auto sherpa_create_or_null(Create&& create) noexcept -> decltype(create()) {
  // The function is noexcept, so both handlers return nullptr; the second covers objects not
  // derived from std::exception. The return type is whatever create() returns, so it must be a
  // pointer that nullptr converts to.
  try {
    return create();
  } catch (const std::exception&) {
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace dorv::stt

// ---- layout pins (x86-64, measured against the shipped 1.13.8 library) ----
#define DORV_SHERPA_LAYOUT(type, size, align) \
  static_assert(sizeof(type) == (size) && alignof(type) == (align), #type " layout")
// Each pin checks size and alignment at compile time, so a declaration that drifts from the
// measured layout stops the build. Online 272 is 8 feature bytes, the 136-byte model block, and
// 128 bytes from decoding_method to the end.
DORV_SHERPA_LAYOUT(SherpaOnnxOnlineRecognizerConfig, 272, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxFeatureConfig, 8, 4);
DORV_SHERPA_LAYOUT(SherpaOnnxOnlineModelConfig, 136, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOnlineTransducerModelConfig, 24, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOnlineParaformerModelConfig, 16, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOnlineZipformer2CtcModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOnlineNemoCtcModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOnlineToneCtcModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOnlineCtcFstDecoderConfig, 16, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxHomophoneReplacerConfig, 24, 8);
// 608 is 8 feature bytes, the 504-byte model section, the 16-byte LM block, and 80 bytes of
// decoding fields and the homophone block.
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, 608, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, 504, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineTransducerModelConfig, 24, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineParaformerModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineNemoEncDecCtcModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineWhisperModelConfig, 48, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineTdnnModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineSenseVoiceModelConfig, 24, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineMoonshineModelConfig, 40, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineFireRedAsrModelConfig, 16, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineDolphinModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineZipformerCtcModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineCanaryModelConfig, 40, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineWenetCtcModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineOmnilingualAsrCtcModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineMedAsrCtcModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineFunASRNanoModelConfig, 88, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineFireRedAsrCtcModelConfig, 8, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineQwen3ASRModelConfig, 64, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineCohereTranscribeModelConfig, 32, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineLMConfig, 16, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxVadModelConfig, 88, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxSileroVadModelConfig, 32, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxTenVadModelConfig, 32, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxSpeechSegment, 24, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxResampleOut, 16, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerDiarizationConfig, 80, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerSegmentationModelConfig, 32, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig, 16, 8);
DORV_SHERPA_LAYOUT(SherpaOnnxSpeakerEmbeddingExtractorConfig, 24, 8);
// These two structs hold no pointer, which is why they alone pin 4-byte alignment besides the
// feature config.
DORV_SHERPA_LAYOUT(SherpaOnnxFastClusteringConfig, 12, 4);
DORV_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerDiarizationSegment, 16, 4);
#undef DORV_SHERPA_LAYOUT

// Offsets of the fields the program sets or reads.
#define DORV_SHERPA_AT(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " offset")
// Each offset follows from the blocks before it: joiner at 24 is 8 feature bytes plus the encoder
// and decoder pointers.
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.transducer.joiner, 24);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.tokens, 56);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.num_threads, 64);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.provider, 72);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.debug, 80);
// 136 is 8 plus the 128 bytes of blocks before t_one_ctc in the model section, which then ends at
// 144 with decoding_method.
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.t_one_ctc, 136);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, decoding_method, 144);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, max_active_paths, 152);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, enable_endpoint, 156);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, rule3_min_utterance_length, 168);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, hotwords_score, 184);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, ctc_fst_decoder_config.max_active, 200);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, blank_penalty, 224);
DORV_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, hr.rule_fsts, 264);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.transducer.joiner, 24);
// 104 equals 8 plus transducer 24, paraformer 8, nemo_ctc 8, whisper 48 and tdnn 8.
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.tokens, 104);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.num_threads, 112);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.debug, 116);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.provider, 120);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.model_type, 128);
// The canary block starts at 256, so src_lang after two pointers is at 272 and use_pnc after four
// is at 288.
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.canary.src_lang, 272);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.canary.use_pnc, 288);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.funasr_nano.hotwords, 400);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.qwen3_asr.hotwords, 472);
// cohere_transcribe at 480 with 32 bytes ends the model section at 512, where lm_config begins.
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.cohere_transcribe.encoder, 480);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.cohere_transcribe.language, 496);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.cohere_transcribe.use_itn, 508);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, lm_config.scale, 520);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, decoding_method, 528);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, max_active_paths, 536);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, hotwords_score, 552);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, blank_penalty, 576);
DORV_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, hr.rule_fsts, 600);
// silero_vad starts at 0, so its own field offsets hold as they are; ten_vad at 56 gives 56 + 24 =
// 80.
DORV_SHERPA_AT(SherpaOnnxVadModelConfig, silero_vad.window_size, 20);
DORV_SHERPA_AT(SherpaOnnxVadModelConfig, silero_vad.max_speech_duration, 24);
DORV_SHERPA_AT(SherpaOnnxVadModelConfig, sample_rate, 32);
DORV_SHERPA_AT(SherpaOnnxVadModelConfig, provider, 40);
DORV_SHERPA_AT(SherpaOnnxVadModelConfig, debug, 48);
DORV_SHERPA_AT(SherpaOnnxVadModelConfig, ten_vad.max_speech_duration, 80);
DORV_SHERPA_AT(SherpaOnnxSpeechSegment, samples, 8);
DORV_SHERPA_AT(SherpaOnnxSpeechSegment, n, 16);
DORV_SHERPA_AT(SherpaOnnxResampleOut, n, 8);
// segmentation 0–31, embedding 32–55 and clustering 56–67 are the bases for these offsets.
DORV_SHERPA_AT(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation.pyannote.window_shift_ratio, 8);
DORV_SHERPA_AT(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation.num_threads, 16);
DORV_SHERPA_AT(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation.provider, 24);
DORV_SHERPA_AT(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding.model, 32);
DORV_SHERPA_AT(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding.provider, 48);
DORV_SHERPA_AT(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering.num_clusters, 56);
DORV_SHERPA_AT(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering.compute_confidence, 64);
DORV_SHERPA_AT(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_on, 68);
DORV_SHERPA_AT(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_off, 72);
DORV_SHERPA_AT(SherpaOnnxOfflineSpeakerDiarizationSegment, speaker, 8);
DORV_SHERPA_AT(SherpaOnnxOfflineSpeakerDiarizationSegment, confidence, 12);
#undef DORV_SHERPA_AT
