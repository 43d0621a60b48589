#pragma once
// Setting and removing an environment variable in a test, on POSIX systems and on Windows, whose C
// runtime has neither setenv nor unsetenv (an empty value there removes the variable).
#include <cstdlib>

namespace pellorand::testing {

// Sets name to value; a null value removes it.
inline void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
#endif
}

}  // namespace pellorand::testing
