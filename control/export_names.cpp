/*
 * Builds export file names from a pattern of literal text and "{token}" fields.
 * MakeInstantiationTemplate reads a chunk, its record and the record's video and audio profiles
 * from a locked storage handle and fills a token-to-text map. CheckExportPattern accepts a pattern
 * only if every token is a known export field. ExpandExportPattern then walks the pattern with
 * PatternScanner, replacing each token with its text from the map. CollapseOffWords keeps only the
 * first occurrence of the "off" words that absent video or audio profiles fill in.
 */
#include "control/export_names.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/sql_text.h"
#include "common/errors.h"

// Keeps the first occurrence of word and erases every later one. For "off_off_x" with word "off",
// the first occurrence is at 0, the second is found at 4 and erased, giving "off__x".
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

// Video repeats are collapsed first, then audio repeats.
std::string CollapseOffWords(const std::string& name) { return EraseRepeats(EraseRepeats(name, kVideoOff), kAudioOff); }

namespace vorn {
namespace {

// Reads a pattern as alternating runs: the text before a "{", then the name
// before a "}". A read fails only when nothing is left; a run that reaches
// the end of the pattern without its delimiter is still a run.
class PatternScanner {
public:
    explicit PatternScanner(const std::string& pattern) : pattern_(pattern) {}

    // For "rec_{date}_{channel}", successive reads give "rec_", "date", "_" and "channel". The
    // read after that fails because at_ has reached the end.
    bool ReadUpTo(char delimiter, std::string& run) {
        if (at_ >= pattern_.size()) return false;
        const std::size_t end = std::min(pattern_.find(delimiter, at_), pattern_.size());
        run = pattern_.substr(at_, end - at_);
        at_ = end < pattern_.size() ? end + 1 : end;
        return true;
    }

private:
    // Only a reference is held, so the pattern must outlive the scanner.
    const std::string& pattern_;
    std::size_t at_ = 0;
};

// A token is compared with its braces included, as "{name}".
bool IsExportToken(const std::string& token) {
    return std::find(ExportFileNameFields.begin(), ExportFileNameFields.end(), token) != ExportFileNameFields.end();
}

long long ReadCount(const std::string& key, const Variant& row, const std::string& where) {
    // Counts are read with bounds 0 and LLONG_MAX, so negative stored values are not accepted.
    return GetInt64Field(key, row, 0, LLONG_MAX, where);
}

// gmtime_r applies no zone. The caller adds the offset first. The result must fit in 31
// characters.
std::string FormatUtc(time_t seconds, const char* format) {
    struct tm broken {};
    gmtime_r(&seconds, &broken);
    char text[32] = {};
    std::strftime(text, sizeof text, format, &broken);
    return text;
}

void AddVideoValues(const LockDatabaseType& storage, const std::string& recordId, InstantiationTemplate& values,
                    const std::string& where) {
    // A record with no video profile gets kVideoOff for all six video tokens.
    if (!storage->CheckId(kVideoProfile, kVideoProfileId, recordId, kDatabaseTimeout)) {
        for (const char* token : {"{video}", "{codec}", "{fps}", "{format}", "{height_width}", "{quality}"}) {
            values[token] = kVideoOff;
        }
        return;
    }
    const Variant profile = storage->GetCommand(kVideoProfile, {kVideoCodec, kVideoFramerate, kVideoFormatId, kVideoBitrate},
                                                {WhereEqual(kVideoProfileId, recordId)}, 1, kDatabaseTimeout);
    const long long formatId = ReadCount(kVideoFormatId, profile, where);
    const Variant format = storage->GetCommand(kVideoFormat, {kVideoFormatName, kVideoHeight, kVideoWidth},
                                               {WhereEqual(kVideoFormatId, formatId)}, 1, kDatabaseTimeout);
    values["{video}"] = kVideoOn;
    values["{codec}"] = GetStringField(kVideoCodec, profile, where);
    values["{fps}"] = std::to_string(ReadCount(kVideoFramerate, profile, where));
    values["{format}"] = GetStringField(kVideoFormatName, format, where);
    // The height comes first, so a height of 720 and a width of 1280 give "720x1280".
    values["{height_width}"] = std::to_string(ReadCount(kVideoHeight, format, where)) + "x" +
                               std::to_string(ReadCount(kVideoWidth, format, where));
    values["{quality}"] = std::to_string(ReadCount(kVideoBitrate, profile, where));
}

void AddAudioValues(const LockDatabaseType& storage, const std::string& recordId, InstantiationTemplate& values,
                    const std::string& where) {
    // A record with no audio profile gets kAudioOff for its three tokens.
    if (!storage->CheckId(kAudioProfile, kAudioProfileId, recordId, kDatabaseTimeout)) {
        for (const char* token : {"{audio}", "{samplerate}", "{companding}"}) values[token] = kAudioOff;
        return;
    }
    const Variant profile = storage->GetCommand(kAudioProfile, {kAudioSamplerate, kAudioCodec},
                                                {WhereEqual(kAudioProfileId, recordId)}, 1, kDatabaseTimeout);
    values["{audio}"] = kAudioOn;
    values["{samplerate}"] = std::to_string(ReadCount(kAudioSamplerate, profile, where));
    values["{companding}"] = GetStringField(kAudioCodec, profile, where);
}

}  // namespace

bool CheckExportPattern(const std::string& pattern) {
    // An empty pattern, or one longer than kMaxExportPatternLength characters, is refused.
    if (pattern.empty() || Utf8Length(pattern) > kMaxExportPatternLength) return false;
    if (!CheckAllowedCharacters(pattern, kLatinLetters + kDigits + "_- {}")) return false;
    PatternScanner scanner(pattern);
    std::string run;
    while (scanner.ReadUpTo('{', run)) {
        // A pattern that ends in literal text or a bare "{" has nothing left for this read. It is
        // accepted. For "ab{", the text run is "ab" and the name read then fails.
        if (!scanner.ReadUpTo('}', run)) return true;
        // An unclosed trailing name such as "ab{da" is still read as "da" and checked as "{da}".
        if (!IsExportToken("{" + run + "}")) return false;
    }
    return true;
}

std::string ExpandExportPattern(const std::string& pattern, const InstantiationTemplate& values) {
    PatternScanner scanner(pattern);
    std::string name;
    std::string run;
    while (scanner.ReadUpTo('{', run)) {
        name += run;
        if (!scanner.ReadUpTo('}', run)) break;
        // A token with no value in the map adds nothing to the name.
        const auto value = values.find("{" + run + "}");
        if (value != values.end()) name += value->second;
    }
    // A pattern that expands to nothing yields "noname".
    return name.empty() ? "noname" : name;
}

InstantiationTemplate MakeInstantiationTemplate(const LockDatabaseType& storage, int64_t chunkId, int zoneOffset) {
    const std::string where = WHERE;
    const Variant chunk =
        storage->GetCommand(kChunk, {kChunkStartTime, kRecordId, kChunkImportance, kChunkDuration},
                            {WhereEqual(kChunkId, chunkId)}, 1, kDatabaseTimeout);
    const long long recordId = ReadCount(kRecordId, chunk, where);
    const std::string recordKey = std::to_string(recordId);

    InstantiationTemplate values;
    AddVideoValues(storage, recordKey, values, where);
    AddAudioValues(storage, recordKey, values, where);
    const Variant record =
        storage->GetCommand(kRecord, {kRecordChannelId}, {WhereEqual(kRecordId, recordId)}, 1, kDatabaseTimeout);
    // Stored channel ids start at 0, while names count from 1. A stored 0 becomes "1".
    values["{channel}"] = std::to_string(ReadCount(kRecordChannelId, record, where) + 1);

    // A chunk still being recorded has no duration yet: it is named as 0 s.
    const long long duration = HasField(kChunkDuration, chunk) ? ReadCount(kChunkDuration, chunk, where) : 0;
    values["{importancy}"] = std::to_string(ReadCount(kChunkImportance, chunk, where));
    values["{duration}"] = std::to_string(duration);

    const long long start = ReadCount(kChunkStartTime, chunk, where);
    // The zone offset in seconds is added before the UTC formatting. A start at 23:30:00 UTC with
    // an offset of 3600 gives the time "00-30-00", and the date moves on to the next day.
    const auto local = static_cast<time_t>(start + zoneOffset);
    values["{date}"] = FormatUtc(local, "%Y-%m-%d");
    values["{time}"] = FormatUtc(local, "%H-%M-%S");
    return values;
}

}  // namespace vorn
