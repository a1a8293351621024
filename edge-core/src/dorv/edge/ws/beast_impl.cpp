// The one translation unit that compiles Beast (BOOST_BEAST_SEPARATE_COMPILATION is set for
// every target that links dorv_edge_core).
#include <boost/beast/src.hpp>
