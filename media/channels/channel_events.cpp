/*
 * Builds the custom event structures a record channel sends into its bin, and delivers them to the
 * sink pads of named elements. The storage builders turn slots into mount paths, and they fall
 * back to a clear whenever a slot is "no slot". The detector builders read one source row from the
 * configuration database and fit its values into int fields; for motion they also scale the zone
 * percentages to the picture of the source's format. A caller builds a structure once and passes
 * it to SendToElements, which sends each target its own copy.
 */
#include "media/channels/channel_events.h"

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "media/storage/storage_manager.h"

namespace vorn {
namespace {

// Only the slots from SD1 to HDD inclusive count as real; anything else, slot 3 included, is "no
// slot" to the builders below.
bool IsSlot(STORAGE_SLOT_ID_LIST slot) { return slot >= STORAGE_SLOT_SD1 && slot <= STORAGE_SLOT_HDD; }

std::string MountPath(STORAGE_SLOT_ID_LIST slot) { return StorageManager::GetMountPath(slot); }

// Reads at most one row (limit 1) for the source id, through a locked handle on the configuration
// database, with the configured timeout.
Variant ReadSourceRow(const std::string& table, const std::string& idColumn, IdType id,
                      const std::vector<std::string>& columns) {
    return MakeLockDatabase(kConfigDatabasePath)
        ->GetCommand(table, columns, {WhereEqual(idColumn, id)}, 1, kDatabaseTimeout);
}

// Caps a 64-bit value at INT32_MAX so it fits the G_TYPE_INT fields of the events; for example, a
// duration of 5000000000 becomes 2147483647. Only the top is capped; the bottom is left to the
// bounds handed to GetInt64Field.
int AsInt(long long value) { return static_cast<int>(std::min<long long>(value, INT32_MAX)); }

}  // namespace

bool SendStorageEvent(GstElement* element, const GstStructure* structure) {
    if (element == nullptr || structure == nullptr) return false;
    // gst_element_get_static_pad returns a new reference, which is released below whatever the
    // send returns.
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    if (sink == nullptr) return false;
    // gst_event_new_custom takes ownership of the structure it is given, hence the copy: the
    // caller keeps its own and can send it to several elements. gst_pad_send_event then consumes
    // the event.
    const bool accepted =
        gst_pad_send_event(sink, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_copy(structure)));
    gst_object_unref(sink);
    return accepted;
}

void SendToElements(GstElement* bin, const std::vector<std::string>& targets, const GstStructure* structure) {
    if (bin == nullptr || structure == nullptr) return;
    for (const std::string& name : targets) {
        // gst_bin_get_by_name returns a reference that is dropped after the send. The send's
        // result is ignored, so a pad that refuses does not stop the remaining targets.
        GstElement* element = gst_bin_get_by_name(GST_BIN(bin), name.c_str());
        if (element == nullptr) continue;
        SendStorageEvent(element, structure);
        gst_object_unref(element);
    }
}

StructurePtr StorageChangeEvent(STORAGE_SLOT_ID_LIST slot) {
    // With no slot there is no path to write to, so the recorder is told to clear its storage
    // instead.
    if (!IsSlot(slot)) return StorageClearEvent();
    return MakeStructure(gst_structure_new("storage_change", "slot_id", G_TYPE_INT, static_cast<int>(slot),
                                           "slot_mount_path", G_TYPE_STRING, MountPath(slot).c_str(), nullptr));
}

StructurePtr StorageClearEvent() { return MakeStructure(gst_structure_new_empty("storage_clear")); }

StructurePtr StorageClearIfEvent(STORAGE_SLOT_ID_LIST slot) {
    // Returns an empty holder because there is no path to test against; SendStorageEvent refuses a
    // null structure.
    if (!IsSlot(slot)) return MakeStructure(nullptr);
    return MakeStructure(
        gst_structure_new("storage_clear_if", "slot_mount_path_test", G_TYPE_STRING, MountPath(slot).c_str(), nullptr));
}

StructurePtr StorageChangeIfEvent(STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to) {
    // With no old slot there is nothing to test, so the change is unconditional. When both slots
    // are "no slot", this ends in StorageChangeEvent's clear.
    if (!IsSlot(from)) return StorageChangeEvent(to);  // clears for "no slot" to "no slot"
    // Leaving a real slot for none: the recorder clears only if it still writes to that slot's
    // path.
    if (!IsSlot(to)) return StorageClearIfEvent(from);
    return MakeStructure(gst_structure_new("storage_change_if", "slot_id", G_TYPE_INT, static_cast<int>(to),
                                           "slot_mount_path_test", G_TYPE_STRING, MountPath(from).c_str(),
                                           "slot_mount_path", G_TYPE_STRING, MountPath(to).c_str(), nullptr));
}

StructurePtr RecordStateEvent(bool on, int maxDuration) {
    // The off event carries no max_duration; only switching recording on gives a chunk length.
    if (!on) return MakeStructure(gst_structure_new("record_state_enable", "state_enable", G_TYPE_INT, 0, nullptr));
    return MakeStructure(gst_structure_new("record_state_enable", "state_enable", G_TYPE_INT, 1, "max_duration",
                                           G_TYPE_INT, maxDuration, nullptr));
}

AcoustoSettings ReadAcoustoSettings(IdType audioSourceId) {
    const Variant row =
        ReadSourceRow(kAudioSourceList, kAudioSourceId, audioSourceId,
                      {kAudioActivityDetectorEnable, kAudioActivityDetectorTime, kAudioActivityDetectorThreshold});
    AcoustoSettings settings;
    settings.enable = AsInt(GetInt64Field(kAudioActivityDetectorEnable, row, 0, 1, WHERE));
    settings.duration = AsInt(GetInt64Field(kAudioActivityDetectorTime, row, 60, INT64_MAX, WHERE));
    settings.threshold = GetDoubleField(kAudioActivityDetectorThreshold, row, -90.0, 0.0, WHERE);
    return settings;
}

StructurePtr AcoustoEvent(const AcoustoSettings& settings) {
    return MakeStructure(gst_structure_new("acousto_state_enable", "state_enable", G_TYPE_INT, settings.enable,
                                           "duration", G_TYPE_INT, settings.duration, "threshold", G_TYPE_DOUBLE,
                                           settings.threshold, nullptr));
}

// Example: 1920 pixels at 33 percent is 19.2 × 33 = 633.6, truncated to 633.
int ZonePixels(int pixels, long long percent) {
    return static_cast<int>((static_cast<double>(pixels) / 100.0) * static_cast<double>(percent));
}

MotionSettings ReadMotionSettings(IdType videoSourceId, int formatId) {
    const Variant row = ReadSourceRow(
        kVideoSourceList, kVideoSourceId, videoSourceId,
        {kVideoActivityDetectorThreshold, kVideoActivityDetectorX, kVideoActivityDetectorY,
         kVideoActivityDetectorWidth, kVideoActivityDetectorHeight, kVideoActivityDetectorTime,
         kVideoActivityDetectorEnable});
    // The row gives the zone in percent of the picture, so the format's width and height are
    // needed to turn it into pixels.
    const auto format = VideoFormatCatalog.find(formatId);
    // Without the picture's size no zone can be computed: the settings are refused.
    if (format == VideoFormatCatalog.end()) {
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(ARGUMENT, kVideoFormatId), WHERE);
    }
    const int width = format->second.width;
    const int height = format->second.height;
    MotionSettings settings;
    settings.threshold = GetDoubleField(kVideoActivityDetectorThreshold, row, 0.0, 100.0, WHERE);
    // The x offset and the width scale with the picture's width; y and the height scale with its
    // height.
    settings.zoneX = ZonePixels(width, GetInt64Field(kVideoActivityDetectorX, row, 0, 100, WHERE));
    settings.zoneY = ZonePixels(height, GetInt64Field(kVideoActivityDetectorY, row, 0, 100, WHERE));
    settings.zoneWidth = ZonePixels(width, GetInt64Field(kVideoActivityDetectorWidth, row, 0, 100, WHERE));
    settings.zoneHeight = ZonePixels(height, GetInt64Field(kVideoActivityDetectorHeight, row, 0, 100, WHERE));
    settings.duration = AsInt(GetInt64Field(kVideoActivityDetectorTime, row, 60, INT64_MAX, WHERE));
    settings.enable = AsInt(GetInt64Field(kVideoActivityDetectorEnable, row, 0, 1, WHERE));
    return settings;
}

StructurePtr MotionEvent(const MotionSettings& settings) {
    return MakeStructure(gst_structure_new(
        "motion_state_enable", "state_enable", G_TYPE_INT, settings.enable, "zone_x", G_TYPE_INT, settings.zoneX,
        "zone_y", G_TYPE_INT, settings.zoneY, "zone_height", G_TYPE_INT, settings.zoneHeight, "zone_width", G_TYPE_INT,
        settings.zoneWidth, "zone_range", G_TYPE_INT, 50, "duration", G_TYPE_INT, settings.duration, "threshold",
        G_TYPE_DOUBLE, settings.threshold, nullptr));
}

}  // namespace vorn
