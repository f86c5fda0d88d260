#pragma once
// The chunk files a slot's storage.db names are trusted only in the form the
// recorder gives them: a removable medium can carry any database, and its
// names are joined to the slot's mount path.

#include <string>

// "%F_%H-%M-%S", an optional "_<n>" suffix, "." and the recorder's extension
// (letters, digits, "_" and "-"), and for an index file ".index" after it.
// Nothing else: no directory part, no "..", no other characters.
bool IsRecordedFileName(const std::string& name);

// mountPath + "/" + name when the mount path is one of the storage slots',
// the name has the recorder's form and the file is a regular file (not a
// link); otherwise the empty text.
std::string RecordedFilePath(const std::string& mountPath, const std::string& name);
