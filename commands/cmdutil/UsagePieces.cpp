#include "commands/cmdutil/UsagePieces.h"

#include "zqapi/log/Debug.h"

namespace {

void piece(const UsagePiece& p, const char* name) {
  // The pieces are texts, not formats, except the first; a name goes in as an argument.
  dprintfx(0x83, p.set, p.number, p.text, name);
}

}  // namespace

void print_usage_pieces(const char* name, std::initializer_list<UsagePiece> pieces) {
  dprintfx(0x83, 1, 41, "Usage: %1$s", name);
  for (const UsagePiece& p : pieces) piece(p, name);
  dprintfx(3, "\n");
}

void print_help_pieces(const char* name, std::initializer_list<UsagePiece> usage,
                       std::initializer_list<std::initializer_list<UsagePiece>> options) {
  print_usage_pieces(name, usage);
  dprintfx(3, "\n");
  dprintfx(0x83, 1, 61, "Options:");
  dprintfx(3, "\n\n");
  for (const auto& option : options) {
    for (const UsagePiece& p : option) piece(p, name);
    dprintfx(3, "\n\n");
  }
}
