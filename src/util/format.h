// Text formatting for messages: {fmt}, used header-only so the extension
// carries no run-time dependency on a shared libfmt.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
