// Video sources, formats and codecs.

#include "control/control_video.h"

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "control/source_settings.h"

namespace {

// The overlay and description limits are passed to CheckAllowedText together with their character
// sets.
constexpr std::size_t kMaxOverlayLength = 60;
constexpr std::size_t kMaxDescriptionLength = 200;
// The bitrate is accepted only from 1000000 to 3000000 inclusive.
constexpr long long kMinBitrate = 1000000;
constexpr long long kMaxBitrate = 3000000;
// The detector time has a lower bound of 60 and an upper bound of kMaxId.
constexpr long long kMinDetectorTime = 60;

// This is the largest accepted index, size minus one. A catalog of 4 entries gives 3.
long long LastVideoSource() { return static_cast<long long>(VideoSourceCatalog.size()) - 1; }
long long LastVideoFormat() { return static_cast<long long>(VideoFormatCatalog.size()) - 1; }

// Overlay text may use Cyrillic and Latin letters, digits, underscore and space.
const std::string& OverlayCharacters() {
    static const std::string set = kCyrillicLetters + kLatinLetters + kDigits + "_ ";
    return set;
}

// Descriptions also allow the punctuation ;:,.?!() but not the hyphen.
const std::string& DescriptionCharacters() {
    static const std::string set = kCyrillicLetters + kLatinLetters + kDigits + " _;:,.?!()";
    return set;
}

// A codec is matched by its catalog name, not by its id, through a linear scan.
bool IsCatalogCodec(const std::string& codec) {
    for (const auto& [id, name] : VideoCodecCatalog) {
        if (name == codec) return true;
    }
    return false;
}

}  // namespace

Variant VideoPart::GetVideoCodecList(const Variant&) {
    VectorVariant list;
    for (const auto& [id, name] : VideoCodecCatalog) list.emplace_back(MapVariant{{kVideoCodec, name}});
    list.emplace_back(kVideoCodecList);
    return list;
}

// Each row gives the format's id, name, width, height and its maximum framerate.
Variant VideoPart::GetVideoFormatList(const Variant&) {
    VectorVariant list;
    for (const auto& [id, format] : VideoFormatCatalog) {
        list.emplace_back(MapVariant{{kVideoFormatId, id},
                                     {kVideoFormatName, format.name},
                                     {kVideoWidth, format.width},
                                     {kVideoHeight, format.height},
                                     {kVideoMaxFramerate, format.framerate}});
    }
    list.emplace_back(kVideoFormatList);
    return list;
}

// The same constant names both the table and the reply key.
Variant VideoPart::GetVideoSourceList(const Variant&) { return ListTable(kVideoSourceList, kVideoSourceList); }

Variant VideoPart::SetStaticVideoConfiguration(const Variant& request) {
    const std::string where = WHERE;
    // Every field is validated before the configuration database is opened.
    const long long formatId = GetInt64Field(kVideoFormatId, request, 0, LastVideoFormat(), where);
    const std::string codec = GetStringField(kVideoCodec, request, where);
    // Grayscale takes three values, 0 to 2. The other switches take 0 or 1.
    const long long grayscale = GetInt64Field(kVideoGrayscale, request, 0, 2, where);
    const long long deinterlace = GetInt64Field(kVideoDeinterlace, request, 0, 1, where);
    const long long bitrate = GetInt64Field(kVideoBitrate, request, kMinBitrate, kMaxBitrate, where);
    const long long sourceId = GetInt64Field(kVideoSourceId, request, 0, LastVideoSource(), where);
    const long long enable = GetInt64Field(kVideoEnable, request, 0, 1, where);
    const std::string overlay = GetStringField(kVideoTextOverlay, request, where);
    if (!CheckAllowedText(overlay, OverlayCharacters(), kMaxOverlayLength)) RefuseArgument(kVideoTextOverlay, where);
    // The framerate's upper bound comes from the chosen format, so it can only be read after
    // formatId. For a format whose framerate is 25, values from 0 to 25 are accepted.
    const long long framerate =
        GetInt64Field(kVideoFramerate, request, 0, VideoFormatCatalog.at(static_cast<int>(formatId)).framerate, where);
    if (!IsCatalogCodec(codec)) RefuseArgument(kVideoCodec, where);

    // A new picture format or codec needs new pipelines: the media daemon
    // restarts; anything else it applies to the running source.
    bool restart = false;
    {
        // This first lock only reads the stored format and codec. It is released before the write
        // below.
        auto database = MakeLockDatabase(kConfigDatabasePath);
        const Variant stored = database->GetCommand(kVideoSourceList, {kVideoFormatId, kVideoCodec},
                                                    {WhereEqual(kVideoSourceId, sourceId)}, 1, kDatabaseTimeout);
        // A source with no stored row leaves restart false. A new source is therefore only reset.
        if (stored.is<MapVariant>()) {
            restart = GetInt64Field(kVideoFormatId, stored, 0, LastVideoFormat(), where) != formatId ||
                      GetStringField(kVideoCodec, stored, where) != codec;
        }
    }
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        // The source id, written as text, is the row key.
        database->SetCommand(kVideoSourceList, std::to_string(sourceId),
                             MapVariant{{kVideoFormatId, formatId},
                                        {kVideoCodec, codec},
                                        {kVideoGrayscale, grayscale},
                                        {kVideoDeinterlace, deinterlace},
                                        {kVideoBitrate, bitrate},
                                        {kVideoFramerate, framerate},
                                        {kVideoEnable, enable},
                                        {kVideoTextOverlay, overlay}},
                             kDatabaseTimeout);
    }
    if (restart) {
        // keeperd restarts the whole mediad module. Otherwise mediad only resets this one source.
        return CallModuleOrRaise(*this, kKeeperdBusName, kRestartModuleMember, MapVariant{{kModuleName, kMediadModule}});
    }
    return CallModuleOrRaise(*this, kMediadBusName, kResetVideoMember, MapVariant{{kVideoSourceId, sourceId}});
}

Variant VideoPart::SetDynamicVideoConfiguration(const Variant& request) {
    const std::string where = WHERE;
    const long long sourceId = GetInt64Field(kVideoSourceId, request, 0, LastVideoSource(), where);
    const std::string description = GetStringField(kVideoDescription, request, where);
    if (!CheckAllowedText(description, DescriptionCharacters(), kMaxDescriptionLength)) {
        RefuseArgument(kVideoDescription, where);
    }
    const long long brightness = GetInt64Field(kVideoBrightness, request, 0, 100, where);
    const long long contrast = GetInt64Field(kVideoContrast, request, 0, 100, where);
    // The threshold is a double from 0 to 100. The area fields below are integers from 0 to 100.
    const double threshold = GetDoubleField(kVideoActivityDetectorThreshold, request, 0.0, 100.0, where);
    const long long x = GetInt64Field(kVideoActivityDetectorX, request, 0, 100, where);
    const long long y = GetInt64Field(kVideoActivityDetectorY, request, 0, 100, where);
    const long long width = GetInt64Field(kVideoActivityDetectorWidth, request, 0, 100, where);
    const long long height = GetInt64Field(kVideoActivityDetectorHeight, request, 0, 100, where);
    const long long time = GetInt64Field(kVideoActivityDetectorTime, request, kMinDetectorTime, kMaxId, where);
    const long long enable = GetInt64Field(kVideoActivityDetectorEnable, request, 0, 1, where);

    {
        // The detector switch and the settings write share one transaction.
        auto database = MakeLockDatabaseTransaction(kConfigDatabasePath);
        // A recording the detector started ends with it, unless another
        // trigger still holds the channel.
        FollowDetectorSwitch(*this, database, kVideoSourceId, sourceId, kRecordVideoActivityDetectorState, enable != 0);
        database->SetCommand(kVideoSourceList, std::to_string(sourceId),
                             MapVariant{{kVideoDescription, description},
                                        {kVideoBrightness, brightness},
                                        {kVideoContrast, contrast},
                                        {kVideoActivityDetectorThreshold, threshold},
                                        {kVideoActivityDetectorX, x},
                                        {kVideoActivityDetectorY, y},
                                        {kVideoActivityDetectorWidth, width},
                                        {kVideoActivityDetectorHeight, height},
                                        {kVideoActivityDetectorTime, time},
                                        {kVideoActivityDetectorEnable, enable}},
                             kDatabaseTimeout);
        // The commit and the end of the scope come before the signal. Listeners therefore read the
        // new values with the lock already free.
        database->Commit();
    }
    SendSignal(kUpdateVideoChannelMember, MapVariant{{kVideoSourceId, sourceId}});
    return Variant();
}
