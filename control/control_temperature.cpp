// Board temperature: the "temperature" thread and the two temperature commands.

#include "control/control_temperature.h"

#include <syslog.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <limits>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"
#include "control/control_device.h"

namespace {

constexpr long long kBoardLimit = 65;
constexpr long long kDiskLimit = 80;
constexpr auto kReadingInterval = std::chrono::seconds(300);
constexpr long long kMaxTimestamp = std::numeric_limits<long long>::max();
// At most this many logged readings per period request (about 3.5 days).
constexpr int kMaxPeriodRows = 1000;
// Readings further apart than this get a marker without "temperature"
// between them, so that a chart shows the gap.
constexpr long long kGapSeconds = 36000;
constexpr long long kBoardSlot = -1;

Variant TemperatureRecord(long long degrees) {
    return MapVariant{{kTemperature, degrees}, {kUnixTime, static_cast<long long>(std::time(nullptr))}};
}

// The slot must be the board (-1) or the hard disk.
void CheckTemperatureSlot(long long slot, const std::string& where) {
    if (slot != kBoardSlot && GetStorageSlotType(static_cast<unsigned>(slot)) != kSlotTypeSata) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kStorageSlotId), where);
    }
}

long long ReadSlot(const Variant& request, const std::string& where) {
    return GetInt64Field(kStorageSlotId, request, kBoardSlot, kStorageSlotCount, where);
}

}  // namespace

long long ReadBoardTemperature() {
    std::ifstream sensor(kTemperatureInputPath);
    long long millidegrees = 0;
    if (!(sensor >> millidegrees)) return 0;
    return millidegrees / 1000;
}

void LogBoardTemperature() {
    const long long degrees = ReadBoardTemperature();
    LogEvent(LOG_NOTICE, SOURCE_TEMPERATURE, OK_TEMPERATURE_SYSTEM, VariantToText(TemperatureRecord(degrees)));
    if (degrees > kBoardLimit) {
        LogEvent(LOG_ERR, SOURCE_TEMPERATURE, HIGHT_TEMPERATURE_SYSTEM, VariantToText(TemperatureRecord(degrees)));
    }
}

void DevicePart::TemperatureLoop(const std::shared_future<void>& stop) {
    while (stop.wait_for(kReadingInterval) != std::future_status::ready) {
        try {
            LogBoardTemperature();
        } catch (...) {
            ExceptionHandler(true);
        }
    }
}

Variant DevicePart::GetTemperatureInstantly(const Variant& request) {
    const std::string where = WHERE;
    const long long slot = ReadSlot(request, where);
    if (slot == kBoardSlot) return MapVariant{{kTemperature, ReadBoardTemperature()}, {kMaxTemperature, kBoardLimit}};
    CheckTemperatureSlot(slot, where);

    // A media daemon that did not answer, or refused, fails the command with
    // its code and message; one that could not read the disk answers OK
    // without "temperature".
    const Variant answer = CallModule(kMediadBusName, kTemperature, MapVariant{{kStorageSlotId, slot}});
    if (!answer.is<MapVariant>()) ThrowError(SOURCE_BUSINESS, ErrorDetails(UNKNOWN, kTemperature), where);
    if (GetFieldOr(kReturnCode, answer, Variant()) != Variant(OK)) ThrowError(SOURCE_BUSINESS, answer, where);
    MapVariant reply = answer.get<MapVariant>();
    reply.emplace(kMaxTemperature, kDiskLimit);
    return reply;
}

// The readings logged for the board (by this daemon) or the disk (by the
// media daemon) strictly between two times, oldest first, read back from the
// system log database.
Variant DevicePart::GetTemperaturePeriod(const Variant& request) {
    const std::string where = WHERE;
    const long long slot = ReadSlot(request, where);
    const long long start = GetInt64Field(kStartTimestamp, request, 0, kMaxTimestamp, where);
    const long long stop = GetInt64Field(kStopTimestamp, request, 0, kMaxTimestamp, where);
    if (stop < start) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kStopTimestamp), where);
    CheckTemperatureSlot(slot, where);
    const bool board = slot == kBoardSlot;
    const long long limit = board ? kBoardLimit : kDiskLimit;
    const long long code = board ? OK_TEMPERATURE_SYSTEM : OK_TEMPERATURE_HDD;

    BoundWhere readings;
    readings.Compare(kCode, "==", static_cast<int64_t>(code))
        .Compare(kTimestamp, " > ", static_cast<int64_t>(start))
        .Compare(kTimestamp, " < ", static_cast<int64_t>(stop));
    Variant rows;
    {
        auto database = MakeLockDatabase(kLogsDatabasePath);
        rows = database->GetCommand(kSystemLog, {kTimestamp, kDetails}, readings.Terms(), kMaxPeriodRows,
                                    kDatabaseTimeout, readings.Values());
    }
    VectorVariant list;
    long long previous = 0;
    for (const Variant& row : RowsOf(rows)) {
        const Variant reading = TextToVariant(GetStringField(kDetails, row, where), ' ');
        const long long time = GetInt64Field(kUnixTime, reading, 0, kMaxTimestamp, where);
        if (previous != 0 && time - previous > kGapSeconds) list.push_back(MapVariant{{kUnixTime, time - 1}});
        list.push_back(reading);
        previous = time;
    }
    return MapVariant{{kMaxTemperature, limit}, {kTemperatureList, std::move(list)}};
}
