#pragma once
// The chunk files a slot's storage.db names are trusted only in the form the
// recorder gives them (IsRecordedFileName): a removable medium can carry any
// database, and its names are joined to the slot's mount path.

#include <string>

#include "common/recorded_file_name.h"

// mountPath + "/" + name when the mount path is one of the storage slots',
// the name has the recorder's form and the file is a regular file (not a
// link); otherwise the empty text.
std::string RecordedFilePath(const std::string& mountPath, const std::string& name);
