#pragma once
// Word helpers for the names of exported files. A pattern token of a missing
// stream expands to "video_off" or "audio_off"; a pattern with several such
// tokens would name the missing stream several times, so the export commands
// keep only the first occurrence of each word.

#include <string>

// A copy of `text` in which every occurrence of `word` after the first is
// erased (an occurrence overlapping the first one included). The separators
// around the erased words stay.
std::string EraseRepeats(const std::string& text, const std::string& word);

// EraseRepeats of "video_off", then of "audio_off".
std::string CollapseOffWords(const std::string& name);
