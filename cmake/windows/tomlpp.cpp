// toml++ compiled once, as the library Debian builds for Linux is, instead of in every file that reads TOML.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
