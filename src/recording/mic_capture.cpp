#include "recording/mic_capture.hpp"

namespace dorv::app {

Status start_mic_capture(MicCaptureRequest request) {
  request.ready.send(Err(kMicNotAvailable));
  return {};
}

}  // namespace dorv::app
