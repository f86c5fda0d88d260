#pragma once
// Every fixed absolute path of the board is built here, prefixed by the
// environment variable VORN_ROOT (empty on the board), so that a test or a
// simulated board can move the whole tree under one directory. D-Bus names,
// URLs and paths inside a mounted slot are never prefixed.

#include <string>

// The root prefix, read once from VORN_ROOT (without a trailing "/").
const std::string& VornRoot();

// VornRoot() + path for an absolute board path; other texts unchanged.
std::string RootPath(const std::string& absolutePath);
