/*
 * Builds the format catalog tables and the sources tables of the video and audio groups from
 * per-table field lists. FormatsTable and SourcesTable each read one list, found under listKey_,
 * from a getValues reply and map one field to each row. The subclasses supply only the manager,
 * the list key and the fields. In a sources table each field belongs to the static half, the
 * dynamic half or neither. A write to a row makes BuildConfiguration gather every row of the same
 * half in that column, and the result is sent through the matching manager call. Rows in neither
 * half are read-only, and writes to them send nothing.
 */
#include "snmp/groups/sourcesmibgroups.h"

#include "common/constants.h"

namespace vorn {

namespace {

using Half = SourcesTable::Half;
using Kind = SourcesTable::Kind;

// Row 0 holds the source id in every field list below, and BuildConfiguration reads the id from
// this row.
constexpr int kIdRow = 0;
constexpr int kNameRow = 2;

}  // namespace

// listKey_ holds a reference, so the key must outlive the table. The subclasses pass named
// constants.
FormatsTable::FormatsTable(const std::string& oid, std::shared_ptr<FormatManager> manager, const std::string& listKey,
                           std::vector<Field> fields)
    : IMibTable(oid), manager_(std::move(manager)), listKey_(listKey), fields_(std::move(fields)) {}

void FormatsTable::Fill() {
    Clear();
    const MapVariant reply = manager_->getValues(Variant());
    const VectorVariant& formats = reply.at(listKey_).get<VectorVariant>();
    // An empty catalog leaves the table with no columns and no rows.
    if (formats.empty()) return;
    for (size_t i = 0; i < formats.size(); ++i) add_col(MibAccess::kReadOnly);
    for (size_t row = 0; row < fields_.size(); ++row) add_row();
    for (size_t i = 0; i < formats.size(); ++i) {
        const MapVariant& format = formats[i].get<MapVariant>();
        for (size_t row = 0; row < fields_.size(); ++row) {
            const Variant& value = format.at(*fields_[row].key);
            GetCell(static_cast<int>(i), static_cast<int>(row))
                ->SetValue(fields_[row].integer ? MibValue::Integer(value.get<long long>())
                                                : MibValue::Octets(value.get<std::string>()));
        }
    }
}

SourcesTable::SourcesTable(const std::string& oid, std::shared_ptr<SourcesManager> manager, const std::string& listKey,
                           std::vector<Field> fields)
    : IMibTable(oid), manager_(std::move(manager)), listKey_(listKey), fields_(std::move(fields)) {}

void SourcesTable::Fill() {
    Clear();
    const MapVariant reply = manager_->getValues(Variant());
    const VectorVariant& sources = reply.at(listKey_).get<VectorVariant>();
    // Unlike FormatsTable, an empty list still gets its rows, just with no columns.
    for (size_t i = 0; i < sources.size(); ++i) add_col(MibAccess::kReadWrite);
    for (size_t row = 0; row < fields_.size(); ++row) add_row();
    for (size_t i = 0; i < sources.size(); ++i) {
        const MapVariant& source = sources[i].get<MapVariant>();
        for (size_t row = 0; row < fields_.size(); ++row) {
            ChangableMibLeaf* cell = GetCell(static_cast<int>(i), static_cast<int>(row));
            const Variant& value = source.at(*fields_[row].key);
            // Cells in neither half are made read-only. The others are set with set_value, which
            // is given no access.
            if (fields_[row].half == Half::kNone) {
                cell->set_value_and_access(value, static_cast<int>(row), MibAccess::kReadOnly);
            } else {
                cell->set_value(value, static_cast<int>(row));
            }
        }
    }
}

MapVariant SourcesTable::BuildConfiguration(int column, Half half) {
    // The id is always included, whichever half is built.
    MapVariant values{{*fields_[kIdRow].key, IntegerAt(column, kIdRow)}};
    for (size_t row = 0; row < fields_.size(); ++row) {
        const Field& field = fields_[row];
        // Only fields of the requested half are added. For example, a dynamic request for a video
        // source holds the id, the description, brightness, contrast and the seven detector
        // settings.
        if (field.half != half) continue;
        // Every value is taken from the cell's text and then parsed according to the field's kind.
        const std::string text = GetCell(column, static_cast<int>(row))->Text();
        switch (field.kind) {
            case Kind::kInteger:
                values[*field.key] = ParseInteger(text);
                break;
            case Kind::kNumber:
                // kNumber keeps the fraction, so a threshold of 0.25 is sent as 0.25 rather than
                // going through ParseInteger.
                values[*field.key] = ParseDouble(text);
                break;
            case Kind::kText:
                values[*field.key] = text;
                break;
        }
    }
    return values;
}

int SourcesTable::SetCell(int column, int row) {
    // A row beyond the field list counts as belonging to neither half.
    const Half half = row < static_cast<int>(fields_.size()) ? fields_[row].half : Half::kNone;
    // Writes to the id, the name or any other row outside both halves are accepted and send
    // nothing.
    if (half == Half::kNone) return kNoError;
    try {
        if (half == Half::kStatic) {
            // Writing any static row, such as the bitrate, sends every static field of the column
            // together with the id.
            manager_->SetStaticConfiguration(BuildStaticConfiguration(column));
        } else {
            manager_->SetDynamicConfiguration(BuildDynamicConfiguration(column));
        }
        return kNoError;
    } catch (...) {
        // Parse failures and manager failures both become a refused-write status.
        return RefusedWriteStatus();
    }
}

VideoFormatsTable::VideoFormatsTable(const std::string& oid, std::shared_ptr<VideoFormatManager> manager)
    : FormatsTable(oid, std::move(manager), kVideoFormatList,
                   {{&kVideoFormatId, true},
                    {&kVideoFormatName, false},
                    {&kVideoWidth, true},
                    {&kVideoHeight, true},
                    {&kVideoMaxFramerate, true}}) {}

AudioFormatsTable::AudioFormatsTable(const std::string& oid, std::shared_ptr<AudioFormatManager> manager)
    : FormatsTable(oid, std::move(manager), kAudioFormatList,
                   {{&kAudioFormatId, true}, {&kAudioCodec, false}, {&kAudioSamplerate, true}, {&kAudioChannelCount, true}}) {
}

VideoSourcesTable::VideoSourcesTable(const std::string& oid, std::shared_ptr<VideoSourcesManager> manager)
    : SourcesTable(oid, std::move(manager), kVideoSourceList,
                   {
                       {&kVideoSourceId, Half::kNone, Kind::kInteger},
                       {&kVideoDescription, Half::kDynamic, Kind::kText},
                       {&kVideoName, Half::kNone, Kind::kText},
                       {&kVideoFormatId, Half::kStatic, Kind::kInteger},
                       {&kVideoFramerate, Half::kStatic, Kind::kInteger},
                       {&kVideoCodec, Half::kStatic, Kind::kText},
                       {&kVideoBitrate, Half::kStatic, Kind::kInteger},
                       {&kVideoBrightness, Half::kDynamic, Kind::kInteger},
                       {&kVideoContrast, Half::kDynamic, Kind::kInteger},
                       {&kVideoGrayscale, Half::kStatic, Kind::kInteger},
                       {&kVideoDeinterlace, Half::kStatic, Kind::kInteger},
                       {&kVideoActivityDetectorEnable, Half::kDynamic, Kind::kInteger},
                       // A floating value: sent with its fraction.
                       {&kVideoActivityDetectorThreshold, Half::kDynamic, Kind::kNumber},
                       {&kVideoActivityDetectorTime, Half::kDynamic, Kind::kInteger},
                       {&kVideoActivityDetectorX, Half::kDynamic, Kind::kInteger},
                       {&kVideoActivityDetectorY, Half::kDynamic, Kind::kInteger},
                       {&kVideoActivityDetectorWidth, Half::kDynamic, Kind::kInteger},
                       {&kVideoActivityDetectorHeight, Half::kDynamic, Kind::kInteger},
                       {&kVideoEnable, Half::kStatic, Kind::kInteger},
                       {&kVideoTextOverlay, Half::kStatic, Kind::kText},
                   }) {}

AudioSourcesTable::AudioSourcesTable(const std::string& oid, std::shared_ptr<AudioSourcesManager> manager)
    : SourcesTable(oid, std::move(manager), kAudioSourceList,
                   {
                       {&kAudioSourceId, Half::kNone, Kind::kInteger},
                       {&kAudioDescription, Half::kDynamic, Kind::kText},
                       {&kAudioName, Half::kNone, Kind::kText},
                       {&kAudioFormatId, Half::kStatic, Kind::kInteger},
                       {&kAudioGain, Half::kDynamic, Kind::kNumber},
                       // A floating value (-90.0 to 0.0): sent with its fraction.
                       {&kAudioActivityDetectorThreshold, Half::kDynamic, Kind::kNumber},
                       {&kAudioActivityDetectorTime, Half::kDynamic, Kind::kInteger},
                       {&kAudioActivityDetectorEnable, Half::kDynamic, Kind::kInteger},
                       {&kAudioVoltage, Half::kStatic, Kind::kInteger},
                       {&kAudioEnable, Half::kStatic, Kind::kInteger},
                   }) {}

VideoSourcesMibGroup::VideoSourcesMibGroup(const std::string& oid, std::shared_ptr<VideoFormatManager> formats,
                                           std::shared_ptr<VideoSourcesManager> sources)
    : IMibGroup(oid), sources_(std::move(sources)) {
    // The format manager goes only to the catalog table, while sources_ is also kept for the codec
    // list leaf's getter.
    Add<VideoFormatsTable>(oid + ".1", std::move(formats));
    AddLeaf<std::string>(".2.0", MibAccess::kReadOnly, [this] { return sources_->GetCodecList(); });
    Add<VideoSourcesTable>(oid + ".3", sources_);
}

AudioSourcesMibGroup::AudioSourcesMibGroup(const std::string& oid, std::shared_ptr<AudioFormatManager> formats,
                                           std::shared_ptr<AudioSourcesManager> sources)
    : IMibGroup(oid), sources_(std::move(sources)) {
    Add<AudioFormatsTable>(oid + ".1", std::move(formats));
    // The getter reads the voltage list through sources_, which is also shared with the sources
    // table at .3.
    AddLeaf<std::string>(".2.0", MibAccess::kReadOnly, [this] { return sources_->GetVoltageList(); });
    Add<AudioSourcesTable>(oid + ".3", sources_);
}

}  // namespace vorn
