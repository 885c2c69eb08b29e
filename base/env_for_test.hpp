#pragma once
// Tests only: setting the environment in both builds.
#include <cstdlib>

namespace cv::test {

// Sets (or, with nullptr, removes) an environment variable. Windows has no setenv; there an
// empty value removes the variable, which reads the same as unset for the tests that use it.
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
#endif
}

}  // namespace cv::test
