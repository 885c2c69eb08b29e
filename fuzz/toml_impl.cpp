// toml++'s parser compiled into the fuzz programs of the TOML readers. Debian ships it as a
// shared library, which the fuzz build's instrumentation never sees; a copy in the program
// takes the place of the library's functions, so afl-fuzz is guided through the parser too.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
