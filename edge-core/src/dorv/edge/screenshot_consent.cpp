/*
 * Keeps the consent in one process-wide atomic flag, false at start, readable from any thread.
 */
#include "dorv/edge/screenshot_consent.hpp"

#include <atomic>

namespace dorv::edge {
namespace {
std::atomic<bool> g_consent{false};
}

void set_screenshot_consent(bool enabled) { g_consent.store(enabled); }
bool screenshot_consent() { return g_consent.load(); }

}  // namespace dorv::edge
