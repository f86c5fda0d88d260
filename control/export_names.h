#pragma once
// The names of exported files. A client sends a pattern such as
// "{date}_{time}_{channel}" with every export; the tokens in braces stand
// for properties of the chunk (start in local time, channel, video and audio
// parameters, importance, duration). A token of a missing stream expands to
// "video_off" or "audio_off"; a pattern with several such tokens would name
// the missing stream several times, so the export commands keep only the
// first occurrence of each word.

#include <cstdint>
#include <map>
#include <string>

#include "common/database/database_lock.h"

// A copy of `text` in which every occurrence of `word` after the first is
// erased (an occurrence overlapping the first one included). The separators
// around the erased words stay.
std::string EraseRepeats(const std::string& text, const std::string& word);

// EraseRepeats of "video_off", then of "audio_off".
std::string CollapseOffWords(const std::string& name);

namespace vorn {

// Longest accepted pattern, in characters.
inline constexpr unsigned kMaxExportPatternLength = 100;

// Token text with braces ("{date}") to its value for one chunk.
using InstantiationTemplate = std::map<std::string, std::string>;

// True for a pattern of 1 to 100 characters among the Latin letters, digits
// and "_- {}" whose every braced name is one of the export file-name tokens.
// Outside a token "}" is ordinary text; a "{" at the very end is allowed; an
// unclosed last token must still name a known field.
bool CheckExportPattern(const std::string& pattern);

// The pattern with every token replaced by its value in `values` (a token
// without a value vanishes with its braces, a last "{" is dropped); "noname"
// when nothing is left.
std::string ExpandExportPattern(const std::string& pattern, const InstantiationTemplate& values);

// The token values of a chunk, read through the caller's handle on the
// slot's storage.db. `zoneOffset` is the configured zone's offset from UTC in
// seconds (east positive): the date and time tokens show the zone's wall
// clock. Missing rows and bad values raise (FindException,
// DatabaseException).
InstantiationTemplate MakeInstantiationTemplate(const LockDatabaseType& storage, int64_t chunkId, int zoneOffset);

}  // namespace vorn
