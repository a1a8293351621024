// The microphones the user can choose from: each capture device of the audio host with the id
// `recording_start` accepts as inputDevice (the same text the capture thread matches), a
// display name and a mark on the host's default input device.
#pragma once

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "recording/alsa.hpp"

namespace dorv::app {

// A JSON array of {"id", "name", "is_default"} in the host's order.
// Error: "enumerate input devices: {}".
Result<Json> list_input_devices(const alsa::AudioHost& host = {});

}  // namespace dorv::app
