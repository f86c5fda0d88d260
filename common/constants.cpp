/*
 * Defines the shared constants: text and path constants expanded from constants.def by macros, the
 * command-id map from commands.def, the device catalogs, and bounds derived from those catalogs.
 * Namespace-scope objects in one translation unit are initialised in the order they are defined,
 * so each catalog must stay above every value computed from it.
 */
#include "common/constants.h"

#include <algorithm>

#include "common/paths.h"

#define VORN_TEXT(name, text) const std::string name = text;
// Every path constant goes through RootPath, as the StorageSlotTable mount paths do.
#define VORN_PATH(name, text) const std::string name = RootPath(text);
#include "common/constants.def"
#undef VORN_TEXT
#undef VORN_PATH

// Maps each command name to its id; if a name appears twice, the unordered_map keeps the first
// entry.
const std::unordered_map<std::string, int> CommandIdByName = {
#define VORN_COMMAND(id, code, act, ...) {act, id},
#include "common/commands.def"
#undef VORN_COMMAND
};

const std::map<int, std::string> VideoSourceCatalog = {{0, "videotestsrc"}, {1, "videotestsrc"}};
const std::map<int, std::string> AudioSourceCatalog = {{0, "audiotestsrc"}, {1, "audiotestsrc"}};
const std::map<int, VideoFormatInfo> VideoFormatCatalog = {{0, {720, 576, 25, "PAL"}}};
const std::map<int, std::string> NetworkInterfaceCatalog = {{0, "eth0"}};
const std::vector<AudioFormatInfo> AudioFormatCatalog = {
    {8000, 1, 8, kCodecULaw},  {11025, 1, 8, kCodecULaw},  {16000, 1, 8, kCodecULaw},  {22050, 1, 8, kCodecULaw},
    {8000, 1, 8, kCodecALaw},  {11025, 1, 8, kCodecALaw},  {16000, 1, 8, kCodecALaw},  {22050, 1, 8, kCodecALaw},
    {8000, 1, 16, kCodecPcm16}, {11025, 1, 16, kCodecPcm16}, {16000, 1, 16, kCodecPcm16}, {22050, 1, 16, kCodecPcm16},
};
const std::vector<int> AudioVoltageList = {0, 5, 12, 60};
const std::map<int, std::string> VideoCodecCatalog = {{0, "h264"}, {1, "h264-intra"}, {2, "mjpeg"}};
const std::vector<std::string> UserTypeList = {kAdmin, kUser};
const std::vector<std::string> ExportTypeList = {kAviType, kWavType, kWsdType, kRawVideoType, kRawAudioType};
const std::map<int, std::string> StreamTypeCatalog = {{0, "RTSP"}};
const std::vector<std::string> ExportPatternTokens = {
    "{channel}", "{date}",    "{time}",       "{video}",      "{codec}",      "{fps}",      "{format}",
    "{height_width}", "{quality}", "{audio}", "{samplerate}", "{companding}", "{duration}", "{importancy}",
};
const std::map<int, std::string> DetectorEventMembers = {
    {1, kAcoustoStartMember}, {2, kAcoustoStopMember}, {3, kMotionStartMember}, {4, kMotionStopMember}};
const std::vector<StorageSlotInfo> StorageSlotTable = {
    {0, 1, 1, 1, RootPath("/media/sd1"), kSlotTypeSd, "SD1"},
    {1, 1, 1, 0, RootPath("/media/sd2"), kSlotTypeSd, "SD2"},
    {2, 1, 1, 0, RootPath("/media/hdd"), kSlotTypeSata, "HDD"},
};

namespace {

// The pointer to member lets one helper serve both samplerate and channelCount; the catalog must
// not be empty, since the found element is dereferenced.
int MaxOfFormats(int AudioFormatInfo::*field) {
    return (*std::max_element(AudioFormatCatalog.begin(), AudioFormatCatalog.end(),
                            [field](const auto& a, const auto& b) { return a.*field < b.*field; })).*field;
}

int MinOfFormats(int AudioFormatInfo::*field) {
    return (*std::min_element(AudioFormatCatalog.begin(), AudioFormatCatalog.end(),
                            [field](const auto& a, const auto& b) { return a.*field < b.*field; })).*field;
}

}  // namespace

// The only video format is PAL at 25 fps, giving 25.
const int MaxVideoFramerate =
    std::max_element(VideoFormatCatalog.begin(), VideoFormatCatalog.end(), [](const auto& a, const auto& b) {
        return a.second.framerate < b.second.framerate;
    })->second.framerate;
// From the twelve formats: samplerates 8000 to 22050, channel counts 1 to 1.
const int MaxAudioSamplerate = MaxOfFormats(&AudioFormatInfo::samplerate);
const int MinAudioSamplerate = MinOfFormats(&AudioFormatInfo::samplerate);
const int MaxAudioChannelCount = MaxOfFormats(&AudioFormatInfo::channelCount);
const int MinAudioChannelCount = MinOfFormats(&AudioFormatInfo::channelCount);
// max_element keeps the first of equal maxima: the bits of the first format
// with the most channels.
const int AudioSampleBits =
    std::max_element(AudioFormatCatalog.begin(), AudioFormatCatalog.end(), [](const auto& a, const auto& b) {
        return a.channelCount < b.channelCount;
    })->bitsPerSample;
// Every format is mono, so AudioSampleBits comes from the first entry, 8 bits, and the rate is 1 *
// 22050 * 1 = 22050 bytes per second, although 16-bit formats exist.
const long long MaxAudioByteRate =
    static_cast<long long>(MaxAudioChannelCount) * MaxAudioSamplerate * (AudioSampleBits / 8);
// With 25 fps this is 5 * 25 + 1 = 126.
const long long VideoFrameBound = 5LL * MaxVideoFramerate + 1;

const CatalogBoundsType CatalogBounds = {MaxVideoFramerate,    MinAudioSamplerate, MaxAudioSamplerate,
                                         MinAudioChannelCount, MaxAudioChannelCount, MaxAudioByteRate,
                                         VideoFrameBound};
const std::array<std::string, kStorageSlotCount> StorageHostDirectories = {kStorageHostSd1, kStorageHostSd2,
                                                                           kStorageHostHdd};
// These references give the tables above second names without copying them.
const std::vector<int>& AudioVoltageCatalog = AudioVoltageList;
const std::vector<std::string>& ExportTypes = ExportTypeList;
const std::vector<std::string>& ExportFileNameFields = ExportPatternTokens;
const std::map<int, std::string>& DetectorEventNames = DetectorEventMembers;
const std::vector<std::string> AllowedCharacterSets = {kLatinLetters, kCyrillicLetters, kDigits};

// Has no body: every constant here is set during static initialisation.
void InitSharedConstants() {}
