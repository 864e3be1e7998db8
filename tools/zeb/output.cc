// Tables and JSON output of the zeb command (output.h).
#include "output.h"

#include <algorithm>

namespace zebcli {

namespace {

// Columns are counted in characters: every board character is one column.
std::size_t DisplayWidth(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

Table::Table(std::initializer_list<Heading> columns) {
  for (const Heading& c : columns) Column(c.header, c.align);
}

void Table::Column(const std::string& header, Align align) {
  headers_.push_back(header);
  aligns_.push_back(align);
}

void Table::Row(std::vector<std::string> cells) {
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
}

std::string Table::Render() const {
  std::vector<std::size_t> widths(headers_.size());
  for (std::size_t c = 0; c < headers_.size(); ++c) widths[c] = DisplayWidth(headers_[c]);
  for (const auto& row : rows_) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  std::string out;
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::size_t pad = widths[c] - DisplayWidth(cells[c]);
      if (c > 0) text += "  ";
      if (aligns_[c] == kRight) text.append(pad, ' ');
      text += cells[c];
      if (aligns_[c] == kLeft) text.append(pad, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  };
  line(headers_);
  for (const auto& row : rows_) line(row);
  // A header alone would leave the reader wondering whether rows were lost.
  if (rows_.empty()) out += "(none)\n";
  return out;
}

std::string JsonText(const Json& value, int depth) {
  const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string indent(depth > 0 ? static_cast<std::size_t>(depth) * 2 : 0, ' ');
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    // DEL is the one control character JSON lets through unescaped; zeb
    // escapes it like the others, so that no raw control byte reaches a
    // terminal that shows the document. It occurs only inside strings.
    if (c == '\x7f') {
      out += "\\u007f";
      continue;
    }
    out.push_back(c);
    if (c == '\n') out += indent;
  }
  return out;
}

std::string Counted(long long n, const std::string& singular, const std::string& plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural.empty() ? singular + "s" : plural);
}

}  // namespace zebcli
