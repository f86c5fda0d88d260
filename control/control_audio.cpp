// Audio sources, formats and input voltages.

#include "control/control_audio.h"

#include <algorithm>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "control/source_settings.h"

namespace {

// Passed to CheckAllowedText as the length limit for a source's description.
constexpr std::size_t kMaxDescriptionLength = 200;
// Range passed to GetDoubleField for a source's gain in SetDynamicAudioConfiguration.
constexpr double kMinGain = -6.0;
constexpr double kMaxGain = 53.5;
constexpr double kMinThreshold = -90.0;
constexpr double kMaxThreshold = 0.0;
// Lowest activity-detector time accepted; kMaxId is the upper bound.
constexpr long long kMinDetectorTime = 60;

// Ids are positions in the catalog, so the highest id is its size minus one; an empty catalog
// gives -1.
long long LastAudioSource() { return static_cast<long long>(AudioSourceCatalog.size()) - 1; }
long long LastAudioFormat() { return static_cast<long long>(AudioFormatCatalog.size()) - 1; }

// The set is built on the first call and kept from then on: letters of both alphabets, digits,
// underscore and space.
const std::string& DescriptionCharacters() {
    static const std::string set = kCyrillicLetters + kLatinLetters + kDigits + "_ ";
    return set;
}

}  // namespace

// A format's id is its index in AudioFormatCatalog, so with three formats the ids are 0, 1 and 2,
// followed by the list name kAudioFormatList as the last element.
Variant AudioPart::GetAudioFormatList(const Variant&) {
    VectorVariant list;
    for (std::size_t id = 0; id < AudioFormatCatalog.size(); ++id) {
        const AudioFormatInfo& format = AudioFormatCatalog[id];
        list.emplace_back(MapVariant{{kAudioFormatId, static_cast<long long>(id)},
                                     {kAudioCodec, format.codec},
                                     {kAudioSamplerate, format.samplerate},
                                     {kAudioChannelCount, format.channelCount}});
    }
    list.emplace_back(kAudioFormatList);
    return list;
}

Variant AudioPart::GetAudioVoltageList(const Variant&) {
    VectorVariant list;
    // Voltages carry no id; each entry holds only the voltage value.
    for (const int voltage : AudioVoltageCatalog) list.emplace_back(MapVariant{{kAudioVoltage, voltage}});
    list.emplace_back(kAudioVoltageList);
    return list;
}

Variant AudioPart::GetAudioSourceList(const Variant&) { return ListTable(kAudioSourceList, kAudioSourceList); }

Variant AudioPart::SetStaticAudioConfiguration(const Variant& request) {
    const std::string where = WHERE;
    const long long sourceId = GetInt64Field(kAudioSourceId, request, 0, LastAudioSource(), where);
    const long long formatId = GetInt64Field(kAudioFormatId, request, 0, LastAudioFormat(), where);
    const long long enable = GetInt64Field(kAudioEnable, request, 0, 1, where);
    // The range check alone would let through a value that lies between catalog entries, so the
    // membership test below refuses anything not listed.
    const long long voltage = GetInt64Field(kAudioVoltage, request, 0, AudioVoltageCatalog.back(), where);
    if (std::find(AudioVoltageCatalog.begin(), AudioVoltageCatalog.end(), voltage) == AudioVoltageCatalog.end()) {
        RefuseArgument(kAudioVoltage, where);
    }
    {
        // The inner scope releases the database lock before the media daemon is called, so the
        // lock is not held across that call.
        auto database = MakeLockDatabase(kConfigDatabasePath);
        database->SetCommand(kAudioSourceList, std::to_string(sourceId),
                             MapVariant{{kAudioFormatId, formatId}, {kAudioVoltage, voltage}, {kAudioEnable, enable}},
                             kDatabaseTimeout);
    }
    // The row is already stored when the media daemon is asked to reset the source, so a failing
    // call does not undo the write.
    return CallModuleOrRaise(*this, kMediadBusName, kResetAudioMember, MapVariant{{kAudioSourceId, sourceId}});
}

Variant AudioPart::SetDynamicAudioConfiguration(const Variant& request) {
    const std::string where = WHERE;
    const long long sourceId = GetInt64Field(kAudioSourceId, request, 0, LastAudioSource(), where);
    const std::string description = GetStringField(kAudioDescription, request, where);
    if (!CheckAllowedText(description, DescriptionCharacters(), kMaxDescriptionLength)) {
        RefuseArgument(kAudioDescription, where);
    }
    const double gain = GetDoubleField(kAudioGain, request, kMinGain, kMaxGain, where);
    const double threshold = GetDoubleField(kAudioActivityDetectorThreshold, request, kMinThreshold, kMaxThreshold, where);
    // The detector time must be at least kMinDetectorTime; anything up to kMaxId is accepted.
    const long long time = GetInt64Field(kAudioActivityDetectorTime, request, kMinDetectorTime, kMaxId, where);
    const long long enable = GetInt64Field(kAudioActivityDetectorEnable, request, 0, 1, where);

    // The lock is held until the signal is out, so the channel's state and
    // the source's settings are seen together.
    auto database = MakeLockDatabaseTransaction(kConfigDatabasePath);
    // A source that no channel uses has no detector state to follow; its
    // settings are still stored.
    FollowDetectorSwitch(*this, database, kAudioSourceId, sourceId, kRecordAudioActivityDetectorState, enable != 0);
    // Written in the same transaction as any change FollowDetectorSwitch made.
    database->SetCommand(kAudioSourceList, std::to_string(sourceId),
                         MapVariant{{kAudioDescription, description},
                                    {kAudioGain, gain},
                                    {kAudioActivityDetectorThreshold, threshold},
                                    {kAudioActivityDetectorTime, time},
                                    {kAudioActivityDetectorEnable, enable}},
                         kDatabaseTimeout);
    // A throw before this line means the commit is never reached.
    database->Commit();
    // A broadcast with no answer awaited, so the command returns an empty Variant whatever the
    // daemon then does.
    SendSignal(kUpdateAudioChannelMember, MapVariant{{kAudioSourceId, sourceId}});
    return Variant();
}
