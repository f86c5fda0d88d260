#pragma once
// The custom downstream events a record channel sends into its bin: where
// the recorder writes ("storage_change", "storage_change_if",
// "storage_clear", "storage_clear_if"), whether it records
// ("record_state_enable") and how the detectors are set
// ("acousto_state_enable", "motion_state_enable").
//
// The storage and record events enter the pre-record buffers of the video and
// audio branches (video_buf_ch_id_N, then audio_buf_ch_id_N), which pass them
// on in order with the data, so that the recorder sees each on both its pads.

#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

#include "media/channels/branch_support.h"
#include "media/storage/storage_params.h"

namespace vorn {

// Owns one GstStructure.
using StructurePtr = std::unique_ptr<GstStructure, decltype(&gst_structure_free)>;
inline StructurePtr MakeStructure(GstStructure* structure) { return StructurePtr(structure, gst_structure_free); }

// Sends a copy of `structure` as a custom downstream event into the "sink"
// pad of `element`; false when either is missing or the pad refuses it.
bool SendStorageEvent(GstElement* element, const GstStructure* structure);

// Sends the event to every element of `bin` named in `targets` (in that
// order); a name the bin does not hold is skipped without a word.
void SendToElements(GstElement* bin, const std::vector<std::string>& targets, const GstStructure* structure);

// The events a slot change makes. Slot 3 (STORAGE_SLOT_NONE) is "no slot".
StructurePtr StorageChangeEvent(STORAGE_SLOT_ID_LIST slot);
StructurePtr StorageClearEvent();
// Nothing (null) for slot 3.
StructurePtr StorageClearIfEvent(STORAGE_SLOT_ID_LIST slot);
// Leaving `from` for `to` only if the recorder still writes to `from`.
StructurePtr StorageChangeIfEvent(STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to);

// Recording on (chunks of `maxDuration` seconds) or off.
StructurePtr RecordStateEvent(bool on, int maxDuration);

// The audio detector's settings (a row of "audio_source_list").
struct AcoustoSettings {
    int enable = 0;
    int duration = 0;      // seconds
    double threshold = 0;  // dBFS
};
AcoustoSettings ReadAcoustoSettings(IdType audioSourceId);
StructurePtr AcoustoEvent(const AcoustoSettings& settings);

// The motion detector's settings: the zone in pixels of a picture of the
// video source's format, from the row's percentages.
struct MotionSettings {
    int enable = 0;
    int zoneX = 0;
    int zoneY = 0;
    int zoneWidth = 0;
    int zoneHeight = 0;
    int duration = 0;      // seconds
    double threshold = 0;  // percent
};
// Reads the row of the video source; the zone is scaled to the picture of
// format `formatId` (ARGUMENT "video_format_id" when the catalog lacks it).
MotionSettings ReadMotionSettings(IdType videoSourceId, int formatId);
// Percent of a side of `pixels`, truncated toward zero.
int ZonePixels(int pixels, long long percent);
StructurePtr MotionEvent(const MotionSettings& settings);

}  // namespace vorn
