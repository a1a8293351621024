#include "lib/run.hpp"

#include <cstdlib>

namespace dorv::app {

void prepare_process() {}

void app_run(int, char**) { std::exit(0); }

}  // namespace dorv::app
