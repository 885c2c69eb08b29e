#include "engine/api/feature.hpp"
