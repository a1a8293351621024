// For tests: the installed log filter replaced for a while (defined with the loggers, in
// log.cpp).
#pragma once

#include "dorv/common/log.hpp"

namespace dorv::log {

// Puts `filter` in place of the installed one (installing the default configuration first when
// none is), for the loggers made already and those to come, and returns the one it replaced.
// For tests that must see every level for a while, whatever was logged before them.
Filter replace_filter(Filter filter);

}  // namespace dorv::log
