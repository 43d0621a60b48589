// Boost.URL compiled into the Windows program: Debian ships its compiled library for Linux only.
#include <boost/url/src.hpp>
