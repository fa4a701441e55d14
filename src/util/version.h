// The library's version text, shared by the core and the Python module.
#pragma once

namespace qv {
const char* version();
}
