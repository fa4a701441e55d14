#include "util/version.h"

namespace qv {
const char* version() { return "3.8.27"; }
}  // namespace qv
