#pragma once
// Handlers whose commands this build does not serve answer NO_FUNCTION with
// a clear message instead of a false success.

#include "common/errors.h"

#define VORN_PENDING_COMMAND(part, handler)                                                            \
    Variant part::handler(const Variant&) {                                                           \
        ThrowError(SOURCE_BUSINESS, ErrorDetails(NO_FUNCTION, "command not supported by this build"), \
                   WHERE);                                                                             \
    }
