#include "lib/setup.hpp"

namespace dorv::app {

// Filled by the setup work (brand policy, deep links, llama, tray, upload queue, detector).
Status setup_app(shell::AppHandle&) { return {}; }

}  // namespace dorv::app
