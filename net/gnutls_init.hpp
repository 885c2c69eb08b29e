#pragma once
// GnuTLS initialised before the first use. The shared library does it in its constructor; the
// static build that the Windows programs link has none. Further calls only count up.
#include <gnutls/gnutls.h>

namespace cv::net {

inline const int kGnutlsInit = gnutls_global_init();

}  // namespace cv::net
