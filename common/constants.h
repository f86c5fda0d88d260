#pragma once
// Every text and catalog that more than one place of the system uses: table
// and column names, JSON keys, D-Bus names and members, program names, board
// paths (already under the root prefix), element names, the command catalog
// and the fixed catalogs the list commands and default rows are built from.
// All of it is built before main() and read-only afterwards.

#include <array>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#define VORN_TEXT(name, text) extern const std::string name;
#define VORN_PATH(name, text) extern const std::string name;
#include "common/constants.def"
#undef VORN_TEXT
#undef VORN_PATH

// JSON command name ("act") to command id; the id is the API result code.
extern const std::unordered_map<std::string, int> CommandIdByName;

struct VideoFormatInfo {
    int width;
    int height;
    int framerate;
    std::string name;
};

struct AudioFormatInfo {
    int samplerate;
    int channelCount;
    int bitsPerSample;
    std::string codec;
};

struct StorageSlotInfo {
    int id;
    int state;
    int priority;
    int first;
    std::string mountPath;  // under the root prefix
    std::string type;
    std::string name;
};

extern const std::map<int, std::string> VideoSourceCatalog;
extern const std::map<int, std::string> AudioSourceCatalog;
extern const std::map<int, VideoFormatInfo> VideoFormatCatalog;
extern const std::map<int, std::string> NetworkInterfaceCatalog;
extern const std::vector<AudioFormatInfo> AudioFormatCatalog;  // index = "audio_format_id"
extern const std::vector<int> AudioVoltageList;
extern const std::map<int, std::string> VideoCodecCatalog;
extern const std::vector<std::string> UserTypeList;
extern const std::vector<std::string> ExportTypeList;
extern const std::map<int, std::string> StreamTypeCatalog;
extern const std::vector<std::string> ExportPatternTokens;
extern const std::map<int, std::string> DetectorEventMembers;
extern const std::vector<StorageSlotInfo> StorageSlotTable;
constexpr unsigned kStorageSlotCount = 3;  // slot number 3 means "no slot"

// The largest id a row may carry (SQLite's integer range); ids run from 0.
constexpr long long kMaxId = std::numeric_limits<long long>::max();
// The importance of a record channel and of a chunk runs from 0 to this.
constexpr long long kMaxImportance = 5;

// Values derived from the catalogs at start, read by the media daemon.
extern const int MaxVideoFramerate;
extern const int MaxAudioSamplerate;
extern const int MinAudioSamplerate;
extern const int MaxAudioChannelCount;
extern const int MinAudioChannelCount;
extern const int AudioSampleBits;
extern const long long MaxAudioByteRate;
extern const long long VideoFrameBound;

// The same objects under the names the media, gateway and agent code use.
struct CatalogBoundsType {
    int maxVideoFramerate;
    int minAudioSamplerate;
    int maxAudioSamplerate;
    int minAudioChannelCount;
    int maxAudioChannelCount;
    long long audioTerm;  // MaxAudioByteRate
    long long indexTerm;  // VideoFrameBound
};
extern const CatalogBoundsType CatalogBounds;
extern const std::array<std::string, kStorageSlotCount> StorageHostDirectories;
extern const std::vector<int>& AudioVoltageCatalog;
extern const std::vector<std::string>& ExportTypes;
extern const std::vector<std::string>& ExportFileNameFields;
extern const std::map<int, std::string>& DetectorEventNames;
extern const std::vector<std::string> AllowedCharacterSets;  // Latin, Cyrillic, digits

// The constants are built by static initialisation; kept for code that wants
// to state the dependency explicitly. Idempotent.
void InitSharedConstants();
