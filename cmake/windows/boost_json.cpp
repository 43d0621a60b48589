// Boost.JSON compiled into the Windows program: Debian ships its compiled library for Linux only.
#include <boost/json/src.hpp>
