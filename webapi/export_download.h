#pragma once
// Downloads described by helmd's export descriptors: recordings converted on
// the fly (AVI, WAV, WSD, raw audio, raw video), oscillograms, the
// documentation and the log archive. Nothing of an answer goes out before
// the download is known to start, so a refusal or a failure to open its
// files gets a clean answer of its own; once the body runs, an error can only
// cut it short.

#include <memory>

#include "common/database/variant.h"
#include "common/export/export.h"
#include "webapi/export_registry.h"
#include "webapi/http_exchange.h"

namespace vorn {

struct DownloadTarget {
    HttpOutput& out;
    ExportRegistry& registry;
};

// The whole answer to a descriptor. Errors before the answer started leave
// it to the caller's error reply.
void ResponseExport(const Variant& descriptor, DownloadTarget target);

// The recording's sources. Raise ARGUMENT for a codec outside the catalogs
// and for files that are not the recorder's own in a storage slot; the
// export library's errors pass through.
std::unique_ptr<Export::AudioSource> MakeAudioSource(const Variant& descriptor);
std::unique_ptr<Export::VideoSource> MakeVideoSource(const Variant& descriptor);

void ExportAvi(const Variant& descriptor, const std::string& fileName, DownloadTarget target);
void ExportWav(const Variant& descriptor, const std::string& fileName, DownloadTarget target);
void ExportWsd(const Variant& descriptor, const std::string& fileName, DownloadTarget target);
void ExportRawAudio(const Variant& descriptor, const std::string& fileName, DownloadTarget target);
void ExportRawVideo(const Variant& descriptor, const std::string& fileName, DownloadTarget target);
void ExportOsc(const Variant& descriptor, const std::string& fileName, DownloadTarget target);
// The document at `path`, which must lie in the documentation folder; a
// missing one answers 404.
void ExportDoc(const std::string& path, DownloadTarget target);
// A zip of the logs and the system's state, made whole before it is sent.
void ExportLog(const std::string& fileName, DownloadTarget target);

}  // namespace vorn
