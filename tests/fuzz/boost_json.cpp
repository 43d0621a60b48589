// Boost.JSON's own sources, compiled into the fuzzers so that its parser is instrumented with them.
#include <boost/json/src.hpp>
