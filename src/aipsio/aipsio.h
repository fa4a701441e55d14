// The AipsIO object stream: reader, writer, error and framing constants.
#pragma once

#include "aipsio/error.h"
#include "aipsio/layout.h"
#include "aipsio/reader.h"
#include "aipsio/writer.h"
