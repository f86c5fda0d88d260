#pragma once
// Whole-file rewrites that never leave a half-written file and never go
// through a guessable temporary name.

#include <string>

// Writes `text` to a fresh mkstemp file in the directory of `path` (mode
// 0644), flushes it to disk and renames it over `path`. std::system_error
// (with the path in its message) on any failure; the temporary file is
// removed then.
void ReplaceFileContents(const std::string& path, const std::string& text);
