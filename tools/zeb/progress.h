// A progress bar on standard error for the long subcommands (init of a
// large board, reindex), shown only when standard error is a terminal, and
// the rule that keeps other lines off it: whatever zeb prints on standard
// error while a bar is drawn (the notice that it waits for another node)
// first ends the bar's line.
#ifndef ZEB_TOOLS_ZEB_PROGRESS_H_
#define ZEB_TOOLS_ZEB_PROGRESS_H_

#include <cstdint>

namespace zebcli {

class Progress {
 public:
  // A bar for `total` steps, labelled with the subcommand's name.
  explicit Progress(int32_t total);
  ~Progress() { End(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Redraws the bar for `done` steps when its percentage changed.
  void Update(int32_t done);
  // Ends the bar's line (nothing when nothing was drawn).
  void End();

 private:
  int32_t total_;
  bool shown_;
  int last_percent_ = -1;
};

// Ends the line of a bar being drawn, so that the next text on standard
// error starts a line of its own; nothing when no bar is drawn.
void EndProgressLine();

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_PROGRESS_H_
