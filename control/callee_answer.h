#pragma once
// The answer of another daemon to one of helmd's method calls, judged: a
// command goes on, and reports success, only when the callee did what it was
// asked.

#include <string>

#include "common/variant.h"

// Returns `answer` when it reports success: an empty body (the way some
// methods answer) or a map whose "return_code" is OK. Otherwise raises the
// error triple with the callee's map, so the client gets the callee's code;
// a map without a "return_message" gets destination and member as its
// message, and an answer without a usable code counts as UNKNOWN.
Variant RequireSuccess(const Variant& answer, const std::string& destination, const std::string& member,
                       const std::string& where);

// True when the answer says the callee is not on the bus at all (no process
// owns its name), as opposed to a callee that failed or did not answer.
bool CalleeNotRunning(const Variant& answer);
