#include "PngEncoder.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "parallel_for.h"

namespace imageio {
namespace {

constexpr size_t kBandBytes = size_t(1) << 20;

enum Filter : uint8_t { kNone, kSub, kUp, kAverage, kPaeth, kFilters };

// Row filters: out[i] = row[i] − prediction from a (left), b (above) and c (above left),
// which are 0 outside the image. Plain loops the compiler turns into vector code.
void filterRow(Filter filter, const uint8_t* row, const uint8_t* above, size_t length, size_t bpp, uint8_t* out) {
  const size_t first = std::min(bpp, length);
  switch (filter) {
    case kNone: std::memcpy(out, row, length); return;
    case kSub:
      for (size_t i = 0; i < first; ++i) out[i] = row[i];
      for (size_t i = first; i < length; ++i) out[i] = uint8_t(row[i] - row[i - bpp]);
      return;
    case kUp:
      for (size_t i = 0; i < length; ++i) out[i] = uint8_t(row[i] - above[i]);
      return;
    case kAverage:
      for (size_t i = 0; i < first; ++i) out[i] = uint8_t(row[i] - (above[i] >> 1));
      for (size_t i = first; i < length; ++i) out[i] = uint8_t(row[i] - ((row[i - bpp] + above[i]) >> 1));
      return;
    case kPaeth:
      // With a = c = 0 the prediction is b.
      for (size_t i = 0; i < first; ++i) out[i] = uint8_t(row[i] - above[i]);
      for (size_t i = first; i < length; ++i) {
        const int16_t a = row[i - bpp], b = above[i], c = above[i - bpp];
        const int16_t pa = int16_t(std::abs(b - c)), pb = int16_t(std::abs(a - c)),
                      pc = int16_t(std::abs(a + b - 2 * c));
        const int16_t prediction = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        out[i] = uint8_t(row[i] - prediction);
      }
      return;
    case kFilters: break;
  }
}

// The sum of the bytes read as signed values: how a filtered row is measured.
uint64_t signedSum(const uint8_t* bytes, size_t length) {
  uint64_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum += std::min<uint8_t>(bytes[i], uint8_t(-bytes[i]));
  return sum;
}

// Writes the filter byte and the row filtered with the filter of the smallest signed sum.
void filterBest(const uint8_t* row, const uint8_t* above, size_t length, size_t bpp, uint8_t* scratch, uint8_t* out) {
  Filter best = kNone;
  uint64_t bestSum = UINT64_MAX;
  for (int f = kNone; f < kFilters; ++f) {
    filterRow(Filter(f), row, above, length, bpp, scratch);
    const uint64_t sum = signedSum(scratch, length);
    if (sum < bestSum) best = Filter(f), bestSum = sum;
  }
  out[0] = best;
  filterRow(best, row, above, length, bpp, out + 1);
}

// One band: its filtered rows deflated (raw, ending with a sync flush, or finished for the
// last band) and their Adler-32.
struct Band {
  std::vector<uint8_t> deflated;
  uLong adler = 1;
  size_t filteredBytes = 0;
};

// What one thread reuses from band to band, so that no band touches fresh memory.
struct Workspace {
  std::vector<uint8_t> above, row, scratch, filtered, deflated;
};

bool encodeBand(const PngRows& rows, int firstRow, int endRow, bool last, int level, Workspace& work, Band& band) {
  const size_t bpp = size_t(rows.bytesPerPixel);
  const size_t length = size_t(rows.width) * bpp;
  work.above.assign(length, 0);
  work.row.resize(length);
  work.scratch.resize(length);
  work.filtered.resize((length + 1) * size_t(endRow - firstRow));
  if (firstRow > 0) rows.row(firstRow - 1, work.above.data());
  uint8_t* out = work.filtered.data();
  for (int y = firstRow; y < endRow; ++y) {
    rows.row(y, work.row.data());
    filterBest(work.row.data(), work.above.data(), length, bpp, work.scratch.data(), out);
    out += length + 1;
    work.row.swap(work.above);
  }

  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  work.deflated.resize(deflateBound(&stream, uLong(work.filtered.size())) + 16);
  stream.next_in = work.filtered.data();
  stream.avail_in = uInt(work.filtered.size());
  stream.next_out = work.deflated.data();
  stream.avail_out = uInt(work.deflated.size());
  const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = last ? result == Z_STREAM_END : (result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0);
  band.deflated.assign(work.deflated.begin(), work.deflated.begin() + std::ptrdiff_t(stream.total_out));
  deflateEnd(&stream);
  band.adler = adler32(1, work.filtered.data(), uInt(work.filtered.size()));
  band.filteredBytes = work.filtered.size();
  return done;
}

}  // namespace

std::vector<std::vector<uint8_t>> encodePngImageData(const PngRows& rows, int level) {
  const size_t rowBytes = size_t(rows.width) * size_t(rows.bytesPerPixel) + 1;
  const int rowsPerBand = int(std::clamp<size_t>(kBandBytes / rowBytes, 1, size_t(rows.height)));
  const int bandCount = (rows.height + rowsPerBand - 1) / rowsPerBand;
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<Band> bands;
  try {
    bands.resize(size_t(bandCount));
    pieces.reserve(size_t(bandCount) + 2);
  } catch (const std::bad_alloc&) {
    return {};
  }
  std::atomic<bool> failed{false};
  parallelFor(bandCount, [&](int begin, int end) {
    Workspace work;
    for (int b = begin; b < end && !failed; ++b) {
      const int firstRow = b * rowsPerBand, endRow = std::min(rows.height, firstRow + rowsPerBand);
      try {
        if (!encodeBand(rows, firstRow, endRow, b + 1 == bandCount, level, work, bands[size_t(b)])) failed = true;
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
  });
  if (failed) return {};

  // zlib header: deflate with a 32 KB window, no dictionary; the level hint as zlib writes it.
  const uint8_t flags = level == 1 || level == 0 ? 0x01 : level >= 7 ? 0xDA : level < 0 || level == 6 ? 0x9C : 0x5E;
  uLong adler = 1;
  for (const Band& band : bands) adler = adler32_combine(adler, band.adler, z_off_t(band.filteredBytes));
  try {
    pieces.push_back({0x78, flags});
    for (Band& band : bands) pieces.push_back(std::move(band.deflated));
    pieces.push_back({uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)});
  } catch (const std::bad_alloc&) {
    return {};
  }
  return pieces;
}

}  // namespace imageio
