#pragma once
// The sink every export writes into, and the RIFF pieces the AVI, WAV and
// oscillogram files are built from.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Export {

// Abstract output of an export. Write takes any number of bytes and reports
// failure by throwing; the export then stops where it is.
class Writer {
public:
    virtual ~Writer() = default;
    virtual void Write(const void* data, size_t size) = 0;
};

// A writer that keeps what it is given, for building headers in memory and
// sending them in one piece. Also appends little-endian integers.
class ByteBuffer : public Writer {
public:
    void Write(const void* data, size_t size) override;

    void PutU8(uint8_t value) { bytes_.push_back(value); }
    void PutU16(uint16_t value);
    void PutU32(uint32_t value);
    void PutI32(int32_t value) { PutU32(static_cast<uint32_t>(value)); }
    // The four ASCII bytes of a code such as "RIFF".
    void PutFourCC(const char* code) { Write(code, 4); }
    void PutZeros(size_t count) { bytes_.insert(bytes_.end(), count, 0); }
    // A text in a field of fixed length: cut to the field, zero-filled, no
    // terminator when it fills the field.
    void PutText(const std::string_view& text, size_t field);

    const uint8_t* Data() const { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }
    void SendTo(Writer& writer) const { writer.Write(bytes_.data(), bytes_.size()); }

private:
    std::vector<uint8_t> bytes_;
};

// "biSize" ... "biClrImportant": the 40-byte video stream format.
struct BITMAPINFOHEADER {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 0;
    char biCompression[4] = {0, 0, 0, 0};
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};
constexpr uint32_t kBitmapInfoHeaderSize = 40;

// The 18-byte audio stream format.
struct WAVEFORMATEX {
    uint16_t wFormatTag = 0;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
    uint16_t cbSize = 0;
};
constexpr uint32_t kWaveFormatExSize = 18;

void PutFormat(ByteBuffer& out, const BITMAPINFOHEADER& format);
void PutFormat(ByteBuffer& out, const WAVEFORMATEX& format);

constexpr uint64_t EvenUp(uint64_t size) { return size + (size & 1); }

// "RIFF" or "LIST" header: id, size + 4, type (12 bytes); size counts what
// follows the type code.
void WriteListHeader(Writer& writer, const char* listId, uint32_t size, const char* type);
// Chunk id and size; then, when data is given and size is not 0, the data and
// a zero pad byte for an odd size. Without data only the 8-byte header goes
// out and the caller writes the body.
void WriteChunk(Writer& writer, const char* chunkId, const void* data, uint32_t size);
// One zero byte when size is odd.
void WritePadIfOdd(Writer& writer, uint64_t size);

// The private chunk "r340" carried by AVI and WAV exports: 16 zero bytes and
// the caller's 32-bit value.
constexpr uint32_t kPrivateChunkSize = 20;
void WritePrivateChunk(Writer& writer, int32_t value);

} // namespace Export
