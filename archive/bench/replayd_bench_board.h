/*
 * The accessors are meaningful only after Start returned true; in particular, ReplaydPid
 * dereferences the process that Start creates last. Start's steps run in a fixed order: pick the
 * port, record, write both databases, then launch replayd and wait for it on the bus.
 */
#pragma once
// The road of replayd's benchmarks: a board under a temporary root with one
// chunk recorded into slot SD1 by the real plug-ins, entered into the slot's
// storage.db and the archive stream row, and replayd running on it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_board.h"

namespace webd_bench {

class ReplaydBoard {
public:
    // Records `seconds` of H.264 (and 8 kHz PCM with `withAudio`) and starts
    // replayd; false, with the reason on stderr, when any step fails.
    bool Start(int seconds, bool withAudio) {
        if (!board_.Ready()) return false;
        // Picked before recording, because RecordChunk writes it into the archive_stream row as
        // the port replayd serves on.
        port_ = FreePort();
        if (!RecordChunk(seconds, withAudio)) {
            std::fprintf(stderr, "could not record a chunk\n");
            return false;
        }
        // replayd starts only after the rows are written, so its first archive_start finds the
        // chunk. The Process lives as long as this board object.
        replayd_ = std::make_unique<Process>(std::vector<std::string>{Binary("replayd")});
        if (!WaitInitialized(kReplaydBusName)) {
            std::fprintf(stderr, "replayd did not start\n");
            return false;
        }
        return true;
    }
    std::string ConfigPath() const { return board_.Root() + "/var/lib/vorn/config.db"; }
    const std::string& VideoPath() const { return videoPath_; }
    int ArchivePort() const { return port_; }
    pid_t ReplaydPid() const { return replayd_->Pid(); }

private:
    bool RecordChunk(int seconds, bool withAudio) {
        const std::string mount = board_.Root() + "/media/sd1";
        // The recording child inherits this setting, which makes the project's own plug-ins
        // visible to it. The variable stays set in this process afterwards.
        setenv("GST_PLUGIN_PATH", (std::string(VORN_BINARY_DIR) + "/lib/gstreamer-1.0").c_str(), 1);
        // With seconds 4 and no audio, the command gets --seconds 4 --chunk 64 --video h264
        // --audio none. Paths are single-quoted for the shell, and output is discarded.
        const std::string record = "'" + Binary("segmentation-record") + "' --mount '" + mount + "' --seconds " +
                                   std::to_string(seconds) + " --chunk " + std::to_string(seconds + 60) +
                                   " --video h264 --audio " + (withAudio ? "pcm16" : "none") + " >/dev/null";
        if (std::system(record.c_str()) != 0) return false;
        std::string video, audio;
        // Picks the recorded files by suffix. If several match, the last one the unordered listing
        // yields wins.
        for (const auto& entry : std::filesystem::directory_iterator(mount)) {
            const std::string name = entry.path().filename();
            if (name.ends_with(".h264_3")) video = name;
            if (name.ends_with(".pcm16_3")) audio = name;
        }
        // Audio is required only when requested. Without it, the chunk row stores NULL as its
        // audio file name.
        if (video.empty() || (withAudio && audio.empty())) return false;
        videoPath_ = mount + "/" + video;
        // The rows tie chunk 1 to record 1. The index file name is always the video file name plus
        // ".index".
        std::string rows =
            "INSERT INTO record (record_id, record_channel_id) VALUES (1, 3); "
            "INSERT INTO video_profile (video_profile_id, video_format_id, video_framerate, video_codec) "
            "VALUES (1, 0, 25, 'h264'); ";
        if (withAudio) {
            rows += "INSERT INTO audio_profile (audio_profile_id, audio_samplerate, audio_channel_count, audio_codec) "
                    "VALUES (1, 8000, 1, 'pcm16'); ";
        }
        rows += "INSERT INTO chunk (chunk_id, record_id, chunk_duration, chunk_video_file_name, "
                "chunk_video_index_file_name, chunk_audio_file_name) VALUES (1, 1, " + std::to_string(seconds) +
                ", '" + video + "', '" + video + ".index', " + (withAudio ? "'" + audio + "'" : "NULL") + ");";
        // Two sqlite3 runs are joined by &&. The first builds storage.db from the shipped schema
        // and inserts the rows. The second points the row at slot 0, chunk 1 and the chosen port,
        // waiting up to 5000 ms if config.db is locked. Any nonzero exit yields false.
        const std::string sql = "sqlite3 '" + mount + "/storage.db' '.read " + std::string(VORN_BINARY_DIR) +
                                "/share/storage_database.sql' \"" + rows + "\" && sqlite3 -cmd '.timeout 5000' '" +
                                ConfigPath() + "' \"UPDATE archive_stream SET stream_type='RTSP', archive_stream_port=" +
                                std::to_string(port_) + ", storage_slot_id=0, chunk_id=1;\"";
        return std::system(sql.c_str()) == 0;
    }

    Board board_;
    int port_ = 0;
    std::string videoPath_;
    std::unique_ptr<Process> replayd_;
};

}  // namespace webd_bench
