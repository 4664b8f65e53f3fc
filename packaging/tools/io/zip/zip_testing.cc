/*
 * Reads archives back for tests with libzip, opened read-only with consistency checks, and makes
 * deterministic data for compression tests. ReadEntry and ReadEntries return a status so that the
 * public ReadZipArchive reports a failure once, through ADD_FAILURE, and returns an empty map.
 * ReadRawEntry opens one entry with ZIP_FL_COMPRESSED to get its bytes as stored. The data makers
 * depend only on their seeds, and InflateRaw checks a raw deflate stream with zlib.
 */
#include "packaging/tools/io/zip/zip_testing.h"

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "packaging/tools/io/zip/deflate.h"

namespace torv_kestrane_packaging {
namespace zip_testing {
namespace {

absl::StatusOr<std::string> ReadEntry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  if (zip_stat_index(archive, index, 0, &stat) < 0) {
    return absl::InternalError(zip_strerror(archive));
  }
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) return absl::InternalError(zip_strerror(archive));
  // Sized from the entry's uncompressed size, so a read that stops early counts as a failure.
  std::string bytes(stat.size, '\0');
  const zip_int64_t read = zip_fread(file, bytes.data(), bytes.size());
  // Closed before the length check, so a short read does not leave the handle open.
  zip_fclose(file);
  if (read != static_cast<zip_int64_t>(bytes.size())) {
    return absl::InternalError(absl::StrCat("short read of entry ", index));
  }
  return bytes;
}

absl::StatusOr<std::map<std::string, std::string>> ReadEntries(
    absl::string_view path) {
  int error_code = 0;
  zip_t* archive =
      zip_open(std::string(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS,
               &error_code);
  if (archive == nullptr) {
    // The code is libzip's ZIP_ER_* number, shown as it is.
    return absl::NotFoundError(
        absl::StrCat("cannot open ", path, " as a zip archive: ", error_code));
  }
  std::map<std::string, std::string> entries;
  absl::Status status;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // Stops at the first failing entry; the archive is still discarded below.
  for (zip_int64_t index = 0; index < count && status.ok(); ++index) {
    // ZIP_FL_ENC_RAW gives the name's bytes as stored, without converting their encoding.
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    absl::StatusOr<std::string> bytes = ReadEntry(archive, index);
    if (name == nullptr || !bytes.ok()) {
      status = absl::InternalError(absl::StrCat("cannot read entry ", index));
    } else if (!entries.emplace(name, *std::move(bytes)).second) {
      status = absl::InternalError(absl::StrCat("duplicate entry ", name));
    }
  }
  // Read-only, so discarding closes the archive without writing anything.
  zip_discard(archive);
  if (!status.ok()) return status;
  return entries;
}

}  // namespace

std::map<std::string, std::string> ReadZipArchive(absl::string_view path) {
  absl::StatusOr<std::map<std::string, std::string>> entries =
      ReadEntries(path);
  if (entries.ok()) return *std::move(entries);
  ADD_FAILURE() << entries.status();
  return {};
}

RawEntry ReadRawEntry(absl::string_view path, absl::string_view name) {
  const std::string entry_name(name);
  zip_t* archive =
      zip_open(std::string(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, nullptr);
  if (archive == nullptr) {
    ADD_FAILURE() << "cannot open " << path << " as a zip archive";
    return {};
  }
  zip_stat_t stat;
  zip_file_t* file =
      zip_stat(archive, entry_name.c_str(), 0, &stat) == 0
          ? zip_fopen(archive, entry_name.c_str(), ZIP_FL_COMPRESSED)
          : nullptr;
  if (file == nullptr) {
    ADD_FAILURE() << "no entry " << name << ": " << zip_strerror(archive);
    zip_discard(archive);
    return {};
  }
  RawEntry entry{std::string(stat.comp_size, '\0'), stat.crc,
                 stat.comp_method};
  const zip_int64_t read =
      zip_fread(file, entry.bytes.data(), entry.bytes.size());
  zip_fclose(file);
  zip_discard(archive);
  if (read != static_cast<zip_int64_t>(entry.bytes.size())) {
    ADD_FAILURE() << "short read of entry " << name;
    return {};
  }
  return entry;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  // Each byte is the low 8 bits of one 32-bit draw.
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

std::string MixedData(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data;
  while (data.size() < size) {
    if (random() % 2 == 0) {
      absl::StrAppend(&data, "entry ", random() % 1000, " of the game; ");
    } else {
      data += RandomBytes(64, random());
    }
  }
  // The last piece may go past `size`, so the data is cut to exactly `size` bytes.
  data.resize(size);
  return data;
}

std::string DataDeflatedTo(size_t size, size_t deflated) {
  // Each longer run of 'a' replaces one more incompressible random byte, so the deflated size
  // shrinks as `run` grows; the first run from 1 to 199 that hits `deflated` exactly wins.
  for (size_t run = 1; run < 200; ++run) {
    const std::string data =
        std::string(run, 'a') + RandomBytes(size - run, 11);
    const absl::StatusOr<std::string> stream = DeflateWhole(data);
    if (stream.ok() && stream->size() == deflated) return data;
  }
  ADD_FAILURE() << "no data of " << size << " bytes deflates to " << deflated;
  return "";
}

std::string InflateRaw(absl::string_view stream) {
  z_stream z{};
  // Negative window bits (-15) select a raw stream with a 32 KiB window and no zlib header or
  // trailer.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  int result = Z_OK;
  // Z_BUF_ERROR or a data error also ends the loop, and the check after it then fails.
  while (result == Z_OK) {
    char buffer[1 << 16];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    result = inflate(&z, Z_NO_FLUSH);
    // The bytes produced are the buffer's size minus the space inflate left unused.
    out.append(buffer, sizeof(buffer) - z.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
  inflateEnd(&z);
  return out;
}

}  // namespace zip_testing
}  // namespace torv_kestrane_packaging
