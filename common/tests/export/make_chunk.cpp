// Writes one recorded chunk into a directory, as the recorder would: an H.264
// video chunk with its index and the same time range of audio in 16-bit PCM,
// mu-law and A-law. Usage: make_chunk <directory> [frames] [gop]
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "chunk_fixture.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <directory> [frames] [gop]\n", argv[0]);
        return 2;
    }
    try {
        const std::string dir = argv[1];
        ExportFixture::VideoOptions options;
        if (argc > 2) options.frames = std::atoi(argv[2]);
        if (argc > 3) options.gop = std::atoi(argv[3]);
        const std::string stem = "1970-01-01_00-00-00";
        const auto video = ExportFixture::MakeH264Chunk(dir, stem + ".h264_0", options);
        const uint64_t audioFrames = static_cast<uint64_t>(options.frames) * 8000 / options.fps;
        const char* names[] = {".pcm16_0", ".u-law_0", ".a-law_0"};
        std::printf("%s %d frames\n%s\n", video.dataPath.c_str(), video.FrameCount(), video.indexPath.c_str());
        for (int codec = 0; codec < 3; ++codec) {
            const auto audio = ExportFixture::MakeAudioChunk(dir, stem + names[codec], codec, 8000, 1, audioFrames);
            std::printf("%s %llu frames\n", audio.path.c_str(), static_cast<unsigned long long>(audio.frames));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_chunk: %s\n", error.what());
        return 1;
    }
    return 0;
}
