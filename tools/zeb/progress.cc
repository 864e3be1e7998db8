// The progress bar of the zeb command (progress.h).
#include "progress.h"

#include <cstdio>
#include <string>

#include "errors.h"
#include "terminal.h"

namespace zebcli {

namespace {

// True while a bar's line has been drawn and not ended.
bool g_line_open = false;

}  // namespace

Progress::Progress(int32_t total) : total_(total), shown_(IsTerminal(TerminalStream::kErr)) {}

void Progress::Update(int32_t done) {
  if (!shown_ || total_ <= 0) return;
  const int percent = static_cast<int>(int64_t{done} * 100 / total_);
  if (percent == last_percent_ && done != total_) return;
  last_percent_ = percent;
  constexpr int kWidth = 40;
  const int filled = percent * kWidth / 100;
  std::fprintf(stderr, "\r%s [%s%s] %3d%% %d/%d", CommandName().c_str(), std::string(filled, '#').c_str(),
               std::string(kWidth - filled, ' ').c_str(), percent, done, total_);
  std::fflush(stderr);
  g_line_open = true;
}

void Progress::End() {
  if (last_percent_ >= 0) EndProgressLine();
  last_percent_ = -1;
}

void EndProgressLine() {
  if (!g_line_open) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  g_line_open = false;
}

}  // namespace zebcli
