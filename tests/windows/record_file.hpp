// Reading and writing a case file: a header that begins with an 8-byte
// magic, then fixed-size records, as raw bytes so that every build reads
// what the Linux library wrote.
#pragma once

#include <cstdio>
#include <cstring>
#include <vector>

namespace mixfit_records {

// Reads the header h, whose magic must be `magic`, and h.count records;
// false when the file cannot be read, is not such a file, or has none.
template <class Header, class Record>
bool read_records(const char *path, const char (&magic)[8], Header &h, std::vector<Record> &records) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  bool ok = std::fread(&h, sizeof h, 1, f) == 1 && std::memcmp(h.magic, magic, sizeof h.magic) == 0;
  if (ok) {
    records.resize(h.count);
    ok = std::fread(records.data(), sizeof(Record), records.size(), f) == records.size();
  }
  std::fclose(f);
  return ok && !records.empty();
}

// Writes h and the records; false when any write or the close fails.
template <class Header, class Record>
bool write_records(const char *path, const Header &h, const std::vector<Record> &records) {
  std::FILE *f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(&h, sizeof h, 1, f) == 1;
  ok = ok && std::fwrite(records.data(), sizeof(Record), records.size(), f) == records.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace mixfit_records
