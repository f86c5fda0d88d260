#include "common/constants.h"

#include <algorithm>

#include "common/paths.h"

#define VORN_TEXT(name, text) const std::string name = text;
#define VORN_PATH(name, text) const std::string name = RootPath(text);
#include "common/constants.def"
#undef VORN_TEXT
#undef VORN_PATH

const std::unordered_map<std::string, int> CommandIdByName = {
    {"log", 0}, {"login", 1}, {"logout", 2}, {"help", 3}, {"get_sensor_state", 4}, {"get_info", 5},
    {"get_all_info", 6}, {"get_user_type_list", 7}, {"get_video_codec_list", 8}, {"get_video_format_list", 9},
    {"get_video_source_list", 10}, {"get_audio_format_list", 11}, {"get_audio_voltage_list", 12},
    {"get_audio_source_list", 13}, {"get_archive_chunk_list", 14}, {"get_archive_record_list", 15},
    {"get_record_channel_list", 16}, {"get_record_channel_state", 17}, {"get_record_channel_levels", 18},
    {"get_network_interface_list", 19}, {"get_network_route_list", 20}, {"add_network_route", 21},
    {"get_time_info", 22}, {"set_time", 23}, {"get_time", 24}, {"delete_network_route", 25},
    {"stop_record_channel", 26}, {"start_record_channel", 27}, {"set_info", 28}, {"set_serial", 29},
    {"set_network_interface", 30}, {"enable_record_channel", 31}, {"disable_record_channel", 32},
    {"set_static_video_configuration", 33}, {"set_static_audio_configuration", 34},
    {"set_dynamic_video_configuration", 35}, {"set_dynamic_audio_configuration", 36},
    {"set_record_channel_configuration", 37}, {"get_stream_list", 38}, {"get_stream_type_list", 39},
    {"get_archive_stream_info", 40}, {"stop_stream", 41}, {"start_stream", 42}, {"get_timer_list", 43},
    {"add_timer", 44}, {"delete_timer", 45}, {"set_timers_enable", 46}, {"start_archive_stream", 47},
    {"stop_archive_stream", 48}, {"delete_chunk", 49}, {"get_storage_list", 50},
    {"get_storage_password_list", 51}, {"add_storage_password", 52}, {"delete_storage_password", 53},
    {"set_storage_read_only", 54}, {"set_storage_read_write", 55}, {"set_storage_slot_parameters", 56},
    {"storage_format", 57}, {"storage_mount", 58}, {"storage_unmount", 59}, {"get_temperature_instantly", 60},
    {"get_temperature_period", 61}, {"get_log", 62}, {"add_user", 63}, {"set_user", 64}, {"delete_user", 65},
    {"get_user_list", 66}, {"upgrade_firmware", 67}, {"get_chunk", 68}, {"get_oscillogram", 69},
    {"get_chunk_info", 70}, {"stop_chunk_export", 71}, {"set_chunk_parameters", 72}, {"get_documentation", 73},
    {"get_export_type_list", 74}, {"get_export_pattern_list", 75}, {"get_current_export_pattern", 76},
    {"get_indication", 77}, {"set_indication", 78}, {"set_default_config", 79}, {"set_default_autotest", 80},
    {"reboot", 81}, {"get_key_state", 82}, {"led_test", 83}, {"get_rtsp_sessions", 84}, {"get_all_logs", 85},
    {"get_log_codes", 86}, {"get_log_users", 87},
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

int MaxOfFormats(int AudioFormatInfo::*field) {
    return (*std::max_element(AudioFormatCatalog.begin(), AudioFormatCatalog.end(),
                            [field](const auto& a, const auto& b) { return a.*field < b.*field; })).*field;
}

int MinOfFormats(int AudioFormatInfo::*field) {
    return (*std::min_element(AudioFormatCatalog.begin(), AudioFormatCatalog.end(),
                            [field](const auto& a, const auto& b) { return a.*field < b.*field; })).*field;
}

}  // namespace

const int MaxVideoFramerate =
    std::max_element(VideoFormatCatalog.begin(), VideoFormatCatalog.end(), [](const auto& a, const auto& b) {
        return a.second.framerate < b.second.framerate;
    })->second.framerate;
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
const long long MaxAudioByteRate =
    static_cast<long long>(MaxAudioChannelCount) * MaxAudioSamplerate * (AudioSampleBits / 8);
const long long VideoFrameBound = 5LL * MaxVideoFramerate + 1;

const CatalogBoundsType CatalogBounds = {MaxVideoFramerate,    MinAudioSamplerate, MaxAudioSamplerate,
                                         MinAudioChannelCount, MaxAudioChannelCount, MaxAudioByteRate,
                                         VideoFrameBound};
const std::array<std::string, kStorageSlotCount> StorageHostDirectories = {kStorageHostSd1, kStorageHostSd2,
                                                                           kStorageHostHdd};
const std::vector<int>& AudioVoltageCatalog = AudioVoltageList;
const std::vector<std::string>& ExportTypes = ExportTypeList;
const std::vector<std::string>& ExportFileNameFields = ExportPatternTokens;
const std::map<int, std::string>& DetectorEventNames = DetectorEventMembers;
const std::vector<std::string> AllowedCharacterSets = {kLatinLetters, kCyrillicLetters, kDigits};

void InitSharedConstants() {}
