// The model and server options that link inference requests run with (`EdgeInferenceConfig`).
// Empty at start; set by the front end's `edge_inference_set_config`, emptied by
// `inference_unload`, read by every link inference request. Process-wide, never persisted.
// The id is checked against the catalog per request, not when it is set.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "dorv/edge/llama/server_opts.hpp"

namespace dorv::edge {

struct EdgeInferenceSettings {
  std::string model;  // a language-model catalog id
  ServerOpts opts;
};

// The locked configuration; hold the lock only to copy or replace the value.
struct LockedEdgeInferenceConfig {
  std::unique_lock<std::mutex> lock;
  std::optional<EdgeInferenceSettings>& config;
};

LockedEdgeInferenceConfig lock_edge_inference_config();

// Replaces the configuration.
void set_edge_inference_config(EdgeInferenceSettings settings);
// Empties the configuration.
void clear_edge_inference_config();
// A copy of the configuration, taken under the lock.
std::optional<EdgeInferenceSettings> edge_inference_config();

}  // namespace dorv::edge
