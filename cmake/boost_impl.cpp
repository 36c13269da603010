// The compiled parts of Boost.Asio and Boost.Beast, built once for the whole program. Every
// other file is compiled with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (see KwDependencies.cmake), so it sees only declarations
// of these functions instead of compiling their bodies again.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
