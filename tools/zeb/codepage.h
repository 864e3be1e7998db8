// The board's character set: board text is in the DOS code page 437; text
// shown or printed as JSON is UTF-8, and text from the command line (UTF-8)
// is stored in code page 437.
#ifndef ZEB_TOOLS_ZEB_CODEPAGE_H_
#define ZEB_TOOLS_ZEB_CODEPAGE_H_

#include <cstddef>
#include <string>

#include "field_text.h"

namespace zebcli {

// A fixed-width text field as UTF-8: bytes up to the first NUL or the end of
// the field. With `for_terminal`, control characters (0x00-0x1F, 0x7F)
// become '?', so that a name cannot send escape sequences to the terminal.
std::string BoardText(const char* field, std::size_t width, bool for_terminal);
// The same for text taken out of its field already (FieldText).
std::string BoardText(const std::string& board_text, bool for_terminal);

// Text from outside (a path that a board file or the command line gave, a
// name typed as an argument, a message of the library) for a line on the
// terminal: every control character becomes '?' (C0 and DEL, and C1
// U+0080-U+009F, which some terminals obey as escapes), and so does every
// byte that is not UTF-8 (an 8-bit terminal takes 0x9B for an escape).
// With `keep_line_ends`, "\n" stays: for text of several lines whose line
// ends zeb made itself.
std::string TerminalText(const std::string& text, bool keep_line_ends = false);

// UTF-8 text as code page 437. False when the text is not valid UTF-8 or
// holds a character the code page does not have.
bool ToBoardText(const std::string& utf8, std::string* cp437);

// One code page 437 byte as UTF-8 (0x00-0x7F as themselves).
std::string Cp437ToUtf8(unsigned char byte);

// Equality as the name indexes see names (and zeb sees option values and
// field names): the letters a to z match A to Z, every other byte must be
// identical.
bool SameBoardName(const std::string& a, const std::string& b);

// Whether `part` occurs in `text`, compared as SameBoardName compares; ""
// occurs in every text.
bool HoldsBoardName(const std::string& text, const std::string& part);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_CODEPAGE_H_
