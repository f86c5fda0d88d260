#include "control/export_names.h"

#include "common/constants.h"

std::string EraseRepeats(const std::string& text, const std::string& word) {
    std::string result = text;
    if (word.empty()) return result;
    const std::size_t first = result.find(word);
    if (first == std::string::npos) return result;
    // Searching from one past the start of the first occurrence also catches
    // an occurrence that overlaps it.
    for (std::size_t found = result.find(word, first + 1); found != std::string::npos;
         found = result.find(word, found)) {
        result.erase(found, word.size());
    }
    return result;
}

std::string CollapseOffWords(const std::string& name) { return EraseRepeats(EraseRepeats(name, kVideoOff), kAudioOff); }
