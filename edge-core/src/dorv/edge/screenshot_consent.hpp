// The user's consent to screenshots taken for the service: off at every start, never saved.
// The front end sets it (`edge_set_screenshot_consent`) when its settings load and change; the
// edge's own tool server offers its screenshot tool only while it is on. Any thread.
#pragma once

namespace dorv::edge {

void set_screenshot_consent(bool enabled);
bool screenshot_consent();

}  // namespace dorv::edge
