/*
 * Serializes RIFF structures in little-endian order. ByteBuffer gathers small fields in memory so
 * that a header reaches the writer in one piece. The free functions write list and chunk headers
 * straight to any Writer, and a ByteBuffer counts as one.
 */
#include "common/export/writer.h"

#include <algorithm>
#include <cstring>

namespace Export {
namespace {

// Chunk headers go out once per video frame, so they are built on the stack.
void StoreTagAndSize(uint8_t* out, const char* tag, uint32_t size) {
    std::memcpy(out, tag, 4);
    // Little-endian: the size 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(size >> (8 * i));
}

} // namespace

void ByteBuffer::Write(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
}

void ByteBuffer::PutU16(uint16_t value) {
    PutU8(static_cast<uint8_t>(value));
    PutU8(static_cast<uint8_t>(value >> 8));
}

void ByteBuffer::PutU32(uint32_t value) {
    PutU16(static_cast<uint16_t>(value));
    PutU16(static_cast<uint16_t>(value >> 16));
}

void ByteBuffer::PutText(const std::string_view& text, size_t field) {
    // Text longer than field is cut, and shorter text is padded with zeros: "abc" in a 4-byte
    // field gives a, b, c, 0.
    const size_t length = std::min(text.size(), field);
    Write(text.data(), length);
    PutZeros(field - length);
}

void PutFormat(ByteBuffer& out, const BITMAPINFOHEADER& format) {
    out.PutU32(format.biSize);
    out.PutI32(format.biWidth);
    out.PutI32(format.biHeight);
    out.PutU16(format.biPlanes);
    out.PutU16(format.biBitCount);
    // The FourCC is copied as 4 raw bytes, not as a number.
    out.Write(format.biCompression, 4);
    out.PutU32(format.biSizeImage);
    out.PutI32(format.biXPelsPerMeter);
    out.PutI32(format.biYPelsPerMeter);
    out.PutU32(format.biClrUsed);
    out.PutU32(format.biClrImportant);
}

void PutFormat(ByteBuffer& out, const WAVEFORMATEX& format) {
    out.PutU16(format.wFormatTag);
    out.PutU16(format.nChannels);
    out.PutU32(format.nSamplesPerSec);
    out.PutU32(format.nAvgBytesPerSec);
    out.PutU16(format.nBlockAlign);
    out.PutU16(format.wBitsPerSample);
    out.PutU16(format.cbSize);
}

void WriteListHeader(Writer& writer, const char* listId, uint32_t size, const char* type) {
    uint8_t header[12];
    // The size field also counts the 4-byte type tag, so callers pass the size of what follows the
    // tag.
    StoreTagAndSize(header, listId, size + 4);
    std::memcpy(header + 8, type, 4);
    writer.Write(header, sizeof header);
}

void WriteChunk(Writer& writer, const char* chunkId, const void* data, uint32_t size) {
    uint8_t header[8];
    StoreTagAndSize(header, chunkId, size);
    writer.Write(header, sizeof header);
    // Without data only the header goes out, and the caller writes the body and any pad itself.
    if (size != 0 && data != nullptr) {
        writer.Write(data, size);
        WritePadIfOdd(writer, size);
    }
}

void WritePadIfOdd(Writer& writer, uint64_t size) {
    static const uint8_t kZero = 0;
    // RIFF chunks start on even offsets, so odd-sized data is followed by one zero byte.
    if (size & 1) writer.Write(&kZero, 1);
}

void WritePrivateChunk(Writer& writer, int32_t value) {
    ByteBuffer body;
    body.PutZeros(16);
    body.PutI32(value);
    // The body holds 16 zero bytes and then value as a little-endian int32.
    WriteChunk(writer, "r340", body.Data(), kPrivateChunkSize);
}

} // namespace Export
