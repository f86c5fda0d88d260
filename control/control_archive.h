/*
 * Declares ArchivePart, a CommandPart that reuses its base's constructors and adds fourteen
 * request handlers, each taking a request Variant and answering with a Variant. They cover record
 * and chunk listings, archive streaming, chunk deletion and retrieval, chunk parameters and export
 * types and patterns.
 */
#pragma once
// helmd's commands: the archive (records and chunks), exports and archive playback.

#include "control/command_part.h"

// Holds no fields of its own, so all state it uses comes through CommandPart.
class ArchivePart : public CommandPart {
public:
    using CommandPart::CommandPart;

    Variant GetChunkList(const Variant& request);
    Variant GetRecordList(const Variant& request);
    Variant GetArchiveStreamInfo(const Variant& request);
    Variant StartArchiveStream(const Variant& request);
    Variant StopArchiveStream(const Variant& request);
    Variant DeleteChunk(const Variant& request);
    Variant GetChunk(const Variant& request);
    Variant GetOscillogram(const Variant& request);
    Variant GetChunkInfo(const Variant& request);
    Variant StopChunkExport(const Variant& request);
    Variant SetChunkParameters(const Variant& request);
    Variant GetExportTypeList(const Variant& request);
    Variant GetExportPatternList(const Variant& request);
    Variant GetCurrentExportPattern(const Variant& request);
};
