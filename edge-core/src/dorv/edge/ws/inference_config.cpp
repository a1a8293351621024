/*
 * Holds the process-wide inference setting behind one mutex; setters and the reader all go through
 * lock_edge_inference_config, which hands back the held lock with a reference to the value.
 */
#include "dorv/edge/ws/inference_config.hpp"

namespace dorv::edge {
namespace {

std::mutex config_mutex;
std::optional<EdgeInferenceSettings> config_value;

}  // namespace

LockedEdgeInferenceConfig lock_edge_inference_config() {
  return {std::unique_lock<std::mutex>(config_mutex), config_value};
}

void set_edge_inference_config(EdgeInferenceSettings settings) {
  auto locked = lock_edge_inference_config();
  locked.config = std::move(settings);
}

void clear_edge_inference_config() {
  auto locked = lock_edge_inference_config();
  locked.config.reset();
}

// The copy is made before `locked` releases the lock.
std::optional<EdgeInferenceSettings> edge_inference_config() {
  auto locked = lock_edge_inference_config();
  return locked.config;
}

}  // namespace dorv::edge
