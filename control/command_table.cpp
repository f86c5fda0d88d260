#include <iterator>

#include "common/constants.h"
#include "common/errors.h"
#include "control/helmd.h"

void Helmd::BuildCommandTable() {
    // {id, who may run it, right needed, reply code, handler}
    const CommandEntry rows[] = {
        {0, USER_TYPE_USER, RIGHT_NONE, 0, &Helmd::CommandLog},  // log
        {1, USER_TYPE_ANYONE, RIGHT_NONE, 1, &Helmd::CommandLogin},  // login
        {2, USER_TYPE_USER, RIGHT_NONE, 2, &Helmd::CommandLogout},  // logout
        {3, USER_TYPE_ANYONE, RIGHT_NONE, 3, &Helmd::CommandGetHelp},  // help
        {4, USER_TYPE_USER, RIGHT_NONE, 4, &Helmd::CommandGetSensorState},  // get_sensor_state
        {5, USER_TYPE_USER, RIGHT_NONE, 5, &Helmd::CommandGetInfo},  // get_info
        {6, USER_TYPE_USER, RIGHT_NONE, 6, &Helmd::CommandGetAllInfo},  // get_all_info
        {7, USER_TYPE_USER, RIGHT_NONE, 7, &Helmd::CommandGetUserTypeList},  // get_user_type_list
        {8, USER_TYPE_USER, RIGHT_NONE, 8, &Helmd::CommandGetVideoCodecList},  // get_video_codec_list
        {9, USER_TYPE_USER, RIGHT_NONE, 9, &Helmd::CommandGetVideoFormatList},  // get_video_format_list
        {10, USER_TYPE_USER, RIGHT_NONE, 10, &Helmd::CommandGetVideoSourceList},  // get_video_source_list
        {11, USER_TYPE_USER, RIGHT_NONE, 11, &Helmd::CommandGetAudioFormatList},  // get_audio_format_list
        {12, USER_TYPE_USER, RIGHT_NONE, 12, &Helmd::CommandGetAudioVoltageList},  // get_audio_voltage_list
        {13, USER_TYPE_USER, RIGHT_NONE, 13, &Helmd::CommandGetAudioSourceList},  // get_audio_source_list
        {14, USER_TYPE_USER, RIGHT_NONE, 14, &Helmd::CommandGetChunkList},  // get_archive_chunk_list
        {15, USER_TYPE_USER, RIGHT_NONE, 15, &Helmd::CommandGetRecordList},  // get_archive_record_list
        {16, USER_TYPE_USER, RIGHT_NONE, 16, &Helmd::CommandGetRecordChannelList},  // get_record_channel_list
        {17, USER_TYPE_USER, RIGHT_NONE, 17, &Helmd::CommandGetRecordChannelState},  // get_record_channel_state
        {18, USER_TYPE_USER, RIGHT_NONE, 18, &Helmd::CommandGetRecordChannelLevel},  // get_record_channel_levels
        {19, USER_TYPE_USER, RIGHT_NONE, 19, &Helmd::CommandGetNetworkInterfaceList},  // get_network_interface_list
        {20, USER_TYPE_USER, RIGHT_NONE, 20, &Helmd::CommandGetNetworkRouteList},  // get_network_route_list
        {21, USER_TYPE_USER, RIGHT_NONE, 21, &Helmd::CommandAddNetworkRoute},  // add_network_route
        {22, USER_TYPE_USER, RIGHT_NONE, 22, &Helmd::CommandGetTimeInfo},  // get_time_info
        {23, USER_TYPE_ADMIN, RIGHT_NONE, 23, &Helmd::CommandSetTime},  // set_time
        {24, USER_TYPE_USER, RIGHT_NONE, 24, &Helmd::CommandGetTime},  // get_time
        {25, USER_TYPE_ADMIN, RIGHT_NONE, 25, &Helmd::CommandDeleteNetworkRoute},  // delete_network_route
        {26, USER_TYPE_USER, RIGHT_RECORD, 26, &Helmd::CommandStopRecordChannel},  // stop_record_channel
        {27, USER_TYPE_USER, RIGHT_RECORD, 27, &Helmd::CommandStartRecordChannel},  // start_record_channel
        {28, USER_TYPE_USER, RIGHT_NONE, 28, &Helmd::CommandSetInfo},  // set_info
        {29, USER_TYPE_ADMIN, RIGHT_NONE, 29, &Helmd::CommandSetSerial},  // set_serial
        {30, USER_TYPE_ADMIN, RIGHT_NONE, 30, &Helmd::CommandSetNetworkInreface},  // set_network_interface
        {31, USER_TYPE_ADMIN, RIGHT_NONE, 31, &Helmd::CommandEnableRecordChannel},  // enable_record_channel
        {32, USER_TYPE_ADMIN, RIGHT_NONE, 32, &Helmd::CommandDisableRecordChannel},  // disable_record_channel
        {33, USER_TYPE_ADMIN, RIGHT_NONE, 33, &Helmd::CommandSetStaticVideoConfiguration},  // set_static_video_configuration
        {34, USER_TYPE_ADMIN, RIGHT_NONE, 34, &Helmd::CommandSetStaticAudioConfiguration},  // set_static_audio_configuration
        {35, USER_TYPE_ADMIN, RIGHT_NONE, 35, &Helmd::CommandSetDynamicVideoConfiguration},  // set_dynamic_video_configuration
        {36, USER_TYPE_ADMIN, RIGHT_NONE, 36, &Helmd::CommandSetDynamicAudioConfiguration},  // set_dynamic_audio_configuration
        {37, USER_TYPE_ADMIN, RIGHT_NONE, 37, &Helmd::CommandSetRecordChannelConfiguration},  // set_record_channel_configuration
        {38, USER_TYPE_USER, RIGHT_NONE, 38, &Helmd::CommandGetStreamList},  // get_stream_list
        {39, USER_TYPE_USER, RIGHT_NONE, 39, &Helmd::CommandGetStreamTypeList},  // get_stream_type_list
        {40, USER_TYPE_USER, RIGHT_NONE, 40, &Helmd::CommandGetArchiveStreamInfo},  // get_archive_stream_info
        {41, USER_TYPE_USER, RIGHT_NONE, 41, &Helmd::CommandStopStream},  // stop_stream
        {42, USER_TYPE_USER, RIGHT_NONE, 42, &Helmd::CommandStartStream},  // start_stream
        {43, USER_TYPE_USER, RIGHT_NONE, 43, &Helmd::CommandGetTimerList},  // get_timer_list
        {44, USER_TYPE_USER, RIGHT_RECORD, 44, &Helmd::CommandAddTimer},  // add_timer
        {45, USER_TYPE_USER, RIGHT_RECORD, 45, &Helmd::CommandDeleteTimer},  // delete_timer
        {46, USER_TYPE_USER, RIGHT_RECORD, 46, &Helmd::CommandSetTimersEnable},  // set_timers_enable
        {47, USER_TYPE_USER, RIGHT_NONE, 47, &Helmd::CommandStartArchiveStream},  // start_archive_stream
        {48, USER_TYPE_USER, RIGHT_NONE, 48, &Helmd::CommandStopArchiveStream},  // stop_archive_stream
        {49, USER_TYPE_USER, RIGHT_DELETE, 49, &Helmd::CommandDeleteChunk},  // delete_chunk
        {50, USER_TYPE_USER, RIGHT_NONE, 50, &Helmd::CommandGetStorageList},  // get_storage_list
        {51, USER_TYPE_ADMIN, RIGHT_NONE, 51, &Helmd::CommandGetStoragePasswordList},  // get_storage_password_list
        {52, USER_TYPE_ADMIN, RIGHT_NONE, 52, &Helmd::CommandAddStoragePassword},  // add_storage_password
        {53, USER_TYPE_ADMIN, RIGHT_NONE, 53, &Helmd::CommandDeleteStoragePassword},  // delete_storage_password
        {54, USER_TYPE_ADMIN, RIGHT_NONE, 54, &Helmd::CommandStorageSetReadOnly},  // set_storage_read_only
        {55, USER_TYPE_ADMIN, RIGHT_NONE, 55, &Helmd::CommandStorageSetReadWrite},  // set_storage_read_write
        {56, USER_TYPE_ADMIN, RIGHT_NONE, 56, &Helmd::CommandStorageSetSlotParameters},  // set_storage_slot_parameters
        {57, USER_TYPE_ADMIN, RIGHT_NONE, 57, &Helmd::CommandStorageFormat},  // storage_format
        {58, USER_TYPE_ADMIN, RIGHT_NONE, 58, &Helmd::CommandStorageMount},  // storage_mount
        {59, USER_TYPE_ADMIN, RIGHT_NONE, 59, &Helmd::CommandStorageUnmount},  // storage_unmount
        {60, USER_TYPE_USER, RIGHT_NONE, 60, &Helmd::CommandGetTemperatureInstantly},  // get_temperature_instantly
        {61, USER_TYPE_USER, RIGHT_NONE, 61, &Helmd::CommandGetTemperaturePeriod},  // get_temperature_period
        {62, USER_TYPE_ADMIN, RIGHT_NONE, 62, &Helmd::CommandGetLog},  // get_log
        {63, USER_TYPE_ADMIN, RIGHT_NONE, 63, &Helmd::CommandAddUser},  // add_user
        {64, USER_TYPE_ADMIN, RIGHT_NONE, 64, &Helmd::CommandSetUser},  // set_user
        {65, USER_TYPE_ADMIN, RIGHT_NONE, 65, &Helmd::CommandDeleteUser},  // delete_user
        {66, USER_TYPE_USER, RIGHT_NONE, 66, &Helmd::CommandGetUserList},  // get_user_list
        {67, USER_TYPE_ADMIN, RIGHT_NONE, 67, &Helmd::CommandUpgradeFirmware},  // upgrade_firmware
        {68, USER_TYPE_USER, RIGHT_EXPORT, 68 + kDownloadFlag, &Helmd::CommandGetChunk},  // get_chunk
        {69, USER_TYPE_USER, RIGHT_NONE, 69 + kDownloadFlag, &Helmd::CommandGetOscillogram},  // get_oscillogram
        {70, USER_TYPE_USER, RIGHT_EXPORT, 70 + kExportListFlag, &Helmd::CommandGetChunkInfo},  // get_chunk_info
        {71, USER_TYPE_USER, RIGHT_EXPORT, 71, &Helmd::CommandStopChunkExport},  // stop_chunk_export
        {72, USER_TYPE_USER, RIGHT_NONE, 72, &Helmd::CommandSetChunkParameters},  // set_chunk_parameters
        {73, USER_TYPE_USER, RIGHT_NONE, 73 + kDownloadFlag, &Helmd::CommandGetDocumentation},  // get_documentation
        {74, USER_TYPE_USER, RIGHT_NONE, 74, &Helmd::CommandGetExportTypeList},  // get_export_type_list
        {75, USER_TYPE_USER, RIGHT_NONE, 75, &Helmd::CommandGetExportPatternList},  // get_export_pattern_list
        {76, USER_TYPE_USER, RIGHT_NONE, 76, &Helmd::CommandGetCurrentExportPattern},  // get_current_export_pattern
        {77, USER_TYPE_USER, RIGHT_NONE, 77, &Helmd::CommandGetIndication},  // get_indication
        {78, USER_TYPE_ADMIN, RIGHT_NONE, 78, &Helmd::CommandSetIndication},  // set_indication
        {79, USER_TYPE_ADMIN, RIGHT_NONE, 79, &Helmd::CommandSetDefaultConfig},  // set_default_config
        {80, USER_TYPE_ADMIN, RIGHT_NONE, 80, &Helmd::CommandSetDefaultAutotestConfig},  // set_default_autotest
        {81, USER_TYPE_ADMIN, RIGHT_NONE, 81, &Helmd::CommandReboot},  // reboot
        {82, USER_TYPE_ADMIN, RIGHT_NONE, 82, &Helmd::CommandGetKeyState},  // get_key_state
        {83, USER_TYPE_ADMIN, RIGHT_NONE, 83, &Helmd::CommandSetLedTest},  // led_test
        {84, USER_TYPE_USER, RIGHT_NONE, 84, &Helmd::CommandGetRTSPSessions},  // get_rtsp_sessions
        {85, USER_TYPE_ADMIN, RIGHT_NONE, 85 + kDownloadFlag, &Helmd::CommandGetAllLogs},  // get_all_logs
        {86, USER_TYPE_ADMIN, RIGHT_NONE, 86, &Helmd::CommandGetLogCodes},  // get_log_codes
        {87, USER_TYPE_ADMIN, RIGHT_NONE, 87, &Helmd::CommandGetLogUsers},  // get_log_users
    };
    for (const auto& row : rows) commands_.emplace(row.id, row);
}

Variant Helmd::CommandGetHelp(const Variant&) {
    VectorVariant commands;
    for (const auto& entry : CommandIdByName) commands.push_back(MapVariant{{kAct, entry.first}});
    commands.push_back(kActList);
    return commands;
}
