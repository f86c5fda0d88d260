#pragma once
// Variant moved to the core library; this name stays for code written before the move.
#include "common/variant.h"
