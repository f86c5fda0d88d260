#pragma once
// UniqueFd moved to the core library; this name stays for code written before the move.
#include "common/unique_fd.h"
