// The buffered text reader and the text-stream reads on fuzzed files, with a
// fuzzed window size (changed even while a reader is open), checked against
// a plain model of what each call must give:
//   - bgetc/bgets see the file's bytes up to the first Ctrl-Z, with every
//     run of CRs that ends in an LF folded into one LF and every other CR
//     given as 13, wherever the windows fall;
//   - bgets stores at most n - 1 characters, stops after an LF and
//     terminates the line; null only at the end with nothing stored;
//   - at most 20 readers are open at once;
//   - fsgetc, fsgets and fsgetstring read the raw bytes as fgetc, fgets and
//     the string read must, into buffers of exactly the size they are given
//     (so that ASan sees a byte written past them), and fsgetstring never
//     stores the end of the file as a character.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zebapi.h>

#include "fuzz_support.h"
#include "support/library_seams.h"

namespace {

using zeb::fuzz::Bytes;
using zeb::fuzz::Require;

// What bgetc gives, call after call, for a file of these bytes.
std::vector<int> ReaderModel(const Bytes& file) {
  std::size_t end = 0;
  while (end < file.size() && file[end] != 26) ++end;
  std::vector<int> out;
  for (std::size_t i = 0; i < end;) {
    if (file[i] != 13) {
      out.push_back(file[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < end && file[j] == 13) ++j;
    if (j < end && file[j] == 10) {
      out.push_back(10);
      i = j + 1;
    } else {
      out.push_back(13);
      ++i;
    }
  }
  return out;
}

struct ModelReader {
  BFILE* reader = nullptr;
  std::size_t at = 0;  // into the model
};

void ReaderCalls(FuzzedDataProvider& in, const char* path, const std::vector<int>& model) {
  ModelReader readers[2];
  const int count = in.ConsumeIntegralInRange(1, 2);
  for (int r = 0; r < count; ++r) {
    readers[r].reader = bopen(path);
    Require(readers[r].reader != nullptr, "bopen of an existing file failed");
  }
  const int calls = in.ConsumeIntegralInRange(0, 200);
  for (int c = 0; c < calls && in.remaining_bytes() > 0; ++c) {
    ModelReader& m = readers[in.ConsumeIntegralInRange(0, count - 1)];
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0:
        // Windows of any size from the next fetch on; the text must not
        // change with them.
        zeb::test::SetReaderWindow(in.ConsumeIntegralInRange(1, 40));
        break;
      case 1:
      case 2: {
        const int got = bgetc(m.reader);
        const int want = m.at < model.size() ? model[m.at] : -1;
        Require(got == want, "bgetc differs from the model");
        if (got != -1) ++m.at;
        break;
      }
      default: {
        const int n = in.ConsumeIntegralInRange(0, 24);
        std::unique_ptr<char[]> buffer(new char[n > 0 ? n : 1]);
        std::memset(buffer.get(), 0x55, n > 0 ? n : 1);
        char* got = bgets(buffer.get(), n, m.reader);
        if (n < 1) {
          Require(got == nullptr, "bgets with n below 1 gave a line");
          break;
        }
        std::string want;
        std::size_t at = m.at;
        while (want.size() + 1 < static_cast<std::size_t>(n) && at < model.size()) {
          want.push_back(static_cast<char>(model[at++]));
          if (want.back() == '\n') break;
        }
        if (want.empty() && n > 1) {
          Require(got == nullptr, "bgets at the end gave a line");
          Require(static_cast<unsigned char>(buffer[0]) == 0x55, "bgets at the end touched the buffer");
          break;
        }
        Require(got == buffer.get(), "bgets did not return its buffer");
        Require(std::memcmp(buffer.get(), want.data(), want.size()) == 0 && buffer[want.size()] == '\0',
                "bgets stored another line than the model");
        m.at = at;
        break;
      }
    }
  }
  for (int r = 0; r < count; ++r) {
    if (in.ConsumeBool()) {
      bclose(readers[r].reader);
      readers[r].reader = nullptr;
    }
  }
  bcloseall();
  zeb::test::SetReaderWindow(0);
}

// The 21st reader is refused and takes nothing; a closed one frees its entry.
void ReaderTable(const char* path) {
  BFILE* open[20];
  for (BFILE*& r : open) {
    r = bopen(path);
    Require(r != nullptr, "one of the first 20 readers was refused");
  }
  Require(bopen(path) == nullptr, "a 21st reader was opened");
  bclose(open[7]);
  open[7] = bopen(path);
  Require(open[7] != nullptr, "a freed reader entry was not taken again");
  bcloseall();
}

// fsgetc, fsgets and fsgetstring on one stream, against the raw bytes.
void StreamCalls(FuzzedDataProvider& in, const char* path, const Bytes& file) {
  std::FILE* stream = fsopen(path, "rb", kZebDenyNone);
  Require(stream != nullptr, "fsopen of an existing file failed");
  std::size_t at = 0;
  const int calls = in.ConsumeIntegralInRange(0, 60);
  for (int c = 0; c < calls && in.remaining_bytes() > 0; ++c) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0: {
        const int got = fsgetc(stream);
        const int want = at < file.size() ? file[at] : -1;
        Require(got == want, "fsgetc differs from the file");
        if (got != -1) ++at;
        break;
      }
      case 1: {
        const int n = in.ConsumeIntegralInRange(1, 24);
        std::unique_ptr<char[]> buffer(new char[n]);
        char* got = fsgets(buffer.get(), n, stream);
        std::size_t end = at;
        while (end - at + 1 < static_cast<std::size_t>(n) && end < file.size()) {
          if (file[end++] == '\n') break;
        }
        if (end == at && n > 1) {
          Require(got == nullptr, "fsgets at the end gave a line");
          break;
        }
        Require(got == buffer.get(), "fsgets did not return its buffer");
        Require((end == at || std::memcmp(buffer.get(), file.data() + at, end - at) == 0) && buffer[end - at] == '\0',
                "fsgets stored other bytes than the file's");
        at = end;
        break;
      }
      default: {
        const unsigned n = in.ConsumeIntegralInRange(0u, 30u);
        std::unique_ptr<char[]> buffer(new char[n + 1]);
        char* got = fsgetstring(buffer.get(), n, stream);
        std::size_t stored = 0;
        bool nul = false;
        while (stored < n && at + stored < file.size()) {
          if (file[at + stored] == 0) {
            nul = true;
            break;
          }
          ++stored;
        }
        Require(got == buffer.get() + stored, "fsgetstring's result is not the end of what it stored");
        Require((stored == 0 || std::memcmp(buffer.get(), file.data() + at, stored) == 0) && buffer[stored] == '\0',
                "fsgetstring stored other bytes than the file's");
        at += stored + (nul ? 1 : 0);
        break;
      }
    }
  }
  std::fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  zeb::fuzz::InstallQuietRoutines();
  // Windows are read under locks, as on a shared board.
  ZebCheckForShareExe();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  zeb::fuzz::ResetCounters();
  FuzzedDataProvider in(data, size);
  const int shape = in.ConsumeIntegralInRange(0, 9);
  zeb::test::SetReaderWindow(in.ConsumeIntegralInRange(1, 64));
  // The file: fuzzed bytes, often CR-rich, sometimes one whole window long.
  Bytes file = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 400));
  if (shape == 0) {
    for (auto& b : file) b = (b & 1) != 0 ? 13 : (b & 2) != 0 ? 10 : b;
  }
  const std::string path = (zeb::fuzz::ScratchDir() / "TEXT.TXT").string();
  zeb::fuzz::WriteBytes(path, file);

  const std::vector<int> model = ReaderModel(file);
  ReaderCalls(in, path.c_str(), model);
  if (shape == 1) ReaderTable(path.c_str());
  StreamCalls(in, path.c_str(), file);
  Require(zeb::fuzz::Delays() == 0, "a single process waited for its own lock");
  return 0;
}
