// The one translation unit that compiles Asio (BOOST_ASIO_SEPARATE_COMPILATION is set for
// every target that links dorv_common), so the others only parse its declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
