// The archive (records and chunks), exports and archive playback.

#include "control/control_archive.h"

#include "control/pending.h"

VORN_PENDING_COMMAND(ArchivePart, GetChunkList)
VORN_PENDING_COMMAND(ArchivePart, GetRecordList)
VORN_PENDING_COMMAND(ArchivePart, DeleteChunk)
VORN_PENDING_COMMAND(ArchivePart, GetChunk)
VORN_PENDING_COMMAND(ArchivePart, GetOscillogram)
VORN_PENDING_COMMAND(ArchivePart, GetChunkInfo)
VORN_PENDING_COMMAND(ArchivePart, StopChunkExport)
VORN_PENDING_COMMAND(ArchivePart, SetChunkParameters)
VORN_PENDING_COMMAND(ArchivePart, GetExportTypeList)
VORN_PENDING_COMMAND(ArchivePart, GetExportPatternList)
VORN_PENDING_COMMAND(ArchivePart, GetCurrentExportPattern)
VORN_PENDING_COMMAND(ArchivePart, StartArchiveStream)
VORN_PENDING_COMMAND(ArchivePart, StopArchiveStream)
VORN_PENDING_COMMAND(ArchivePart, GetArchiveStreamInfo)
