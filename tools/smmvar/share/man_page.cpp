// Makes smmvar(1) from its template and the tool's command table, so that the
// page lists every command and option exactly as --help does.
//   man_page TEMPLATE OUT [DOCDIR]
// DOCDIR is where make install puts the manual (smmvar.md).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "smmvar/cli/commands.h"

namespace {

// Text as roff reads it: a backslash doubled, '-' as \-, and a line that
// would start with a control character protected.
std::string Roff(const std::string& text) {
  std::string o;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) o += "\\&";
    if (c == '\\') o += "\\\\";
    else if (c == '-') o += "\\-";
    else o += c;
    lineStart = c == '\n';
  }
  return o;
}

std::string Option(const smmvar::OptSpec& s) {
  std::string o = ".TP\n";
  if (s.shortName) o += "\\fB\\-" + std::string(1, s.shortName) + "\\fR, ";
  o += "\\fB" + Roff(s.name) + "\\fR";
  if (s.arg) o += " \\fI" + Roff(s.arg) + "\\fR";
  return o + "\n" + Roff(s.help) + "\n";
}

std::string Options() {
  std::string o = ".SH OPTIONS\nThese go before or after the command.\n";
  for (const smmvar::OptSpec& s : smmvar::GlobalOptions()) o += Option(s);
  return o;
}

std::string Commands() {
  std::string o = ".SH COMMANDS\n";
  for (const smmvar::CommandSpec& c : smmvar::Commands()) {
    if (c.hidden) continue;
    std::string summary = c.summary;
    if (!summary.empty()) summary[0] = char(std::toupper(static_cast<unsigned char>(summary[0])));
    o += ".SS \"" + Roff(c.usage) + "\"\n" + Roff(summary) + ".\n";
    if (c.details && *c.details) o += ".PP\n" + Roff(c.details) + "\n";
    for (const smmvar::OptSpec& s : c.options) o += Option(s);
    if (c.example && *c.example) o += ".PP\nExample:\n.RS\n.nf\n" + Roff(c.example) + "\n.fi\n.RE\n";
  }
  return o;
}

void Replace(std::string& text, const std::string& marker, const std::string& with) {
  size_t at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), with);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: man_page TEMPLATE OUT [DOCDIR]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream page;
  page << in.rdbuf();
  if (!in) {
    std::cerr << "man_page: cannot read " << argv[1] << "\n";
    return 2;
  }
  std::string text = page.str();
  std::string version = smmvar::VersionText();
  Replace(text, "@VERSION@", version.substr(version.find(' ') + 1));
  Replace(text, "@OPTIONS@\n", Options());
  Replace(text, "@COMMANDS@\n", Commands());
  while (text.find("@DOCDIR@") != std::string::npos) Replace(text, "@DOCDIR@", Roff(argc == 4 ? argv[3] : "/usr/local/share/doc/smmvar"));
  std::ofstream out(argv[2]);
  out << text;
  return out ? 0 : 2;
}
