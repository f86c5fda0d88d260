#pragma once
// replayd: plays recorded chunks over RTSP. The control daemon writes the
// "archive_stream" row of config.db and calls "archive_start" (play that
// chunk, replacing any stream) or "archive_stop"; the module answers with the
// stream's URL or the error details. At most one archive stream exists; it
// is built, stopped and destroyed on the loop's thread only.

#include <cstdint>
#include <memory>

#include "archive/archive_rtsp_module.h"
#include "common/daemon/bus_module.h"

namespace vorn {

class ArchiveModule : public BusModule {
public:
    ArchiveModule();
    ~ArchiveModule() override;

protected:
    MethodTable Methods() override;
    void Start() override;
    void Finish() override;

private:
    BusMessage& MethodStart(ReplyMessage& call, BusMessage& reply);
    BusMessage& MethodStop(ReplyMessage& call, BusMessage& reply);
    Variant StartStream();
    // A stream that reported its end is stopped and destroyed here, on the
    // loop's thread, unless another stream has replaced it meanwhile.
    void OnStreamEnded(uint64_t generation);

    // Loop thread only (and Finish(), once the loop has ended on that thread).
    std::unique_ptr<ArchiveStream> currentStream_;
    uint64_t generation_ = 0;  // of currentStream_; loop thread only
};

}  // namespace vorn
