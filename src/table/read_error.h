// TableReadError, the read-side error of the whole system, lives below the
// storage formats (storage/read_error.h) so that their read entries can
// return it; the table engine's callers keep including it from here.
#pragma once

#include "storage/read_error.h"
