// The one translation unit that compiles asio's implementation (separate compilation).
#include <asio/impl/src.hpp>
