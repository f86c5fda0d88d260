/*
 * Fills freshly created databases with their factory rows. Each Add function walks a catalog or a
 * fixed count and hands each row to Insert, which wraps the MapVariant in a Variant and calls
 * AddCommand on the caller's handle. The storage.db catalog functions run their loop inside
 * InsertCatalog, which turns a DatabaseException into false and stops that table. The config.db
 * functions let the exception pass and otherwise return true. AdministratorPassword reads the
 * environment each time it is called.
 */
#include "common/database/default_config.h"

#include <cstdlib>
#include <functional>

#include "common/common_function.h"
#include "common/constants.h"

namespace DefaultConfig {
namespace {

// The variable is read at each call; when it is unset or empty, the factory password below is
// used.
constexpr const char* kAdministratorPasswordVariable = "VORN_ADMIN_PASSWORD";
constexpr const char* kFactoryAdministratorPassword = "bexor";
constexpr const char* kAdministratorName = "Administrator";

// AddStreams and AddRecordChannels each make one row per channel. AddRecordChannels also points
// channel n at video source n and audio source n.
constexpr int kRecordChannelCount = 2;
constexpr long long kDefaultPort = 9000;
constexpr long long kDefaultMaxDuration = 300;
constexpr long long kDefaultStreamBitrate = 1000000;
constexpr long long kDefaultVideoBitrate = 3000000;
constexpr long long kDefaultDetectorTime = 60;
constexpr long long kDefaultDetectorSize = 100;
constexpr long long kMiddleOfPictureRange = 50;  // brightness and contrast run from 0 to 100
constexpr long long kDefaultAudioFormatId = 11;  // pcm16 at 22050 Hz

// The rowid that AddCommand returns is dropped, and any DatabaseException passes on to the caller.
void Insert(LockDatabaseType& database, const std::string& table, MapVariant row) {
    database->AddCommand(table, Variant(std::move(row)), kDatabaseTimeout);
}

// The storage.db catalog tables are filled on a best-effort basis: a failing
// row ends the table with false instead of an exception.
bool InsertCatalog(const std::function<void()>& insertRows) {
    // Only DatabaseException is caught; any other exception leaves through the caller of the Add
    // function.
    try {
        insertRows();
    } catch (const DatabaseException&) {
        return false;
    }
    return true;
}

// The framerate of VideoFormatCatalog entry 0. AddVideoSourceList also gives format id 0, so each
// default framerate equals that format's maximum framerate.
long long DefaultFramerate() { return VideoFormatCatalog.at(0).framerate; }

}  // namespace

std::string AdministratorPassword() {
    const char* configured = std::getenv(kAdministratorPasswordVariable);
    // The null check comes before the dereference, and an empty value counts as unset.
    return configured != nullptr && *configured != '\0' ? configured : kFactoryAdministratorPassword;
}

bool AddUser(LockDatabaseType& database) {
    // Login and type both get kAdmin, and the password column holds only the hex MD5 digest.
    Insert(database, kUsers,
           {{kUserLogin, kAdmin},
            {kUserType, kAdmin},
            {kUserName, kAdministratorName},
            {kUserPassword, Md5Hex(AdministratorPassword())}});
    return true;
}

bool AddAudioSources(LockDatabaseType& database) {
    // The lambda captures the handle by reference and runs at once inside InsertCatalog.
    return InsertCatalog([&] {
        for (const auto& [id, name] : AudioSourceCatalog) {
            Insert(database, kAudioSource, {{kAudioSourceId, id}, {kAudioName, name}});
        }
    });
}

bool AddVideoSources(LockDatabaseType& database) {
    return InsertCatalog([&] {
        for (const auto& [id, name] : VideoSourceCatalog) {
            Insert(database, kVideoSource, {{kVideoSourceId, id}, {kVideoName, name}});
        }
    });
}

bool AddVideoFormats(LockDatabaseType& database) {
    return InsertCatalog([&] {
        for (const auto& [id, format] : VideoFormatCatalog) {
            Insert(database, kVideoFormat,
                   {{kVideoFormatId, id},
                    {kVideoFormatName, format.name},
                    {kVideoWidth, format.width},
                    {kVideoHeight, format.height},
                    {kVideoMaxFramerate, format.framerate}});
        }
    });
}

bool AddSourcesAndFormats(LockDatabaseType& database) {
    // && stops at the first false, so a failure in audio sources leaves the video tables without
    // rows.
    return AddAudioSources(database) && AddVideoSources(database) && AddVideoFormats(database);
}

bool AddArchiveStream(LockDatabaseType& database) {
    // Single row with id 0. It shares stream type entry 0 and kDefaultPort with every row of
    // AddStreams.
    Insert(database, kArchiveStream,
           {{kArchiveStreamId, 0}, {kStreamType, StreamTypeCatalog.at(0)}, {kArchiveStreamPort, kDefaultPort}});
    return true;
}

bool AddDeviceConfigure(LockDatabaseType& database) {
    Insert(database, kDeviceConfigure,
           {{kDeviceConfigureId, 0},
            {kDeviceDescription, ""},
            {kDeviceExportPattern, "{date}_{time}_{channel}"},
            {kDeviceIndication, 1}});
    return true;
}

bool AddTimeConfig(LockDatabaseType& database) {
    Insert(database, kTimeConfig,
           {{kTimeConfigId, 0}, {kNtpServer, "192.168.2.7"}, {kNtpEnable, 0}, {kTimezone, "Europe/Moscow"}});
    return true;
}

bool AddNetworkInterfaces(LockDatabaseType& database) {
    // Only the second member of each catalog entry is used, as the interface name. Every interface
    // gets the same static settings, with DHCP off and a zeroed MAC.
    for (const auto& entry : NetworkInterfaceCatalog) {
        Insert(database, kNetworkInterfaceList,
               {{kNetworkName, entry.second},
                {kNetworkDhcp, 0},
                {kNetworkIp, "192.168.2.59"},
                {kNetworkMask, "255.255.248.0"},
                {kNetworkGateway, "192.168.2.4"},
                {kNetworkMac, "00:00:00:00:00:00"}});
    }
    return true;
}

bool AddAudioSourceList(LockDatabaseType& database) {
    for (const auto& [id, name] : AudioSourceCatalog) {
        Insert(database, kAudioSourceList,
               {{kAudioSourceId, id},
                {kAudioName, name},
                {kAudioDescription, ""},
                {kAudioGain, 0},
                {kAudioActivityDetectorThreshold, 0.0},
                {kAudioActivityDetectorTime, kDefaultDetectorTime},
                {kAudioActivityDetectorEnable, 0},
                {kAudioEnable, 1},
                {kAudioVoltage, 0},
                {kAudioFormatId, kDefaultAudioFormatId}});
    }
    return true;
}

bool AddStreams(LockDatabaseType& database) {
    // Channel ids run from 0 to kRecordChannelCount - 1, that is 0 and 1.
    for (int channel = 0; channel < kRecordChannelCount; ++channel) {
        Insert(database, kStreamList,
               {{kRecordChannelId, channel},
                {kStreamEnable, 0},
                {kStreamPort, kDefaultPort},
                {kStreamFramerate, DefaultFramerate()},
                {kStreamBitrate, kDefaultStreamBitrate},
                {kStreamType, StreamTypeCatalog.at(0)}});
    }
    return true;
}

bool AddStorageSlots(LockDatabaseType& database) {
    for (const auto& slot : StorageSlotTable) {
        // The description joins type and id: a slot of type X with id 3 gets "X_3". All space and
        // wear counters start at 0.
        Insert(database, kStorageList,
               {{kStorageSlotId, slot.id},
                {kStorageSlotState, slot.state},
                {kStorageSlotPriority, slot.priority},
                {kStorageSlotFirst, slot.first},
                {kStorageDescription, slot.type + "_" + std::to_string(slot.id)},
                {kStorageSlotType, slot.type},
                {kStorageTotalSpace, 0},
                {kStorageFreeSpace, 0},
                {kStorageBlockedSpace, 0},
                {kStorageWear, 0}});
    }
    return true;
}

bool AddRecordChannels(LockDatabaseType& database) {
    for (int channel = 0; channel < kRecordChannelCount; ++channel) {
        // The video and audio source ids equal the channel number, and every enable and state flag
        // starts at 0.
        Insert(database, kRecordChannelList,
               {{kRecordChannelId, channel},
                {kMaxDuration, kDefaultMaxDuration},
                {kVideoSourceId, channel},
                {kAudioSourceId, channel},
                {kRecordChannelEnable, 0},
                {kRecordEnable, 0},
                {kRecordImportance, 0},
                {kRecordTimerState, 0},
                {kRecordAudioActivityDetectorState, 0},
                {kRecordVideoActivityDetectorState, 0},
                {kRecordChannelTimersEnable, 0},
                {kRecordChannelTimeStart, 0}});
    }
    return true;
}

bool AddVideoSourceList(LockDatabaseType& database) {
    for (const auto& [id, name] : VideoSourceCatalog) {
        // The detector area starts at the corner 0,0 with width and height kDefaultDetectorSize.
        // Brightness and contrast start at mid-range, and the codec is VideoCodecCatalog entry 0.
        Insert(database, kVideoSourceList,
               {{kVideoSourceId, id},
                {kVideoName, name},
                {kVideoActivityDetectorX, 0},
                {kVideoActivityDetectorY, 0},
                {kVideoActivityDetectorWidth, kDefaultDetectorSize},
                {kVideoActivityDetectorHeight, kDefaultDetectorSize},
                {kVideoActivityDetectorEnable, 0},
                {kVideoActivityDetectorTime, kDefaultDetectorTime},
                {kVideoActivityDetectorThreshold, 0.0},
                {kVideoBrightness, kMiddleOfPictureRange},
                {kVideoContrast, kMiddleOfPictureRange},
                {kVideoDescription, ""},
                {kVideoDeinterlace, 0},
                {kVideoFormatId, 0},
                {kVideoFramerate, DefaultFramerate()},
                {kVideoEnable, 1},
                {kVideoGrayscale, 0},
                {kVideoCodec, VideoCodecCatalog.at(0)},
                {kVideoBitrate, kDefaultVideoBitrate},
                {kVideoTextOverlay, ""}});
    }
    return true;
}

}  // namespace DefaultConfig
